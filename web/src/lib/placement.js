// Placing a small window centred at the bottom of the primary monitor. Everything is in physical
// pixels: the monitor's position and size, the window's outer size, and the margin scaled by the
// monitor's scale factor. Math.round rounds halves upwards, as the placement wants.

// The position {x, y} for a window of `size` {width, height} whose bottom edge sits
// `marginLogical` logical pixels above the bottom of `monitor` {x, y, width, height, scale}.
export function bottomCentre(monitor, size, marginLogical) {
  return {
    x: monitor.x + Math.round((monitor.width - size.width) / 2),
    y: monitor.y + monitor.height - size.height - Math.round(marginLogical * monitor.scale),
  };
}

// Reads the primary monitor and this window's outer size together and moves the window. Without
// a primary monitor nothing is done; failures are ignored (the window stays where it is).
export async function placeBottomCentre(shell, marginLogical) {
  try {
    const [monitor, geometry] = await Promise.all([shell.primaryMonitor(), shell.windowGeometry()]);
    if (!monitor || !geometry) return;
    const { x, y } = bottomCentre(monitor, geometry, marginLogical);
    await shell.moveWindow(x, y);
  } catch {
    // The page never reports a failed placement.
  }
}
