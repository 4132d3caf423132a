// The main window's view rules as plain functions of the page, and the text-only policy of the
// page sources.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { footerStatus, llmChip, showUpdateBar, showUpdateCard, updateBarText, updateCardText } from '../../src/main/views/frame.js';
import {
  LINE_PX,
  chunkLines,
  createChunkWindow,
  createClock,
  downloadPercent,
  emptyState,
  listenButtonEnabled,
  listenButtonLabel,
  meterWidth,
  sessionTime,
} from '../../src/main/views/listen.svelte.js';
import { speakerColour } from '../../src/main/views/speakers.js';
import { makePage } from './harness.js';

// The page's own logic over a fake back end, its state set to the fields of the case: the
// predicates the views use are the page's, not copies.
const pages = [];
afterEach(() => pages.splice(0).forEach((h) => h.release()));
function pageOf(fields = {}, { models = [{ quant: 'q8_0', installed: true, active: true }] } = {}) {
  const h = makePage();
  pages.push(h);
  Object.assign(h.state, { status: 'ready', models, ...fields });
  return h.page;
}
const NONE = [{ quant: 'q8_0', installed: false }];

describe('frame', () => {
  it.each([
    [{ status: 'ready' }, {}, 'Ready', false],
    [{ status: 'transcribing' }, {}, 'Transcribing', false],
    [{ status: 'error', error: 'no such device: hw:3' }, {}, 'no such device: hw:3', true],
    [{ status: 'error' }, {}, 'error', true],
    [{ status: 'error', error: 'x' }, { models: NONE }, 'Press Listen To Download The Speech Model', false],
  ])('footer status of %o', (fields, options, text, error) => {
    expect(footerStatus(pageOf(fields, options))).toEqual({ text, error });
  });

  it.each([
    ['loading', 'AI loading…'],
    ['working', 'AI thinking…'],
    ['idle', null],
    ['', null],
  ])('language-model chip for %s', (state, chip) => expect(llmChip(state)).toBe(chip));

  it.each([
    [null, false, false, false],
    [{ updateAvailable: true, updateRequired: false }, false, true, false],
    [{ updateAvailable: true, updateRequired: false }, true, false, false],
    [{ updateAvailable: true, updateRequired: true }, false, false, true],
    [{ updateAvailable: false, updateRequired: false }, false, false, false],
  ])('update %o dismissed=%s: bar %s, card %s', (update, updateDismissed, bar, card) => {
    expect(showUpdateBar({ update, updateDismissed })).toBe(bar);
    expect(showUpdateCard({ update })).toBe(card);
  });

  it('update texts with and without notes', () => {
    expect(updateBarText({ latest: '1.2', notes: 'x' })).toBe('Version 1.2 is available: x.');
    expect(updateBarText({ latest: '1.2' })).toBe('Version 1.2 is available.');
    expect(updateCardText({ notes: '' })).toBe(
      'This version of Murmurline has to be updated before it can keep running. The download only takes a moment.',
    );
  });

  it('speaker colours: four, then muted', () => {
    expect([0, 1, 2, 3, 4, 5, -1].map(speakerColour)).toEqual([
      '#4c9be8', '#55b586', '#d9a34a', '#c47bd0', 'var(--muted)', 'var(--muted)', 'var(--muted)',
    ]);
  });
});

