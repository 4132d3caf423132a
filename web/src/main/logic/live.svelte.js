// The live transcript: "stt:text" pieces grow the current text, which is cut into finished lines
// at ends of utterance, sentence ends, over-long text and pauses; speaker labels are tied to the
// pieces; the captions overlay is fed from here.
//
// Lines carry a `key` (unique in this run of the page) and the number of the live session they
// came from. Piece numbers restart in every session, so a label for a piece applies only to lines
// of the current session; lines of earlier sessions keep the labels they had, frozen on their
// parts when the next session began.
import {
  isBlank,
  isClosedLine,
  leadingPunctuation,
  lengthCutPoint,
  sentenceCutPoint,
  splitParts,
} from './cuts.js';

export const IDLE_FINISH_MS = 2000;
export const COPY_MARK_MS = 1200;
const MAX_CUTS = 8;

export const lineText = (line) => line.parts.map((p) => p.text).join('');

export function createLive(page) {
  const { state } = page;
  let currentParts = [];
  let currentStartedAt = null;
  let idleTimer = null;
  let copyTimer = null;
  let nextLineKey = 1;
  let liveSession = 0; // raised when the status becomes "listening"
  // Piece number -> index of the first line of the current session that holds it.
  let lineOfSeq = new Map();

  const cancelIdle = () => {
    if (idleTimer !== null) clearTimeout(idleTimer);
    idleTimer = null;
  };

  function finishLine() {
    cancelIdle();
    if (state.current.trim() !== '') {
      const line = {
        key: nextLineKey++,
        session: liveSession,
        at: currentStartedAt ?? page.now(),
        parts: currentParts,
      };
      const n = state.lines.length;
      state.lines = [...state.lines, line];
      for (const part of line.parts) if (!lineOfSeq.has(part.seq)) lineOfSeq.set(part.seq, n);
      const text = state.current.trim();
      page.recordLiveLine(n, line, text);
      page.translateFinishedLine(n, line, text);
    }
    state.current = '';
    currentParts = [];
    currentStartedAt = null;
  }

  function splitCurrentAt(k) {
    const { head, tail } = splitParts(currentParts, k);
    const headText = state.current.slice(0, k);
    const tailText = state.current.slice(k);
    state.current = headText;
    currentParts = head;
    finishLine();
    state.current = tailText;
    currentParts = tail;
    currentStartedAt = page.now();
  }

  function cutLoop(findPoint) {
    for (let i = 0; i < MAX_CUTS; i++) {
      const k = findPoint(state.current);
      if (k <= 0 || k >= state.current.length) {
        // A cut at the very end leaves nothing over: the whole text is a line.
        if (k > 0 && k === state.current.length) finishLine();
        return;
      }
      splitCurrentAt(k);
    }
  }

  // Leading punctuation of a piece that opens a new current text belongs to the last line.
  function moveLeadingPunctuation(text) {
    if (!isBlank(state.current) || state.lines.length === 0) return text;
    const lead = leadingPunctuation(text);
    if (!lead) return text;
    const lines = state.lines;
    const last = lines[lines.length - 1];
    if (last.parts.length === 0 || isClosedLine(lineText(last))) return text;
    const parts = last.parts.slice();
    const tail = parts[parts.length - 1];
    parts[parts.length - 1] = { ...tail, text: tail.text + lead.run };
    state.lines = [...lines.slice(0, -1), { ...last, parts }];
    return text.slice(lead.consumed);
  }

  function onText(payload) {
    const text = typeof payload?.text === 'string' ? payload.text : '';
    const eou = payload?.eou === true;
    const seq = typeof payload?.seq === 'number' ? payload.seq : null;
    if (state.sessionKind === 'dictation') {
      page.appendDictation(text);
      return;
    }
    const piece = moveLeadingPunctuation(text);
    if (isBlank(state.current) && !isBlank(piece)) currentStartedAt = page.now();
    state.current += piece;
    if (piece !== '') currentParts = [...currentParts, { seq, text: piece }];
    if (eou) {
      finishLine();
      return;
    }
    if (state.translatePerSentence && state.translateLang && state.ai.translate) {
      cutLoop(sentenceCutPoint);
    }
    cutLoop(lengthCutPoint);
    cancelIdle();
    idleTimer = setTimeout(() => {
      idleTimer = null;
      if (!isBlank(state.current)) finishLine();
    }, IDLE_FINISH_MS);
  }

  // The first line of the current session holding a piece with that number.
  function firstLineWithSeq(seq) {
    const i = lineOfSeq.get(seq);
    return i !== undefined && state.lines[i]?.session === liveSession ? i : -1;
  }

  function storeSpeaker(i, speaker) {
    const line = state.lines[i];
    if (line.dbId === undefined || line.dbSpeaker !== undefined) return;
    const lines = state.lines.slice();
    lines[i] = { ...line, dbSpeaker: speaker };
    state.lines = lines;
    page.call('library_set_speaker', { line: line.dbId, speaker }).catch(() => {});
  }

  function onSpeaker(payload) {
    const seq = payload?.seq;
    if (typeof seq !== 'number') return;
    const speaker = typeof payload.speaker === 'number' ? payload.speaker : null;
    state.speakerBySeq[seq] = speaker;
    if (speaker === null) return;
    const i = firstLineWithSeq(seq);
    if (i >= 0) storeSpeaker(i, speaker);
  }

  // Called when line i learns its library id: a label that came before is stored now.
  function lineStored(i) {
    const line = state.lines[i];
    if (!line || line.session !== liveSession) return;
    for (const part of line.parts) {
      const speaker = state.speakerBySeq[part.seq];
      if (typeof speaker === 'number' && firstLineWithSeq(part.seq) === i) {
        storeSpeaker(i, speaker);
        return;
      }
    }
  }

  // A new live session: the labels seen so far stay with the lines they belong to.
  function beginLiveSession() {
    const labels = state.speakerBySeq;
    let frozen = null;
    state.lines.forEach((line, i) => {
      if (line.session !== liveSession) return;
      frozen ??= state.lines.slice();
      frozen[i] = {
        ...line,
        parts: line.parts.map((p) => ({
          ...p,
          speaker: Object.hasOwn(labels, p.seq) ? labels[p.seq] : undefined,
        })),
      };
    });
    if (frozen) state.lines = frozen;
    liveSession += 1;
    lineOfSeq = new Map();
    state.speakerBySeq = {};
    currentParts = [];
  }

  const labelOf = (line, part) => {
    if (Object.hasOwn(part, 'speaker')) return part.speaker;
    if (line.session !== liveSession) return undefined;
    return Object.hasOwn(state.speakerBySeq, part.seq) ? state.speakerBySeq[part.seq] : undefined;
  };

  // A line's pieces merged into runs of one speaker; unknown labels join the run before them.
  function speakerRuns(line) {
    const runs = [];
    for (const part of line.parts) {
      const s = labelOf(line, part);
      const known = typeof s === 'number';
      const last = runs[runs.length - 1];
      if (last && (s === undefined || s === last.speaker)) last.text += part.text;
      else if (last && known && last.speaker === null) {
        last.speaker = s;
        last.text += part.text;
      } else runs.push({ speaker: known ? s : null, text: part.text });
    }
    return runs;
  }

  function liveSpeakers() {
    const seen = new Set();
    for (const v of Object.values(state.speakerBySeq)) if (typeof v === 'number') seen.add(v);
    return [...seen].sort((a, b) => a - b);
  }

  function speakerName(i) {
    const name = state.speakerNames[i];
    const trimmed = typeof name === 'string' ? name.trim() : '';
    return trimmed !== '' ? trimmed : `Speaker ${i + 1}`;
  }

  function liveTranscriptText() {
    const out = [];
    for (const line of state.lines) {
      for (const run of speakerRuns(line)) {
        const text = run.text.trim();
        out.push(run.speaker !== null ? `${speakerName(run.speaker)}: ${text}` : text);
      }
    }
    out.push(state.current.trim());
    return out.filter((t) => t !== '').join('\n');
  }

  // A clipboard write that failed says so in the toast instead of showing "Copied".
  const copyFailed = (e) => page.showToast(`Could not copy: ${page.errorText(e)}`);

  function copyTranscript() {
    return page.shell.clipboardWrite(liveTranscriptText()).catch(copyFailed);
  }

  async function copyLine(i, isTranslation) {
    let text;
    if (isTranslation) {
      const t = state.translations[i];
      text = typeof t === 'string' ? t : '';
    } else {
      const line = state.lines[i];
      text = line ? lineText(line) : '';
    }
    if (text === '') return;
    try {
      await page.shell.clipboardWrite(text.trim());
    } catch (e) {
      copyFailed(e);
      return;
    }
    state.copiedIdx = isTranslation ? -i - 1 : i;
    if (copyTimer !== null) clearTimeout(copyTimer);
    copyTimer = setTimeout(() => {
      copyTimer = null;
      state.copiedIdx = null;
    }, COPY_MARK_MS);
  }

  function clearTranscript() {
    cancelIdle();
    state.lines = [];
    state.translations = {};
    state.speakerBySeq = {};
    currentParts = [];
    currentStartedAt = null;
    lineOfSeq = new Map();
    state.current = '';
    state.liveSummary = '';
    state.linePanel = null;
    page.forgetTranscriptRequests();
  }

  // A start is pending from the press until the back end has answered and the speech worker has
  // said what became of it, which may come before or after the answer: "listening", "error", a
  // crash of the session, or (after the answer) any other status, when the worker went back to
  // loading or ready without listening. The worker takes the session only once a file job it is
  // busy with is done, so that job's statuses ("transcribing", and the "ready" that ends it) say
  // nothing about the start.
  let startAnswered = false;
  let workerAnswered = false;

  function startEnded() {
    workerAnswered = true;
    if (startAnswered) state.listenStarting = false;
  }

  async function startListening() {
    state.listenStarting = true;
    startAnswered = workerAnswered = false;
    try {
      await page.call('start_listening', {
        device: state.device || null,
        lang: state.lang === 'auto' ? null : state.lang,
      });
    } catch (e) {
      state.listenStarting = false;
      throw e;
    }
    startAnswered = true;
    if (workerAnswered) state.listenStarting = false;
  }

  async function toggleListening() {
    if (state.listenStarting) return;
    state.error = null;
    try {
      if (page.isListening()) {
        // A stop also gives up a start that waited for a speech model.
        state.autoListen = false;
        await page.call('stop_listening');
      } else if (page.needsSpeechModel()) {
        // Listening starts when a speech model is in: one already on its way, or the first-use
        // model, queued behind any other download that runs.
        state.autoListen = true;
        if (!page.speechDownloadPending()) page.fetchOrQueue(page.firstUseModel);
      } else {
        await startListening();
      }
    } catch (e) {
      state.autoListen = false;
      page.reportFailure(page.errorText(e));
    }
  }

  // "stt:status": the parts that concern the live transcript. Runs before the state changes.
  function onStatus(next, previous) {
    if (state.listenStarting) {
      const fileJob = next === 'transcribing' || (next === 'ready' && previous === 'transcribing');
      if (next === 'listening' || next === 'error' || (startAnswered && !fileJob)) startEnded();
    }
    if (next === 'listening') beginLiveSession();
    if (next === 'ready' && previous === 'listening') finishLine();
  }

  // "stt:session-crashed": the worker lost the session, whether or not it had begun listening.
  function onSessionCrashed() {
    if (state.listenStarting) startEnded();
  }

  // Captions: the overlay gets the transcript's tail whenever it changes while captions are on.
  let lastCaption = null;
  function captionPayload() {
    const lines = state.lines;
    const n = lines.length;
    const last = n ? lines[n - 1] : null;
    const t = last ? state.translations[n - 1] : undefined;
    return {
      current: state.current,
      line: last ? lineText(last) : '',
      translation: typeof t === 'string' ? t : null,
      translate: Boolean(state.translateLang) && state.ai.translate === true,
    };
  }
  function feedCaptions() {
    if (!state.subtitles) {
      lastCaption = null;
      return;
    }
    const payload = captionPayload();
    const text = JSON.stringify(payload);
    if (text === lastCaption) return;
    lastCaption = text;
    page.shell.emitTo('overlay', 'subtitle:update', payload).catch(() => {});
  }

  function stepCaptionFont(delta) {
    page.shell.emitTo('overlay', 'subtitle:font', { delta }).catch(() => {});
  }

  async function toggleCaptions() {
    try {
      await page.call('set_overlay_visible', { visible: !state.subtitles });
    } catch (e) {
      page.reportFailure(page.errorText(e));
    }
  }

  async function unlockOverlay() {
    try {
      await page.call('set_overlay_click_through', { enabled: false });
    } catch (e) {
      page.reportFailure(page.errorText(e));
    }
  }

  return {
    finishLine,
    onText,
    onSpeaker,
    onLiveStatus: onStatus,
    onSessionCrashed,
    lineStored,
    speakerRuns,
    liveSpeakers,
    speakerName,
    lineText,
    liveTranscriptText,
    copyTranscript,
    copyLine,
    clearTranscript,
    toggleListening,
    feedCaptions,
    stepCaptionFont,
    toggleCaptions,
    unlockOverlay,
    lineIndexOfKey: (key, hint) => {
      const lines = state.lines;
      if (lines[hint]?.key === key) return hint;
      return -1;
    },
  };
}
