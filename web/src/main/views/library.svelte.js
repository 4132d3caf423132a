// The Library view's own state and operations: the search and its timer, the list, the open
// session with its title and tag drafts, the exports, the summary of a session and the
// translate/explain panel of one line. Built when the view is shown and disposed when it is left:
// nothing here outlives one showing, and answers that arrive after it are handled by nobody.
//
// Assistant requests go through the page's request table (`assistantRequest`): each answer comes
// back to the request that asked for it, so a panel shows its own answer or "Thinking…", never an
// answer meant for a panel opened before it.
import { failureText } from '../logic/assistant.js';
import { saveWith } from '../logic/files.js';

export const SEARCH_DELAY_MS = 200;
export const COPIED_MS = 1200;

export const kindLabels = Object.freeze({ listen: 'Listen', dictation: 'Dictation', file: 'File' });

const isText = (v) => typeof v === 'string' && v !== '';
const hasSpeaker = (line) => typeof line?.speaker === 'number';
export const speakerText = (speaker) => `Speaker ${speaker + 1}`;

// The kind chip's text: the session's source, or its kind's label, or the kind itself.
export const kindChipText = (s) => (isText(s.source) ? s.source : (kindLabels[s.kind] ?? s.kind));

export function defaultTitle(s, formatDateTime) {
  const title = typeof s.title === 'string' ? s.title.trim() : '';
  if (title !== '') return title;
  return `${formatDateTime(s.createdAt)} · ${kindChipText(s)}`;
}

// In the open session (title placeholder, facts chip) the kind itself stands in for a missing
// source, not its label.
export const sourceOrKind = (s) => (isText(s.source) ? s.source : s.kind);
export const titlePlaceholder = (s, formatDateTime) => `${formatDateTime(s.createdAt)} · ${sourceOrKind(s)}`;

// "{n} words", also for 1 (the count is shown as it is); nothing for null or 0.
export const wordsText = (words) => (typeof words === 'number' && words !== 0 ? `${words} words` : '');

// The second line of a row: its pieces in order, the empty ones left out.
export function rowFacts(row, formatDuration) {
  return {
    duration: formatDuration(row.durationMs),
    words: wordsText(row.words),
    summarized: row.hasSummary === true,
    translated: row.translated === true,
    tags: isText(row.tags) ? row.tags : '',
    snippet: isText(row.snippet) ? row.snippet : '',
  };
}

export const emptyText = (query) =>
  query.trim() !== ''
    ? 'Nothing found. Sessions are searched word by word.'
    : 'Every listen session, dictation run, and transcribed file is saved here automatically.';

// The whole session as one text: lines as stored, speaker-named, one a line.
export const sessionText = (detail) =>
  (detail?.lines ?? [])
    .map((l) => (hasSpeaker(l) ? `${speakerText(l.speaker)}: ${l.text}` : l.text))
    .join('\n');

// The texts of the (up to) 4 lines before line `index`, or null when that is empty.
export function detailContext(detail, index) {
  const text = (detail?.lines ?? [])
    .slice(Math.max(0, index - 4), Math.max(0, index))
    .map((l) => l.text)
    .join('\n')
    .trim();
  return text === '' ? null : text;
}

export const docxParagraphs = (detail) =>
  (detail?.lines ?? []).map((l) => ({ label: hasSpeaker(l) ? speakerText(l.speaker) : null, text: l.text }));

// The name the save dialogs offer, without its extension.
export const exportBaseName = (titleDraft) => titleDraft.trim() || 'session';

// A long session is drawn in steps: the first lines (at least down to the hit line) at once, then
// FILL_STEP more per frame, so opening it does not wait for thousands of rows.
export const FIRST_LINES = 200;
export const FILL_STEP = 400;
export function firstDrawn(lines, hitLineId) {
  const hit = hitLineId === null ? -1 : lines.findIndex((l) => l.id === hitLineId);
  return Math.min(lines.length, Math.max(FIRST_LINES, hit + 1 + FIRST_LINES / 2));
}

