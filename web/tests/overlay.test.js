import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  CaptionOverlay,
  mainText,
  isDim,
  secondText,
  storedFont,
  toCaption,
} from '../src/overlay/overlay.svelte.js';
import { fakeShell, memoryStorage, settle } from './fake-shell.js';

describe('caption texts', () => {
  const cases = [
    // [payload, main, dim, second]
    [{ line: 'A', current: 'B', translate: false }, 'A B', false, ''],
    [{ line: '', current: 'B', translate: false }, 'B', false, ''],
    [{ line: 'A', current: '', translate: false }, 'A', false, ''],
    [{ line: '  ', current: 'B', translate: false }, '   B', false, ''],
    [{ line: 'A', current: ' B ', translation: null, translate: true }, 'A', true, 'B'],
    [{ line: 'A', current: 'B', translation: 'Ä', translate: true }, 'Ä', false, 'B'],
    [{ line: 'A', current: 'B', translation: '', translate: true }, '', false, 'B'],
    [{ line: 'A', current: '   ', translation: 'Ä', translate: true }, 'Ä', false, ''],
  ];
  it.each(cases)('%j', (payload, main, dim, second) => {
    const c = toCaption(payload);
    expect(mainText(c)).toBe(main);
    expect(isDim(c)).toBe(dim);
    expect(secondText(c)).toBe(second);
  });
});

describe('stored text size', () => {
  it.each([
    [null, 22],
    ['', 22],
    ['abc', 22],
    ['0', 22],
    ['24', 24],
    ['60', 60],
  ])('%j reads as %d', (stored, px) => expect(storedFont(stored)).toBe(px));
});

describe('CaptionOverlay', () => {
  let overlay, fake, storage, cleanup;
  const start = (stored = {}, shellOptions = {}) => {
    fake = fakeShell(shellOptions);
    storage = memoryStorage(stored);
    overlay = new CaptionOverlay(fake.shell, storage);
    cleanup = overlay.mount();
  };
  beforeEach(() => vi.useFakeTimers({ now: new Date('2026-01-01T00:00:00Z') }));
  afterEach(() => {
    cleanup?.();
    vi.useRealTimers();
  });

  it('steps the text size within 14 to 44 px and stores each value', () => {
    start();
    expect(overlay.fontPx).toBe(22);
    for (let i = 0; i < 12; i++) overlay.step(2);
    expect(overlay.fontPx).toBe(44);
    expect(storage.map.get('subtitle-font')).toBe('44');
    for (let i = 0; i < 20; i++) fake.send('subtitle:font', { delta: -2 });
    expect(overlay.fontPx).toBe(14);
    expect(storage.map.get('subtitle-font')).toBe('14');
  });

  it.each([
    [-2, 44],
    [2, 44],
  ])('a stored 60 px is used until a step of %d gives %d', (delta, after) => {
    start({ 'subtitle-font': '60' });
    expect(overlay.fontPx).toBe(60);
    overlay.step(delta);
    expect(overlay.fontPx).toBe(after);
  });

  it('shows text for 6 to 7 s after the last update that carried text', () => {
    start();
    expect(overlay.showHint).toBe(true);
    fake.send('subtitle:update', { current: 'hello', line: '', translation: null, translate: false });
    expect(overlay.active).toBe(true);
    expect(overlay.showHint).toBe(false);
    vi.advanceTimersByTime(3000);
    // A blank update replaces the caption without restarting the window: no text, gone at once.
    fake.send('subtitle:update', { current: ' ', line: '', translation: null, translate: false });
    expect(overlay.active).toBe(false);
    fake.send('subtitle:update', { current: 'again', line: '', translation: null, translate: false });
    vi.advanceTimersByTime(5999);
    expect(overlay.active).toBe(true);
    vi.advanceTimersByTime(1001);
    expect(overlay.active).toBe(false);
    // The hint does not come back by itself.
    expect(overlay.showHint).toBe(false);
  });

  it.each([
    [6499, true],
    [6500, false],
  ])('text 0.5 s after a tick, %d ms later: shown %s (ticks once a second)', (later, shown) => {
    start();
    vi.advanceTimersByTime(500);
    fake.send('subtitle:update', { current: 'x', line: '' });
    vi.advanceTimersByTime(later);
    expect(overlay.active).toBe(shown);
  });

  it('shows the hint again only when shown without text', () => {
    start();
    fake.send('subtitle:update', { current: 'x', line: '' });
    fake.send('overlay:visible', true);
    expect(overlay.showHint).toBe(false);
    fake.send('subtitle:update', { current: '', line: '' });
    fake.send('overlay:visible', false);
    expect(overlay.showHint).toBe(false);
    fake.send('overlay:visible', true);
    expect(overlay.showHint).toBe(true);
  });

  it('follows the pin and sends the two commands', async () => {
    start();
    fake.send('overlay:pin', true);
    expect(overlay.pinned).toBe(true);
    fake.send('overlay:pin', false);
    expect(overlay.pinned).toBe(false);
    overlay.pin();
    overlay.hide();
    expect(fake.commands()).toEqual([
      ['set_overlay_click_through', { enabled: true }],
      ['set_overlay_visible', { visible: false }],
    ]);
  });

  it('stores every move of its window as {"x":..,"y":..}', () => {
    start();
    fake.send('shell:moved', { x: -10, y: 812 });
    expect(storage.map.get('subtitle-pos')).toBe('{"x":-10,"y":812}');
  });

  describe('placement at mounting', () => {
    beforeEach(() => vi.useRealTimers());
    const monitor = { x: 0, y: 0, width: 2560, height: 1600, scale: 2 };
    const geometry = { x: 0, y: 0, width: 1560, height: 340, scale: 2 };
    it.each([
      ['no stored position: bottom centre', {}, monitor, [{ x: 500, y: 1068 }]],
      ['no primary monitor: stays', {}, null, []],
      ['a stored position wins', { 'subtitle-pos': '{"x":7,"y":9}' }, monitor, [{ x: 7, y: 9 }]],
      ['a stored text that is not JSON: stays', { 'subtitle-pos': '{x:7' }, monitor, []],
      ['an empty stored text: bottom centre', { 'subtitle-pos': '' }, monitor, [{ x: 500, y: 1068 }]],
    ])('%s', async (_name, stored, mon, moves) => {
      start(stored, { monitor: mon, geometry });
      await settle();
      expect(fake.moves()).toEqual(moves);
    });
  });

  it('stops listening and ticking when the page goes away', () => {
    start();
    cleanup();
    cleanup = null;
    fake.send('subtitle:update', { current: 'late', line: '' });
    expect(overlay.hasText).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });
});
