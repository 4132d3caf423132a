// The Library view's state and operations over a fake back end: refresh triggers and the search
// timer, opening and closing, title/tag commits, deletion, exports, copies, summaries tied to
// their session, and panels that show only their own answer.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { startedPage } from './harness.js';
import { defer, reject } from '../fake-backend.js';
import {
  COPIED_MS,
  SEARCH_DELAY_MS,
  createLibrary,
  defaultTitle,
  detailContext,
  docxParagraphs,
  emptyText,
  firstDrawn,
  kindChipText,
  rowFacts,
  sessionText,
  titlePlaceholder,
  wordsText,
} from '../../src/main/views/library.svelte.js';
import { formatDateTime, formatDuration } from '../../src/main/logic/format.js';

const AI = { ai_status: { engine: true, translate: true, assistant: true } };
const row = (fields = {}) => ({
  id: 1,
  kind: 'listen',
  title: null,
  source: null,
  createdAt: Date.UTC(2026, 2, 4, 9, 30),
  durationMs: null,
  words: null,
  hasSummary: false,
  translated: false,
  tags: null,
  snippet: null,
  lineId: null,
  ...fields,
});
const LINES = [
  { id: 11, at: 1, speaker: 0, text: 'Good morning', translation: null },
  { id: 12, at: 2, speaker: 5, text: ' the budget ', translation: 'el presupuesto' },
  { id: 13, at: null, speaker: null, text: 'done', translation: null },
];
const detail = (fields = {}) => ({ ...row(), summary: null, lines: LINES, ...fields });

describe('library texts', () => {
  const f = formatDateTime;
  const when = f(row().createdAt);
  it.each([
    [row({ title: '  Standup  ' }), 'Standup'],
    [row({ title: '   ', source: 'USB Microphone' }), `${when} · USB Microphone`],
    [row({ kind: 'dictation' }), `${when} · Dictation`],
    [row({ kind: 'file', source: 'call.wav' }), `${when} · call.wav`],
    [row({ kind: 'meeting' }), `${when} · meeting`],
  ])('default title of %o is %s', (s, title) => expect(defaultTitle(s, f)).toBe(title));

  it('the title placeholder names the kind itself, not its label', () => {
    expect(titlePlaceholder(row({ kind: 'dictation' }), f)).toBe(`${when} · dictation`);
    expect(titlePlaceholder(row({ source: 'Mic' }), f)).toBe(`${when} · Mic`);
    expect(kindChipText(row({ kind: 'file' }))).toBe('File');
  });

  it.each([
    [null, ''],
    [0, ''],
    [1, '1 words'],
    [250, '250 words'],
  ])('%s words read %j', (n, text) => expect(wordsText(n)).toBe(text));

  it.each([
    [{ durationMs: 400 }, { duration: '' }],
    [{ durationMs: 61400 }, { duration: '1m 1s' }],
    [{ words: 1, hasSummary: true }, { words: '1 words', summarized: true, translated: false }],
    [{ translated: true, tags: 'work' }, { translated: true, tags: 'work' }],
    [{ snippet: 'we [budget]ed for …' }, { snippet: 'we [budget]ed for …' }],
  ])('row facts of %o', (fields, expected) => {
    expect(rowFacts(row(fields), formatDuration)).toMatchObject(expected);
  });

  it.each([
    ['', 'Every listen session, dictation run, and transcribed file is saved here automatically.'],
    ['   ', 'Every listen session, dictation run, and transcribed file is saved here automatically.'],
    ['zzz', 'Nothing found. Sessions are searched word by word.'],
  ])('empty list with query %j', (q, text) => expect(emptyText(q)).toBe(text));

  it('session text, context and Word paragraphs', () => {
    const d = detail();
    expect(sessionText(d)).toBe('Speaker 1: Good morning\nSpeaker 6:  the budget \ndone');
    expect(sessionText(detail({ lines: [] }))).toBe('');
    expect(detailContext(d, 0)).toBe(null);
    expect(detailContext(d, 2)).toBe('Good morning\n the budget');
    const many = detail({ lines: ['a', 'b', 'c', 'd', 'e', 'f'].map((text, id) => ({ id, text })) });
    expect(detailContext(many, 5)).toBe('b\nc\nd\ne');
    expect(docxParagraphs(d)).toEqual([
      { label: 'Speaker 1', text: 'Good morning' },
      { label: 'Speaker 6', text: ' the budget ' },
      { label: null, text: 'done' },
    ]);
  });
});