export function createLibrary(page) {
  const { state } = page;

  let query = $state('');
  let rows = $state.raw([]);
  let openSession = $state.raw(null);
  let hitLineId = $state(null);
  let titleDraft = $state('');
  let tagsDraft = $state('');
  let summaryPending = $state(false);
  let summaryFor = $state(null);
  let note = $state('');
  let copiedLineId = $state(null);
  let panel = $state.raw(null);
  let panelLang = $state('es');
  let lastOpenedId = null; // the list puts the focus back on this session's row

  let searchTimer = null;
  let noteTimer = null;
  let copiedTimer = null;
  let listRequest = 0; // number of the newest list request: only its answer is shown
  let openRequest = 0;
  let dropPanelRequest = null;
  let dropSummaryRequest = null;
  // The texts the back end has taken for the open session: a commit without a change sends
  // nothing, and a refused one is sent again at the next commit.
  let sentTitle = '';
  let sentTags = '';
  let disposed = false;

  function setNote(text) {
    if (noteTimer !== null) clearTimeout(noteTimer);
    noteTimer = null;
    note = text;
  }

  function refreshList() {
    const n = ++listRequest;
    const request =
      query.trim() === '' ? page.call('library_list') : page.call('library_search', { query });
    return request.then(
      (answer) => {
        if (disposed || n !== listRequest) return;
        rows = Array.isArray(answer) ? answer : [];
      },
      (e) => {
        if (disposed || n !== listRequest) return;
        setNote(page.errorText(e));
      },
    );
  }

  function setQuery(text) {
    query = text;
    if (searchTimer !== null) clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      searchTimer = null;
      refreshList();
    }, SEARCH_DELAY_MS);
  }

  function closePanel() {
    dropPanelRequest?.();
    dropPanelRequest = null;
    panel = null;
  }

  async function openDetail(row) {
    const n = ++openRequest;
    let detail;
    try {
      detail = await page.call('library_get', { session: row.id });
    } catch (e) {
      if (!disposed && n === openRequest) setNote(page.errorText(e));
      return;
    }
    if (disposed || n !== openRequest || !detail || typeof detail !== 'object') return;
    openSession = { ...detail, lines: Array.isArray(detail.lines) ? detail.lines : [] };
    lastOpenedId = row.id;
    hitLineId = typeof row.lineId === 'number' ? row.lineId : null;
    titleDraft = sentTitle = isText(detail.title) ? detail.title : '';
    tagsDraft = sentTags = isText(detail.tags) ? detail.tags : '';
    closePanel();
    setNote('');
  }

  function closeDetail() {
    openRequest += 1; // a "library_get" still on its way opens nothing now
    openSession = null;
    return refreshList();
  }

  // Sends a changed field once (Enter, then leaving the field, commit the same text); resolves
  // with true when the back end took it, else the note says why.
  const inFlight = { library_rename: null, library_set_tags: null };
  async function commitField(cmd, key, value) {
    const session = openSession.id;
    if (inFlight[cmd]?.session === session && inFlight[cmd].value === value) return false;
    const mine = (inFlight[cmd] = { session, value });
    try {
      await page.call(cmd, { session, [key]: value });
      return !disposed && openSession?.id === session;
    } catch (e) {
      if (!disposed && openSession?.id === session) setNote(page.errorText(e));
      return false;
    } finally {
      if (inFlight[cmd] === mine) inFlight[cmd] = null;
    }
  }

  async function commitTitle() {
    if (!openSession || titleDraft === sentTitle) return;
    const title = titleDraft;
    if (await commitField('library_rename', 'title', title)) sentTitle = title;
  }

  async function commitTags() {
    if (!openSession || tagsDraft === sentTags) return;
    const tags = tagsDraft;
    if (await commitField('library_set_tags', 'tags', tags)) sentTags = tags;
  }

  async function deleteOpenSession() {
    const session = openSession;
    if (!session) return;
    const ok = await page.confirmDialog('Delete this session from the Library? This cannot be undone.', {
      title: 'Delete session',
      kind: 'warning',
    });
    if (!ok || disposed) return;
    try {
      await page.call('library_delete', { session: session.id });
    } catch (e) {
      // The session is still stored: it stays open, with the reason.
      if (!disposed && openSession?.id === session.id) setNote(`Could not delete: ${page.errorText(e)}`);
      return;
    }
    if (disposed) return;
    if (lastOpenedId === session.id) lastOpenedId = null;
    if (openSession?.id === session.id) await closeDetail();
  }

  function exportText() {
    if (!openSession) return Promise.resolve();
    const contents = sessionText(openSession);
    return saveWith(
      page,
      { defaultPath: `${exportBaseName(titleDraft)}.txt`, filters: [{ name: 'TXT', extensions: ['txt'] }] },
      'save_text_file',
      { contents },
    );
  }

  function exportDocx() {
    if (!openSession) return Promise.resolve();
    const title = titleDraft.trim() || null;
    const paragraphs = docxParagraphs(openSession);
    return saveWith(
      page,
      {
        defaultPath: `${exportBaseName(titleDraft)}.docx`,
        filters: [{ name: 'Word document', extensions: ['docx'] }],
      },
      'save_docx',
      { title, paragraphs },
    );
  }

  const copyFailed = (e) => {
    if (!disposed) setNote(`Could not copy: ${page.errorText(e)}`);
  };

  async function copySession() {
    if (!openSession) return;
    try {
      await page.shell.clipboardWrite(sessionText(openSession));
    } catch (e) {
      copyFailed(e);
      return;
    }
    if (disposed) return;
    setNote('Copied.');
    noteTimer = setTimeout(() => {
      noteTimer = null;
      if (note === 'Copied.') note = '';
    }, COPIED_MS);
  }

  async function copyLine(line) {
    try {
      await page.shell.clipboardWrite(String(line.text ?? '').trim());
    } catch (e) {
      copyFailed(e);
      return;
    }
    if (disposed) return;
    copiedLineId = line.id;
    if (copiedTimer !== null) clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => {
      copiedTimer = null;
      copiedLineId = null;
    }, COPIED_MS);
  }

  function summarize() {
    if (!openSession || summaryPending) return;
    const session = openSession.id;
    summaryPending = true;
    summaryFor = session;
    dropSummaryRequest = page.assistantRequest(
      'llm_summarize',
      { text: sessionText(openSession) },
      ({ ok, text, error, rejected }) => {
        dropSummaryRequest = null;
        summaryPending = false;
        if (rejected) {
          setNote(error);
          return;
        }
        const result = ok ? (text ?? '') : failureText(error || 'summarization failed');
        if (openSession?.id === session) openSession = { ...openSession, summary: result };
        if (ok) page.call('library_set_summary', { session, summary: result }).catch(() => {});
      },
    );
  }

  // Opens the panel of `kind` on `line` and sends its request; only this request's answer fills
  // the panel, and only while the panel is still this one.
  function openPanel(line, kind, cmd, args, fallback) {
    closePanel();
    const mine = { lineId: line.id, kind, result: null };
    panel = mine;
    dropPanelRequest = page.assistantRequest(cmd, args, ({ ok, text, error, rejected }) => {
      if (panel !== mine) return;
      dropPanelRequest = null;
      const result = ok ? (text ?? '') : failureText(rejected ? error : error || fallback);
      panel = { ...mine, result };
    });
  }

  function lineIndex(line) {
    return openSession ? openSession.lines.findIndex((l) => l.id === line.id) : -1;
  }

  function translateLine(line) {
    if (!openSession) return;
    openPanel(
      line,
      'translate',
      'llm_translate',
      {
        from: page.sourceLang(),
        lang: panelLang,
        text: String(line.text ?? '').trim(),
        context: detailContext(openSession, lineIndex(line)),
      },
      'translation failed',
    );
  }

  function explainLine(line) {
    if (!openSession) return;
    openPanel(
      line,
      'explain',
      'llm_explain',
      {
        text: String(line.text ?? '').trim(),
        context: detailContext(openSession, lineIndex(line)),
        translation: typeof line.translation === 'string' ? line.translation : null,
        lang: null,
      },
      'explanation failed',
    );
  }

  function setPanelLang(code, line) {
    panelLang = code;
    translateLine(line);
  }

  let lastStamp = state.libraryStamp;
  // Shows the list and refreshes it whenever the recording logic closes a session; returns the
  // function that ends the watch.
  function start() {
    refreshList();
    return $effect.root(() => {
      $effect(() => {
        const stamp = state.libraryStamp;
        if (stamp !== lastStamp) {
          lastStamp = stamp;
          refreshList();
        }
      });
    });
  }

  function dispose() {
    disposed = true;
    for (const t of [searchTimer, noteTimer, copiedTimer]) if (t !== null) clearTimeout(t);
    searchTimer = noteTimer = copiedTimer = null;
    dropPanelRequest?.();
    dropSummaryRequest?.();
  }

  return {
    get query() {
      return query;
    },
    get rows() {
      return rows;
    },
    get openSession() {
      return openSession;
    },
    get hitLineId() {
      return hitLineId;
    },
    get titleDraft() {
      return titleDraft;
    },
    set titleDraft(v) {
      titleDraft = v;
    },
    get tagsDraft() {
      return tagsDraft;
    },
    set tagsDraft(v) {
      tagsDraft = v;
    },
    get summaryPending() {
      return summaryPending;
    },
    get summaryFor() {
      return summaryFor;
    },
    get note() {
      return note;
    },
    get copiedLineId() {
      return copiedLineId;
    },
    get panel() {
      return panel;
    },
    get panelLang() {
      return panelLang;
    },
    get lastOpenedId() {
      return lastOpenedId;
    },
    start,
    dispose,
    setQuery,
    refreshList,
    openDetail,
    closeDetail,
    commitTitle,
    commitTags,
    deleteOpenSession,
    exportText,
    exportDocx,
    copySession,
    copyLine,
    summarize,
    translateLine,
    explainLine,
    closePanel,
    setPanelLang,
  };
}
