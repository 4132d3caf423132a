// Inputs that record what the computer plays rather than a microphone: a "sys:" device, or a
// PulseAudio monitor source (its name ends in ".monitor").
export function isSystemAudio(id) {
  return typeof id === 'string' && (id.startsWith('sys:') || id.endsWith('.monitor'));
}

// The first system-audio input of the device list, or null.
export function firstSystemAudio(devices) {
  return devices.find((d) => isSystemAudio(d.id)) ?? null;
}
