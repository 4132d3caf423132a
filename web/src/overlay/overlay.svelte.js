// State and behaviour of the captions overlay, without the DOM: the component draws `state` and
// calls the actions. The shell interface (see lib/shell.js) and the page's web storage come in as
// parameters, so the tests drive it with fakes.
//
// The caption shows the last finished line and the text in progress (or the line's translation),
// and clears 6 to 7 s after the last update that carried text: the clock ticks once a second.
import { placeBottomCentre } from '../lib/placement.js';

export const FONT_KEY = 'subtitle-font';
export const POS_KEY = 'subtitle-pos';
export const FONT_MIN = 14;
export const FONT_MAX = 44;
export const FONT_DEFAULT = 22;
export const FONT_STEP = 2;
export const CLEAR_AFTER_MS = 6000;
export const TICK_MS = 1000;
// The bottom edge of a window placed for the first time sits this many logical pixels above the
// bottom of the primary monitor.
export const BOTTOM_MARGIN = 96;

export const EMPTY_CAPTION = Object.freeze({ current: '', line: '', translation: null, translate: false });

// The text size stored in web storage: any non-zero number is taken as it is (a step clamps it);
// missing, unreadable or zero gives the default.
export function storedFont(text) {
  const n = Number(text ?? 0);
  return Number.isFinite(n) && n !== 0 ? n : FONT_DEFAULT;
}

export function stepFont(fontPx, delta) {
  return Math.min(FONT_MAX, Math.max(FONT_MIN, fontPx + delta));
}

// A "subtitle:update" payload as the overlay keeps it: both texts strings, translation a string
// or null.
export function toCaption(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  return {
    current: typeof p.current === 'string' ? p.current : '',
    line: typeof p.line === 'string' ? p.line : '',
    translation: typeof p.translation === 'string' ? p.translation : null,
    translate: p.translate === true,
  };
}

export function hasText(c) {
  return c.current.trim() !== '' || c.line.trim() !== '';
}

// In translation mode the line's translation (an empty one counts as given) or, while it is
// awaited, the line itself; else the line and the text in progress joined by one space.
export function mainText(c) {
  if (c.translate) return c.translation !== null ? c.translation : c.line;
  return [c.line, c.current].filter((t) => t !== '').join(' ');
}

export function isDim(c) {
  return c.translate && c.translation === null;
}

export function secondText(c) {
  return c.translate ? c.current.trim() : '';
}

// A stored position {x, y}, or null when the text is not JSON of two numbers.
export function storedPosition(text) {
  try {
    const p = JSON.parse(text);
    return p && Number.isFinite(p.x) && Number.isFinite(p.y) ? { x: p.x, y: p.y } : null;
  } catch {
    return null;
  }
}

export class CaptionOverlay {
  caption = $state(EMPTY_CAPTION);
  lastTextAt = $state(0);
  now = $state(Date.now());
  pinned = $state(false);
  showHint = $state(true);
  fontPx = $state(FONT_DEFAULT);

  hasText = $derived(hasText(this.caption));
  active = $derived(this.hasText && this.now - this.lastTextAt < CLEAR_AFTER_MS);
  mainText = $derived(mainText(this.caption));
  dim = $derived(isDim(this.caption));
  secondText = $derived(secondText(this.caption));

  #shell;
  #storage;

  // `shell`: the interface of lib/shell.js; `storage`: the page's localStorage (or a fake).
  constructor(shell, storage) {
    this.#shell = shell;
    this.#storage = storage;
  }

  // Runs once when the page loads; returns the clean-up for when it goes away.
  mount() {
    this.fontPx = storedFont(this.#read(FONT_KEY));
    this.now = Date.now();
    this.#place();
    const clock = setInterval(() => (this.now = Date.now()), TICK_MS);
    const shell = this.#shell;
    const unlisten = [
      shell.listen('subtitle:update', (p) => this.update(p)),
      shell.listen('overlay:visible', (v) => {
        if (v === true) this.showHint = !this.hasText;
      }),
      shell.listen('overlay:pin', (v) => (this.pinned = v === true)),
      shell.listen('subtitle:font', (p) => {
        if (Number.isFinite(p?.delta)) this.step(p.delta);
      }),
      shell.onMoved((p) => {
        if (Number.isFinite(p?.x) && Number.isFinite(p?.y)) {
          this.#write(POS_KEY, JSON.stringify({ x: p.x, y: p.y }));
        }
      }),
    ];
    return () => {
      clearInterval(clock);
      for (const off of unlisten) off();
    };
  }

  update(payload) {
    const caption = toCaption(payload);
    this.caption = caption;
    if (hasText(caption)) {
      this.lastTextAt = this.now = Date.now();
      this.showHint = false;
    }
  }

  step(delta) {
    this.fontPx = stepFont(this.fontPx, delta);
    this.#write(FONT_KEY, String(this.fontPx));
  }

  pin() {
    this.#shell.invoke('set_overlay_click_through', { enabled: true }).catch(() => {});
  }

  hide() {
    this.#shell.invoke('set_overlay_visible', { visible: false }).catch(() => {});
  }

  // A stored position wins (even one that does not parse: then the window stays where the shell
  // put it); without one the window goes to the bottom centre of the primary monitor.
  #place() {
    const stored = this.#read(POS_KEY);
    if (stored) {
      const pos = storedPosition(stored);
      if (pos) this.#shell.moveWindow(pos.x, pos.y).catch(() => {});
      return;
    }
    placeBottomCentre(this.#shell, BOTTOM_MARGIN);
  }

  #read(key) {
    try {
      return this.#storage.getItem(key);
    } catch {
      return null;
    }
  }

  #write(key, value) {
    try {
      this.#storage.setItem(key, value);
    } catch {
      // Full or unavailable storage: the setting simply is not remembered.
    }
  }
}
