// Requests to the language-model assistant and the routing of its answers.
//
// Every request gets an id that is unique in this run of the page and an entry in the table of
// pending requests saying where its answer goes: a live line's translation, the line panel, the
// live summary, a file job's summary, or a handler of the Library view. An answer goes only where
// its entry says, and is dropped when the entry is gone: the line was cleared, the panel closed,
// or a newer request took its place.

export const failureText = (error) => `⚠ ${error}`;

export function createAssistant(page) {
  const { state } = page;
  let nextId = 1;
  const pending = new Map(); // id -> route
  let panelRequest = null; // id of the request whose answer the open panel shows
  let liveSummaryRequest = null;
  // Line keys whose translation entry is a failure text, not a translation.
  const failedTranslations = new Set();

  const canTranslate = () => state.ai.translate === true;
  const canAssist = () => state.ai.assistant === true;

  function contextBefore(i, n) {
    const text = state.lines
      .slice(Math.max(0, i - n), Math.max(0, i))
      .map((l) => page.lineText(l))
      .join('\n')
      .trim();
    return text === '' ? null : text;
  }

  // Sends `cmd` with a fresh id; `route` receives the answer, or the rejection as a failure.
  function request(cmd, args, route) {
    const id = nextId++;
    pending.set(id, route);
    page.call(cmd, { id, ...args }).catch((e) => {
      if (pending.get(id) !== route) return;
      pending.delete(id);
      route.deliver({ ok: false, text: '', error: page.errorText(e), rejected: true });
    });
    return id;
  }

  function setTranslation(idx, text, failed, key) {
    state.translations[idx] = text;
    if (failed) failedTranslations.add(key);
    else failedTranslations.delete(key);
  }

  function storeTranslation(idx) {
    const line = state.lines[idx];
    const text = state.translations[idx];
    if (!line || line.dbId === undefined || typeof text !== 'string') return;
    if (failedTranslations.has(line.key)) return;
    page.call('library_set_translation', { line: line.dbId, text }).catch(() => {});
  }

  // Inside finishLine: translation of the new line n.
  function translateFinishedLine(n, line, text) {
    if (!state.translateLang || !canTranslate()) return;
    state.translations[n] = null;
    const key = line.key;
    request(
      'llm_translate',
      { from: page.sourceLang(), lang: state.translateLang, text, context: contextBefore(n, 4) },
      {
        kind: 'line',
        key,
        deliver: ({ ok, text: answer, error, rejected }) => {
          const i = page.lineIndexOfKey(key, n);
          if (i < 0) return;
          if (ok) {
            setTranslation(i, answer ?? '', false, key);
            storeTranslation(i);
          } else {
            const fallback = rejected ? error : error || 'translation failed';
            setTranslation(i, failureText(fallback), true, key);
          }
        },
      },
    );
  }

  // A line that learns its library id late gets its translation stored then.
  function lineStoredForTranslation(i) {
    storeTranslation(i);
  }

  function openPanel(idx, kind, cmd, args, failure) {
    if (panelRequest !== null) pending.delete(panelRequest);
    state.linePanel = { idx, kind, result: null };
    const id = request(cmd, args, {
      kind: 'panel',
      deliver: ({ ok, text, error }) => {
        if (panelRequest !== id || !state.linePanel || state.linePanel.kind !== kind) return;
        state.linePanel.result = ok ? (text ?? '') : failureText(error || failure);
      },
    });
    panelRequest = id;
  }

  function translateLineInPanel(i) {
    const line = state.lines[i];
    if (!line) return;
    openPanel(
      i,
      'translate',
      'llm_translate',
      {
        from: page.sourceLang(),
        lang: state.panelLang,
        text: page.lineText(line).trim(),
        context: contextBefore(i, 4),
      },
      'translation failed',
    );
  }

  function explainLine(i) {
    const line = state.lines[i];
    if (!line) return;
    const t = state.translations[i];
    const usable = typeof t === 'string' && t !== '' && !failedTranslations.has(line.key);
    openPanel(
      i,
      'explain',
      'llm_explain',
      {
        text: page.lineText(line).trim(),
        context: contextBefore(i, 8),
        translation: usable ? t : null,
        lang: usable && state.translateLang ? state.translateLang : null,
      },
      'explanation failed',
    );
  }

  function closeLinePanel() {
    if (panelRequest !== null) pending.delete(panelRequest);
    panelRequest = null;
    state.linePanel = null;
  }

  function summarizeLive() {
    const text = page.liveTranscriptText();
    if (text === '') return;
    state.liveSummarizing = true;
    state.liveSummary = '';
    if (liveSummaryRequest !== null) pending.delete(liveSummaryRequest);
    const id = request(
      'llm_summarize',
      { text },
      {
        kind: 'live-summary',
        deliver: ({ ok, text: answer, error }) => {
          if (liveSummaryRequest !== id) return;
          liveSummaryRequest = null;
          state.liveSummarizing = false;
          if (!ok) {
            state.liveSummary = failureText(error || 'summarization failed');
            return;
          }
          state.liveSummary = answer ?? '';
          const summary = state.liveSummary;
          page.whenListenSessionKnown((session) =>
            page.call('library_set_summary', { session, summary }).catch(() => {}),
          );
        },
      },
    );
    liveSummaryRequest = id;
  }

  function summarizeJob(job) {
    if (!job || !job.text) return;
    const jobId = job.id;
    page.patchJob(jobId, { summarizing: true, summary: undefined });
    request(
      'llm_summarize',
      { text: job.text },
      {
        kind: 'job-summary',
        deliver: ({ ok, text: answer, error }) => {
          if (!ok) {
            page.patchJob(jobId, {
              summary: failureText(error || 'summarization failed'),
              summarizing: false,
            });
            return;
          }
          const summary = answer ?? '';
          page.patchJob(jobId, { summary, summarizing: false });
          const libId = page.jobById(jobId)?.libId;
          if (typeof libId === 'number') {
            page.call('library_set_summary', { session: libId, summary }).catch(() => {});
          }
        },
      },
    );
  }

  // A request of another part of the page (the Library view): `onAnswer({ok, text, error})`
  // receives its answer or its rejection; returns a function that drops the request.
  function assistantRequest(cmd, args, onAnswer) {
    const id = request(cmd, args, { kind: 'external', deliver: onAnswer });
    return () => pending.delete(id);
  }

  function answer(payload) {
    const id = payload?.id;
    const route = pending.get(id);
    if (!route) return;
    pending.delete(id);
    route.deliver({
      ok: payload.ok === true,
      text: typeof payload.text === 'string' ? payload.text : '',
      error: typeof payload.error === 'string' ? payload.error : '',
    });
  }

  function onStatus(p) {
    if (typeof p?.state !== 'string') return;
    state.llmState = p.state;
    if (p.state === 'error' && typeof p.message === 'string' && p.message) {
      page.reportFailure(`AI: ${p.message}`);
    }
  }

  // clearTranscript: answers for the cleared lines and the old summary go nowhere.
  function forgetTranscriptRequests() {
    for (const [id, route] of pending) {
      if (route.kind === 'line' || route.kind === 'panel' || route.kind === 'live-summary') {
        pending.delete(id);
      }
    }
    failedTranslations.clear();
    panelRequest = null;
    liveSummaryRequest = null;
    state.liveSummarizing = false;
  }

  async function saveTranslateLang() {
    await page.saveSettings();
    if (!state.translateLang) page.call('llm_unload').catch(() => {});
  }

  return {
    canTranslate,
    canAssist,
    contextBefore,
    translateFinishedLine,
    lineStoredForTranslation,
    translateLineInPanel,
    explainLine,
    closeLinePanel,
    summarizeLive,
    summarizeJob,
    assistantRequest,
    onLlmAnswer: answer,
    onLlmStatus: onStatus,
    forgetTranscriptRequests,
    saveTranslateLang,
    isFailedTranslation: (i) => {
      const line = state.lines[i];
      return Boolean(line) && failedTranslations.has(line.key);
    },
  };
}
