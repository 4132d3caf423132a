// Recording live sessions into the library. The back end writes no transcript: on "session:start"
// the page opens a library session, stores each finished line of a listening session (or the whole
// text of a dictation when it is over) and ends the session once its last text is in.
//
// Each recorded session keeps its own library id. Until "library_start_session" answers, what
// belongs to the session (its lines, the speakers and translations stored on them, the dictation
// line, the end) waits in the session's own queue, in order, so nothing lands in the session
// before it and nothing is lost; a refused start drops the queue (the session is shown, not
// stored).
import { countWords } from './format.js';
import { isSystemAudio } from './devices.js';

export const FINALIZE_AFTER_MS = 4000;

// The library session of one live session.
class Recording {
  constructor(kind) {
    this.kind = kind;
    this.libId = null;
    this.answered = false;
    this.waiting = [];
    this.words = 0;
    this.text = ''; // dictation only
  }

  get failed() {
    return this.answered && this.libId === null;
  }

  // Runs `fn(libId)` once the id is known; never when the session could not be opened.
  whenOpen(fn) {
    if (!this.answered) this.waiting.push(fn);
    else if (this.libId !== null) fn(this.libId);
  }

  open(libId) {
    this.answered = true;
    this.libId = typeof libId === 'number' ? libId : null;
    const waiting = this.waiting;
    this.waiting = [];
    if (this.libId !== null) for (const fn of waiting) fn(this.libId);
  }
}

export function sourceLabel(devices, device) {
  if (!device) return 'Microphone';
  if (isSystemAudio(device)) return 'System audio';
  const entry = devices.find((d) => d.id === device);
  return entry ? entry.label : 'Microphone';
}

export function createSessions(page) {
  const { state } = page;
  let recording = null; // the session being recorded
  let lastListen = null; // the latest listening session (its id is `state.libSessionId`)
  let pendingFinalize = null;
  let finalizeTimer = null;

  function onSessionStart(payload) {
    finalizeSession();
    const kind = payload?.kind === 'dictation' ? 'dictation' : 'listen';
    const device = typeof payload?.device === 'string' ? payload.device : null;
    state.sessionKind = kind;
    state.sessionStart = page.now();
    state.sessionEndAt = null;
    state.sessionWords = 0;
    const source = kind === 'dictation' ? 'Dictation' : sourceLabel(state.devices, device);
    state.sessionSource = source;
    const rec = new Recording(kind);
    recording = rec;
    if (kind === 'listen') lastListen = rec;
    page.call('library_start_session', { kind, source }).then(
      (id) => {
        rec.open(id);
        if (rec === lastListen && rec.libId !== null) state.libSessionId = rec.libId;
      },
      () => rec.open(null),
    );
  }

  function onSessionStop() {
    if (state.sessionKind === null || recording === null) return;
    const now = page.now();
    state.sessionEndAt = now;
    pendingFinalize = {
      rec: recording,
      duration: state.sessionStart === null ? null : now - state.sessionStart,
    };
    if (finalizeTimer !== null) clearTimeout(finalizeTimer);
    finalizeTimer = setTimeout(() => {
      finalizeTimer = null;
      finalizeSession();
    }, FINALIZE_AFTER_MS);
  }

  function endSession(libId, durationMs, words) {
    return page.call('library_end_session', { session: libId, durationMs, words }).then(
      () => {
        state.libraryStamp += 1;
      },
      () => {},
    );
  }

  function finalizeSession() {
    if (finalizeTimer !== null) clearTimeout(finalizeTimer);
    finalizeTimer = null;
    if (!pendingFinalize) return;
    const { rec, duration } = pendingFinalize;
    pendingFinalize = null;
    if (rec.kind === 'dictation') {
      const text = rec.text.trim();
      rec.text = '';
      const at = state.sessionStart;
      rec.whenOpen((libId) => {
        const line = text
          ? page.call('library_add_line', { session: libId, at, speaker: null, text })
          : Promise.resolve();
        line
          .catch(() => {})
          .then(() => endSession(libId, duration, countWords(text)));
      });
    } else {
      page.finishLine();
      const words = rec.words;
      rec.whenOpen((libId) => endSession(libId, duration, words));
    }
    state.sessionKind = null;
    if (recording === rec) recording = null;
  }

  // A finished live line (index n of `state.lines`) goes into the listening session's library.
  function recordLiveLine(n, line, text) {
    const rec = recording;
    if (state.sessionKind !== 'listen' || !rec || rec.kind !== 'listen' || rec.failed) return;
    rec.words += countWords(text);
    state.sessionWords = rec.words;
    rec.whenOpen((libId) => {
      page.call('library_add_line', { session: libId, at: line.at, speaker: null, text }).then(
        (id) => {
          const i = page.lineIndexOfKey(line.key, n);
          if (i < 0 || typeof id !== 'number') return;
          const lines = state.lines.slice();
          lines[i] = { ...lines[i], dbId: id };
          state.lines = lines;
          page.lineStored(i);
        },
        () => {},
      );
    });
  }

  function appendDictation(text) {
    if (recording && recording.kind === 'dictation') recording.text += text;
  }

  // The live summary belongs to the current or last listening session.
  function whenListenSessionKnown(fn) {
    if (lastListen) lastListen.whenOpen(fn);
  }

  function onStatusEnd() {
    finalizeSession();
  }

  return {
    onSessionStart,
    onSessionStop,
    finalizeSession,
    recordLiveLine,
    appendDictation,
    whenListenSessionKnown,
    onSessionStatusEnd: onStatusEnd,
    sourceLabel: (device) => sourceLabel(state.devices, device),
  };
}
