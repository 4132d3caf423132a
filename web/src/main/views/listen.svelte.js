// The Listen view's rules and its one piece of local state, the clock that drives the session
// time while listening.

export function listenButtonLabel(page) {
  const { state } = page;
  if (state.autoListen && state.downloading !== null) return 'Downloading…';
  if (page.isLoading()) return 'Loading model…';
  if (page.isListening()) return '■ Stop';
  return '● Listen';
}

export const listenButtonEnabled = (page) =>
  !page.isLoading() && !(page.state.autoListen && page.state.downloading !== null);

const MB = 1e6;
export const downloadSize = (total) => (total > 0 ? `${Math.round(total / MB)} MB` : '…');
export const downloadPercent = (received, total) =>
  total > 0 ? `${Math.round((received * 100) / total)}%` : 'starting…';

// The empty transcript's text: { kind: 'download' | 'text', text }.
export function emptyState(page) {
  const { state } = page;
  if (state.autoListen && state.downloading !== null) {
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

export function wordCount(page) {
  let n = 0;
  for (const line of page.state.lines) n += page.countWords(page.lineText(line));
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

// Lines in blocks of CHUNK for drawing: each block skips layout while off screen, so a new line
// lays out one block rather than the whole transcript. A block whose lines are unchanged keeps
// its array, so its rows are not even visited.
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

// A reactive number for a component whose `state` name is taken by the page state.
export function createCounter(initial) {
  let value = $state(initial);
  return {
    get value() {
      return value;
    },
    set value(v) {
      value = v;
    },
  };
}
