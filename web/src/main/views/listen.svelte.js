// The Listen view's rules and its local state: the clock that drives the session time while
// listening, and the window of transcript blocks drawn as rows.
import { SvelteSet } from 'svelte/reactivity';
import { speechModelTiers } from '../logic/constants.js';

export function listenButtonLabel(page) {
  const { state } = page;
  if (state.autoListen && state.downloading !== null) return 'Downloading…';
  if (page.isLoading()) return 'Loading model…';
  if (page.isListening()) return '■ Stop';
  return '● Listen';
}

// A second press while a start is on its way would only be refused ("already listening"). The
// button then only looks disabled (and the press is ignored): a disabled button loses the keyboard
// focus, and the Enter that stops the session would go nowhere.
export const listenButtonEnabled = (page) =>
  !page.isLoading() &&
  !page.state.listenStarting &&
  !(page.state.autoListen && page.state.downloading !== null);

const MB = 1e6;
export const downloadSize = (total) => (total > 0 ? `${Math.round(total / MB)} MB` : '…');
export const downloadPercent = (received, total) =>
  total > 0 ? `${Math.round((received * 100) / total)}%` : 'starting…';

// The empty transcript's text: { kind: 'download' | 'text', text }.
export function emptyState(page) {
  const { state } = page;
  if (state.autoListen && state.downloading !== null) {
    if (!speechModelTiers.some((t) => t.quant === state.downloading)) {
      // First use while another model downloads: the speech model waits in the queue.
      return {
        kind: 'download',
        text: 'The speech model downloads as soon as the running download is done. This happens once, listening starts automatically when it is in.',
      };
    }
    return {
      kind: 'download',
      text: `Downloading the speech model (${state.downloading}, ${downloadSize(state.dlTotal)}). This happens once, listening starts automatically when it's done.`,
    };
  }
  if (page.isLoading()) return { kind: 'text', text: 'Loading the speech model…' };
  if (page.isListening()) {
    return {
      kind: 'text',
      text:
        page.activeModelId() === 'tiny'
          ? 'Listening. Start talking; with the Tiny model, text shows up after each pause.'
          : 'Listening. Start talking.',
    };
  }
  if (page.needsSpeechModel()) {
    return {
      kind: 'text',
      text: 'Press Listen and Murmurline downloads its speech model (~940 MB) automatically on first use.',
    };
  }
  return {
    kind: 'text',
    text: 'Press Listen and start talking, or drop audio files anywhere to transcribe them. Everything stays on this machine.',
  };
}

export const meterWidth = (level) => Math.min(100, Math.sqrt(Math.max(0, level || 0)) * 130);

// "m:ss" of the session: the clock while listening, else the stored end.
export function sessionTime(state, listening, now) {
  if (state.sessionStart === null) return '0:00';
  const end = listening ? now : (state.sessionEndAt ?? state.sessionStart);
  const seconds = Math.max(0, Math.floor((end - state.sessionStart) / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

// Lines are replaced, never changed in place, so each line's count is worked out once.
const wordsOfLine = new WeakMap();
export function wordCount(page) {
  let n = 0;
  for (const line of page.state.lines) {
    let w = wordsOfLine.get(line);
    if (w === undefined) wordsOfLine.set(line, (w = page.countWords(page.lineText(line))));
    n += w;
  }
  return n;
}

export const TICK_MS = 1000;

// The clock: set when the view is built and every second while listening.
export function createClock(now = () => Date.now()) {
  let time = $state(now());
  let timer = null;
  return {
    get now() {
      return time;
    },
    run(listening) {
      if (listening && timer === null) {
        time = now();
        timer = setInterval(() => (time = now()), TICK_MS);
      } else if (!listening && timer !== null) {
        clearInterval(timer);
        timer = null;
      }
    },
    stop() {
      this.run(false);
    },
  };
}

// Lines in blocks of CHUNK for drawing. Only the blocks near the viewport (and the last ones) are
// drawn as rows; every other block is an empty gap of its measured height, so a long transcript
// costs the rows of a few blocks, not of every line. A block whose lines are unchanged keeps its
// array (and so its measured height, and its rows are not even visited).
export const CHUNK = 100;
export const FIRST_CHUNKS = 2;
export function chunkLines(lines, previous = [], size = CHUNK) {
  const out = [];
  for (let start = 0; start < lines.length; start += size) {
    const end = Math.min(start + size, lines.length);
    const old = previous[out.length];
    let same = old !== undefined && old.start === start && old.lines.length === end - start;
    for (let i = start; same && i < end; i++) same = old.lines[i - start] === lines[i];
    out.push(same ? old : { start, lines: lines.slice(start, end) });
  }
  return out;
}

// A row's height before any block was measured (16 px text at line height 1.55, 6 px padding).
export const LINE_PX = 31;

// Which blocks are drawn as rows, and how tall the gaps of the others are. The view reports what
// its observers see: blocks near the viewport (`seen`), the block holding the focus (`focusIn`,
// which keeps its neighbours drawn too so Tab walks on into them) and measured heights
// (`measured`, which answers by how much a block is taller than what stood in its place before:
// its gap, or its own earlier size; 0 for a block drawn at once).
export function createChunkWindow(keepLast = FIRST_CHUNKS, size = CHUNK) {
  const near = new SvelteSet();
  const held = new SvelteSet();
  const heights = new WeakMap(); // block -> px; a changed block is a new object, so it is measured anew
  const shown = new Map(); // start -> px of what was last in the page there (gap or block)
  let measuredPx = 0;
  let measuredLines = 0;
  function gapHeight(chunk) {
    const px =
      heights.get(chunk) ?? Math.round(chunk.lines.length * (measuredLines > 0 ? measuredPx / measuredLines : LINE_PX));
    shown.set(chunk.start, px);
    return px;
  }
  return {
    drawn: (chunk, index, count) => index >= count - keepLast || near.has(chunk.start) || held.has(chunk.start),
    gapHeight,
    seen(start, isNear) {
      if (isNear) near.add(start);
      else near.delete(start);
    },
    measured(chunk, px) {
      const before = shown.get(chunk.start);
      shown.set(chunk.start, px);
      if (!heights.has(chunk) && chunk.lines.length === size) {
        measuredPx += px;
        measuredLines += size;
      }
      heights.set(chunk, px);
      return before === undefined ? 0 : px - before;
    },
    focusIn(start) {
      held.clear();
      for (const s of [start - size, start, start + size]) if (s >= 0) held.add(s);
    },
    focusOut: () => held.clear(),
  };
}