describe('Listen view', () => {
  it.each([
    [{ status: 'starting' }, {}, 'Loading model…', false, 'Loading the speech model…'],
    [{ status: 'ready' }, {}, '● Listen', true, 'Press Listen and start talking, or drop audio files anywhere to transcribe them. Everything stays on this machine.'],
    [{ status: 'listening' }, {}, '■ Stop', true, 'Listening. Start talking.'],
    [{ status: 'listening' }, { models: [{ quant: 'tiny', installed: true, active: true }] }, '■ Stop', true, 'Listening. Start talking; with the Tiny model, text shows up after each pause.'],
    [{ status: 'error' }, { models: NONE }, '● Listen', true, 'Press Listen and Murmurline downloads its speech model (~940 MB) automatically on first use.'],
    [{ status: 'error', autoListen: true, downloading: 'q8_0', dlTotal: 938_400_000 }, { models: NONE }, 'Downloading…', false, "Downloading the speech model (q8_0, 938 MB). This happens once, listening starts automatically when it's done."],
    [{ status: 'error', autoListen: true, downloading: 'translate', dlQueue: ['q8_0'] }, { models: NONE }, 'Downloading…', false, 'The speech model downloads as soon as the running download is done. This happens once, listening starts automatically when it is in.'],
    [{ status: 'ready', listenStarting: true }, {}, '● Listen', false, 'Press Listen and start talking, or drop audio files anywhere to transcribe them. Everything stays on this machine.'],
    [{ status: 'ready', downloading: 'speakers' }, {}, '● Listen', true, 'Press Listen and start talking, or drop audio files anywhere to transcribe them. Everything stays on this machine.'],
  ])('%o: button, enabling and empty state', (fields, options, label, enabled, empty) => {
    const page = pageOf(fields, options);
    expect(listenButtonLabel(page)).toBe(label);
    expect(listenButtonEnabled(page)).toBe(enabled);
    expect(emptyState(page).text).toBe(empty);
  });

  it.each([
    [0, 0, 'starting…'],
    [1, 3, '33%'],
    [471e6, 471e6, '100%'],
  ])('download percent %d of %d', (received, total, text) => expect(downloadPercent(received, total)).toBe(text));

  it.each([
    [0, 0],
    [0.25, 65],
    [1, 100],
    [-1, 0],
  ])('meter at level %d is %d %%', (level, width) => expect(meterWidth(level)).toBeCloseTo(width));

  it.each([
    [{ sessionStart: null, sessionEndAt: null }, false, 0, '0:00'],
    [{ sessionStart: 1000, sessionEndAt: 8000 }, false, 99_999, '0:07'],
    [{ sessionStart: 1000, sessionEndAt: null }, false, 99_999, '0:00'],
    [{ sessionStart: 0, sessionEndAt: null }, true, 750_000, '12:30'],
    [{ sessionStart: 0, sessionEndAt: 1 }, true, 4_503_000, '75:03'],
    [{ sessionStart: 5000, sessionEndAt: null }, true, 1000, '0:00'],
  ])('session time of %o listening=%s at %d', (state, listening, now, text) => {
    expect(sessionTime(state, listening, now)).toBe(text);
  });

  it('draws lines in blocks; unchanged blocks keep their arrays', () => {
    const lines = Array.from({ length: 7 }, (_, key) => ({ key }));
    const first = chunkLines(lines, [], 3);
    expect(first.map((c) => [c.start, c.lines.map((l) => l.key)])).toEqual([
      [0, [0, 1, 2]],
      [3, [3, 4, 5]],
      [6, [6]],
    ]);
    const grown = chunkLines([...lines, { key: 7 }], first, 3);
    expect(grown[0]).toBe(first[0]);
    expect(grown[1]).toBe(first[1]);
    expect(grown[2].lines.map((l) => l.key)).toEqual([6, 7]);
    const changed = lines.slice();
    changed[4] = { key: 4, edited: true };
    const again = chunkLines(changed, first, 3);
    expect([again[0] === first[0], again[1] === first[1], again[2] === first[2]]).toEqual([true, false, true]);
    expect(chunkLines([], first, 3)).toEqual([]);
  });

  it('draws the last blocks, the blocks near the viewport and those around the focus; the others are gaps', () => {
    const blocks = chunkLines(Array.from({ length: 10 }, (_, key) => ({ key })), [], 2); // starts 0, 2, 4, 6, 8
    const win = createChunkWindow(2, 2);
    const drawn = () => blocks.filter((b, i) => win.drawn(b, i, blocks.length)).map((b) => b.start);
    const cases = [
      [() => {}, [6, 8]],
      [() => win.seen(2, true), [2, 6, 8]],
      [() => win.seen(2, false), [6, 8]],
      [() => win.focusIn(0), [0, 2, 6, 8]], // the focused block and its neighbour
      [() => win.focusIn(4), [2, 4, 6, 8]],
      [() => win.focusOut(), [6, 8]],
    ];
    for (const [act, expected] of cases) {
      act();
      expect(drawn()).toEqual(expected);
    }
  });

  it('sizes gaps by estimate, then by what was measured, and reports how much a drawn block differs from its gap', () => {
    const blocks = chunkLines(Array.from({ length: 8 }, (_, key) => ({ key })), [], 3); // 3, 3 and 2 lines
    const win = createChunkWindow(1, 3);
    expect(win.measured(blocks[2], 200)).toBe(0); // drawn at once: nothing stood there before; not full, so no estimate from it
    expect(win.gapHeight(blocks[0])).toBe(3 * LINE_PX); // no full block measured yet
    expect(win.measured(blocks[1], 90)).toBe(0);
    expect(win.gapHeight(blocks[0])).toBe(90); // 30 px a line, from the full block
    expect(win.measured(blocks[0], 120)).toBe(30); // drawn in place of its 90 px gap
    expect(win.gapHeight(blocks[0])).toBe(120);
    expect(win.measured(blocks[0], 150)).toBe(30); // grew while drawn (a translation, say)
    const changed = { start: 0, lines: blocks[0].lines.slice(0, 2) };
    expect(win.gapHeight(changed)).toBe(70); // a changed block is estimated again: (90 + 120) / 6 px a line
  });

  describe('clock', () => {
    afterEach(() => vi.useRealTimers());
    it('ticks every second only while listening', () => {
      vi.useFakeTimers();
      let t = 0;
      const clock = createClock(() => t);
      t = 500;
      clock.run(true);
      expect(clock.now).toBe(500);
      t = 1700;
      vi.advanceTimersByTime(1000);
      expect(clock.now).toBe(1700);
      clock.run(false);
      t = 9000;
      vi.advanceTimersByTime(5000);
      expect(clock.now).toBe(1700);
      clock.run(true);
      expect(clock.now).toBe(9000);
      clock.stop();
      expect(vi.getTimerCount()).toBe(0);
    });
  });
});

describe('page sources', () => {
  async function* files(dir) {
    for (const entry of await readdir(dir, { withFileTypes: true })) {
      const p = path.join(dir, entry.name);
      if (entry.isDirectory()) yield* files(p);
      else if (/\.(svelte|js)$/.test(entry.name)) yield p;
    }
  }
  it('render every text as text: no {@html}, no innerHTML, no outerHTML, no insertAdjacentHTML', async () => {
    const found = [];
    const root = path.resolve(import.meta.dirname, '../../src');
    for await (const file of files(root)) {
      const source = await readFile(file, 'utf8');
      if (/\{@html|innerHTML|outerHTML|insertAdjacentHTML|document\.write/.test(source)) found.push(path.relative(root, file));
    }
    expect(found).toEqual([]);
  });
});