describe('long sessions', () => {
  const many = (n) => Array.from({ length: n }, (_, i) => ({ id: i + 1, text: `${i}` }));
  it.each([
    [50, null, 50],
    [5000, null, 200],
    [5000, 150, 250],
    [5000, 3001, 3101],
    [3050, 3001, 3050],
    [5000, 424242, 200],
  ])('of %i lines with the hit on id %s draw %i lines first', (n, hit, first) => {
    expect(firstDrawn(many(n), hit)).toBe(first);
  });
});

describe('library view state', () => {
  let h, lib, stop;
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    stop?.();
    lib?.dispose();
    h?.release();
    stop = lib = h = undefined;
    vi.useRealTimers();
  });

  async function show(answers = {}, stored = {}) {
    h = await startedPage({ library_list: [row()], library_get: detail(), ...answers }, stored);
    lib = createLibrary(h.page);
    stop = lib.start();
    await h.settle();
    return lib;
  }
  const cmds = (...names) => h.fake.commands(...names);
  async function open(r = row()) {
    await lib.openDetail(r);
    await h.settle();
  }

  it('lists at once, searches 200 ms after the last keystroke, and lists for a blank query', async () => {
    await show({ library_search: (a) => [row({ id: 2, snippet: `[${a.query.trim()}]` })] });
    expect(cmds('library_list', 'library_search')).toEqual([['library_list', {}]]);
    expect(lib.rows.map((r) => r.id)).toEqual([1]);
    for (const q of ['b', 'bu', 'bud ']) {
      lib.setQuery(q);
      vi.advanceTimersByTime(SEARCH_DELAY_MS - 1);
    }
    expect(cmds('library_search')).toEqual([]);
    vi.advanceTimersByTime(1);
    await h.settle();
    expect(cmds('library_search')).toEqual([['library_search', { query: 'bud ' }]]);
    expect(lib.rows).toMatchObject([{ id: 2, snippet: '[bud]' }]);
    lib.setQuery('   ');
    vi.advanceTimersByTime(SEARCH_DELAY_MS);
    await h.settle();
    expect(cmds('library_list', 'library_search').at(-1)).toEqual(['library_list', {}]);
    expect(lib.rows.map((r) => r.id)).toEqual([1]);
  });

  it('refreshes when a session is recorded, in list and in detail mode, and on closing', async () => {
    await show();
    h.state.libraryStamp += 1;
    flushSync();
    expect(cmds('library_list').length).toBe(2);
    await open();
    h.state.libraryStamp += 1;
    flushSync();
    expect(cmds('library_list').length).toBe(3);
    await lib.closeDetail();
    expect(cmds('library_list').length).toBe(4);
    expect(lib.openSession).toBe(null);
    stop();
    h.state.libraryStamp += 1;
    flushSync();
    expect(cmds('library_list').length).toBe(4);
  });

  it('keeps the answer of the newest list request and the rows when one is refused', async () => {
    const first = defer();
    const second = defer();
    const answers = [first, second];
    await show({ library_list: () => answers.shift() ?? reject('database is locked') });
    lib.refreshList();
    second.resolve([row({ id: 9 })]);
    await h.settle();
    first.resolve([row({ id: 8 })]);
    await h.settle();
    expect(lib.rows.map((r) => r.id)).toEqual([9]);
    await lib.refreshList();
    expect(lib.note).toBe('database is locked');
    expect(lib.rows.map((r) => r.id)).toEqual([9]);
  });

  it.each([
    [row({ lineId: 12 }), detail({ title: 'Standup', tags: 'work' }), 12, 'Standup', 'work'],
    [row(), detail(), null, '', ''],
  ])('opening %o', async (r, d, hit, title, tags) => {
    await show({ library_get: d, library_list: reject('boom') });
    expect(lib.note).toBe('boom');
    await open(r);
    expect(cmds('library_get')).toEqual([['library_get', { session: 1 }]]);
    expect(lib.openSession.lines.length).toBe(3);
    expect([lib.hitLineId, lib.titleDraft, lib.tagsDraft, lib.note, lib.panel]).toEqual([hit, title, tags, '', null]);
  });

  it('a refused open shows the text and keeps the list', async () => {
    await show({ library_get: reject('Query returned no rows') });
    await open();
    expect(lib.openSession).toBe(null);
    expect(lib.note).toBe('Query returned no rows');
  });

  it('commits the title and the tags once per change; the open session keeps the drafts', async () => {
    await show({ library_list: [row({ title: 'New' })] });
    await open();
    lib.titleDraft = '  New ';
    lib.commitTitle();
    lib.commitTitle(); // Enter, then leaving the field: one request
    await h.settle();
    lib.commitTitle(); // taken: nothing more
    lib.tagsDraft = 'a, b';
    lib.commitTags();
    await h.settle();
    lib.tagsDraft = '';
    lib.commitTags();
    await h.settle();
    expect(cmds('library_rename', 'library_set_tags')).toEqual([
      ['library_rename', { session: 1, title: '  New ' }],
      ['library_set_tags', { session: 1, tags: 'a, b' }],
      ['library_set_tags', { session: 1, tags: '' }],
    ]);
    expect(lib.note).toBe('');
    expect(lib.titleDraft).toBe('  New ');
    expect(lib.openSession.title).toBe(null);
  });

  it.each([
    ['library_rename', 'titleDraft', 'commitTitle', 'title'],
    ['library_set_tags', 'tagsDraft', 'commitTags', 'tags'],
  ])('a refused %s is shown and sent again at the next commit', async (cmd, draft, commit, key) => {
    let refuse = true;
    await show({ [cmd]: () => (refuse ? reject('database is locked') : null) });
    await open();
    lib[draft] = 'Budget';
    await lib[commit]();
    await h.settle();
    expect(lib.note).toBe('database is locked');
    refuse = false;
    await lib[commit]();
    await h.settle();
    await lib[commit](); // now taken: not sent a third time
    expect(cmds(cmd)).toEqual([
      [cmd, { session: 1, [key]: 'Budget' }],
      [cmd, { session: 1, [key]: 'Budget' }],
    ]);
  });

  it.each([
    // [confirmed, the back end's refusal, commands sent, session open after, note]
    [true, null, [['library_delete', { session: 1 }], ['library_list', {}]], null, ''],
    [true, 'database is locked', [['library_delete', { session: 1 }]], 1, 'Could not delete: database is locked'],
    [false, null, [], 1, ''],
  ])('delete confirmed=%s, refused with %s', async (ok, refusal, sent, openAfter, note) => {
    await show({ 'shell:message_dialog': ok, library_delete: refusal === null ? null : reject(refusal) });
    await open();
    h.fake.clear();
    await lib.deleteOpenSession();
    await h.settle();
    expect(h.fake.ops('message_dialog')).toEqual([
      {
        title: 'Delete session',
        message: 'Delete this session from the Library? This cannot be undone.',
        kind: 'warning',
        okLabel: 'OK',
        cancelLabel: 'Cancel',
      },
    ]);
    expect(cmds()).toEqual(sent);
    expect(lib.openSession?.id ?? null).toBe(openAfter);
    expect(lib.note).toBe(note);
  });

  it.each([
    {
      name: 'titled session',
      title: ' Budget ',
      d: detail(),
      txt: ['Budget.txt', 'Speaker 1: Good morning\nSpeaker 6:  the budget \ndone'],
      docx: ['Budget.docx', 'Budget', docxParagraphs(detail())],
    },
    {
      name: 'blank title, no lines',
      title: '   ',
      d: detail({ title: '   ', lines: [] }),
      txt: ['session.txt', ''],
      docx: ['session.docx', null, []],
    },
  ])('exports: $name', async ({ title, d, txt, docx }) => {
    await show({ library_get: d, 'shell:save_dialog': (a) => `/home/u/${a.defaultPath}` });
    await open();
    lib.titleDraft = title;
    await lib.exportText();
    await lib.exportDocx();
    expect(h.fake.ops('save_dialog')).toEqual([
      { title: '', defaultPath: txt[0], filters: [{ name: 'TXT', extensions: ['txt'] }] },
      { title: '', defaultPath: docx[0], filters: [{ name: 'Word document', extensions: ['docx'] }] },
    ]);
    expect(cmds('save_text_file', 'save_docx')).toEqual([
      ['save_text_file', { path: `/home/u/${txt[0]}`, contents: txt[1] }],
      ['save_docx', { path: `/home/u/${docx[0]}`, title: docx[1], paragraphs: docx[2] }],
    ]);
    expect(h.state.notice).toBe(null);
  });

  it.each([
    ['a cancelled dialog writes nothing', { 'shell:save_dialog': null }, 0, null],
    ['a refused file is reported', { save_text_file: reject('Permission denied (os error 13)') }, 1, 'Permission denied (os error 13)'],
    ['a failed dialog is reported', { 'shell:save_dialog': reject('no portal') }, 0, 'no portal'],
  ])('%s', async (_, answers, writes, toast) => {
    await show({ 'shell:save_dialog': '/tmp/x.txt', ...answers });
    await open();
    await lib.exportText();
    expect(cmds('save_text_file').length).toBe(writes);
    expect(h.state.notice).toBe(toast);
  });

  it('copies the session and single lines, the marks clearing after 1.2 s', async () => {
    await show();
    await open();
    await lib.copySession();
    expect(lib.note).toBe('Copied.');
    await lib.copyLine(LINES[1]);
    expect(lib.copiedLineId).toBe(12);
    vi.advanceTimersByTime(COPIED_MS - 1);
    await lib.copyLine(LINES[0]);
    expect([lib.note, lib.copiedLineId]).toEqual(['Copied.', 11]);
    vi.advanceTimersByTime(1);
    expect(lib.note).toBe('');
    vi.advanceTimersByTime(COPIED_MS - 2);
    expect(lib.copiedLineId).toBe(11);
    vi.advanceTimersByTime(1);
    expect(lib.copiedLineId).toBe(null);
    expect(h.fake.ops('clipboard_write')).toEqual([
      { text: sessionText(detail()) },
      { text: 'the budget' },
      { text: 'Good morning' },
    ]);
  });

  it('a failed clipboard write says so and marks nothing as copied', async () => {
    await show({ 'shell:clipboard_write': reject('no clipboard owner') });
    await open();
    await lib.copyLine(LINES[1]);
    expect([lib.copiedLineId, lib.note]).toEqual([null, 'Could not copy: no clipboard owner']);
    await lib.copySession();
    expect(lib.note).toBe('Could not copy: no clipboard owner');
  });

  const summaryId = () => cmds('llm_summarize').at(-1)[1].id;
  it.each([
    { name: 'ok', answer: { ok: true, text: 'Short.', error: null }, shown: 'Short.', stored: ['Short.'] },
    { name: 'empty', answer: { ok: true, text: '', error: null }, shown: '', stored: [''] },
    { name: 'failed', answer: { ok: false, text: null, error: 'context full' }, shown: '⚠ context full', stored: [] },
    { name: 'failed bare', answer: { ok: false, text: null, error: null }, shown: '⚠ summarization failed', stored: [] },
  ])('summary answer $name', async ({ answer, shown, stored }) => {
    await show({ ...AI, library_get: detail({ summary: 'old' }) });
    await open();
    lib.summarize();
    expect([lib.summaryPending, lib.summaryFor]).toEqual([true, 1]);
    expect(cmds('llm_summarize')[0][1].text).toBe(sessionText(detail()));
    h.send('llm:summary', { id: summaryId(), ...answer });
    await h.settle();
    expect(lib.summaryPending).toBe(false);
    expect(lib.openSession.summary).toBe(shown);
    expect(cmds('library_set_summary')).toEqual(stored.map((summary) => ['library_set_summary', { session: 1, summary }]));
  });

  it('a summary is stored for the session it was asked for, not the one open when it comes', async () => {
    await show({ ...AI, library_get: (a) => detail({ id: a.session, summary: a.session === 2 ? 'two' : null }) });
    await open(row({ id: 1 }));
    lib.summarize();
    const id = summaryId();
    await lib.closeDetail();
    await open(row({ id: 2 }));
    expect(lib.summaryPending).toBe(true);
    h.send('llm:summary', { id, ok: true, text: 'About one.', error: null });
    await h.settle();
    expect(lib.openSession.summary).toBe('two');
    expect(cmds('library_set_summary')).toEqual([['library_set_summary', { session: 1, summary: 'About one.' }]]);
  });

  it('a refused summary goes to the note; one answered after the view was left goes nowhere', async () => {
    await show({ ...AI, llm_summarize: reject('assistant model not downloaded') });
    await open();
    lib.summarize();
    await h.settle();
    expect([lib.note, lib.summaryPending]).toEqual(['assistant model not downloaded', false]);
    h.fake.answers.llm_summarize = null;
    lib.summarize();
    const id = summaryId();
    stop();
    lib.dispose();
    h.send('llm:summary', { id, ok: true, text: 'late', error: null });
    await h.settle();
    expect(lib.openSession.summary).toBe(null);
    expect(cmds('library_set_summary')).toEqual([]);
  });

  const lastId = (cmd) => cmds(cmd).at(-1)[1].id;
  it('a panel shows only its own answer: a second panel reads "Thinking…" until its answer', async () => {
    await show(AI, { lang: 'en-US' });
    await open();
    lib.translateLine(LINES[0]);
    const first = lastId('llm_translate');
    lib.translateLine(LINES[1]);
    const second = lastId('llm_translate');
    expect(cmds('llm_translate').map(([, a]) => a)).toEqual([
      { id: first, from: 'en-US', lang: 'es', text: 'Good morning', context: null },
      { id: second, from: 'en-US', lang: 'es', text: 'the budget', context: 'Good morning' },
    ]);
    h.send('llm:translated', { id: first, ok: true, text: 'Buenos días', error: null });
    expect(lib.panel).toEqual({ lineId: 12, kind: 'translate', result: null });
    h.send('llm:translated', { id: second, ok: true, text: 'el presupuesto', error: null });
    expect(lib.panel.result).toBe('el presupuesto');
    // Closing the translation and explaining the same line: the translation's answer is ignored.
    lib.translateLine(LINES[1]);
    const late = lastId('llm_translate');
    lib.closePanel();
    lib.explainLine(LINES[1]);
    expect(cmds('llm_explain').at(-1)[1]).toEqual({
      id: lastId('llm_explain'),
      text: 'the budget',
      context: 'Good morning',
      translation: 'el presupuesto',
      lang: null,
    });
    h.send('llm:translated', { id: late, ok: true, text: 'wrong', error: null });
    expect(lib.panel).toEqual({ lineId: 12, kind: 'explain', result: null });
    h.send('llm:explained', { id: lastId('llm_explain'), ok: false, text: null, error: null });
    expect(lib.panel.result).toBe('⚠ explanation failed');
  });

  it('another language asks again at once; failures and refusals read as warnings', async () => {
    await show({ ...AI, llm_explain: reject('no assistant') });
    await open();
    lib.translateLine(LINES[2]);
    h.send('llm:translated', { id: lastId('llm_translate'), ok: true, text: 'fait', error: null });
    lib.setPanelLang('de', LINES[2]);
    expect(lib.panel).toEqual({ lineId: 13, kind: 'translate', result: null });
    expect(cmds('llm_translate').at(-1)[1]).toMatchObject({ from: null, lang: 'de', text: 'done' });
    h.send('llm:translated', { id: lastId('llm_translate'), ok: false, text: null, error: 'timeout' });
    expect(lib.panel.result).toBe('⚠ timeout');
    lib.explainLine(LINES[0]);
    await h.settle();
    expect(lib.panel).toEqual({ lineId: 11, kind: 'explain', result: '⚠ no assistant' });
    // Opening another session closes the panel.
    await open();
    expect(lib.panel).toBe(null);
  });
});
