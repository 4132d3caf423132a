import { afterEach, describe, expect, it } from 'vitest';
import { ListeningIndicator, litBars } from '../src/indicator/indicator.svelte.js';
import { bottomCentre } from '../src/lib/placement.js';
import { fakeShell, settle } from './fake-shell.js';

describe('level bars', () => {
  it.each([
    [0, 0],
    [1e-9, 1],
    [0.01, 2],
    [0.25, 10],
    [0.5, 13],
    [0.52, 14],
    [1, 14],
  ])('peak %d lights %d bars from the left', (peak, count) => {
    const bars = litBars(peak);
    expect(bars).toHaveLength(14);
    expect(bars).toEqual(Array.from({ length: 14 }, (_, i) => i < count));
  });
});

describe('bottom-centre placement', () => {
  it.each([
    // monitor, window, margin, expected
    [{ x: 0, y: 0, width: 1920, height: 1080, scale: 1 }, { width: 250, height: 66 }, 72, { x: 835, y: 942 }],
    [{ x: 0, y: 0, width: 2560, height: 1600, scale: 2 }, { width: 1560, height: 340 }, 96, { x: 500, y: 1068 }],
    [{ x: 1920, y: 0, width: 1920, height: 1080, scale: 1 }, { width: 780, height: 170 }, 96, { x: 2490, y: 814 }],
    // halves round upwards: (1921 − 250) / 2 = 835.5; 72 × 1.25 = 90
    [{ x: 0, y: 0, width: 1921, height: 1080, scale: 1.25 }, { width: 250, height: 66 }, 72, { x: 836, y: 924 }],
  ])('%j, %j, margin %d → %j', (monitor, size, margin, pos) => {
    expect(bottomCentre(monitor, size, margin)).toEqual(pos);
  });
});

describe('ListeningIndicator', () => {
  let cleanup;
  afterEach(() => cleanup?.());

  it('places itself, follows the level and the blocked state', async () => {
    const fake = fakeShell({
      monitor: { x: 0, y: 0, width: 1920, height: 1080, scale: 1 },
      geometry: { x: 0, y: 0, width: 250, height: 66, scale: 1 },
    });
    const indicator = new ListeningIndicator(fake.shell);
    cleanup = indicator.mount();
    await settle();
    expect(fake.moves()).toEqual([{ x: 835, y: 942 }]);

    fake.send('stt:level', { peak: 0.25 });
    expect(indicator.bars.filter(Boolean)).toHaveLength(10);
    fake.send('inject:error', { message: 'no focus' });
    expect(indicator.blocked).toBe(true);
    fake.send('stt:level', { peak: 1 });
    expect(indicator.peak).toBe(1);
    fake.send('session:start', null);
    expect(indicator.blocked).toBe(false);
    expect(fake.commands()).toEqual([]);
  });
});
