// The Library view in headless Chromium against a fake back end: library answers in, visible
// texts, colours, enabled controls and the commands sent out; a keyboard walk; screenshots of the
// list, a search and an open session at both window sizes.
import { describe, expect, it } from 'vitest';
import path from 'node:path';
import { calls, dispatch, pagesInChromium, shotDir, SIZES, tabWalk } from './harness.js';

const openPage = pagesInChromium();

const AI_ON = { engine: true, translate: true, assistant: true, translateModel: true, assistantModel: true };
const AI_OFF = { engine: false, translate: false, assistant: false };
const at = (h, m, s = 0) => Date.UTC(2026, 11, 16, h, m, s);

const PLANNING = {
  id: 3,
  kind: 'listen',
  title: 'Weekly planning',
  source: 'USB Microphone',
  createdAt: at(14, 5),
  durationMs: 61400,
  words: 1,
  hasSummary: true,
  translated: true,
  tags: 'work, q1',
  snippet: 'Good morning everyone. Let us start with the budget.',
  lineId: null,
};
const DICTATION = {
  id: 2,
  kind: 'dictation',
  title: '   ',
  source: null,
  createdAt: at(9, 0),
  durationMs: 400,
  words: 0,
  hasSummary: false,
  translated: false,
  tags: null,
  snippet: 'Dear Ana, thanks for the notes.',
  lineId: null,
};
const INTERVIEW = {
  id: 1,
  kind: 'file',
  title: null,
  source: 'interview.wav',
  createdAt: at(8, 30),
  durationMs: 3723000,
  words: 812,
  hasSummary: false,
  translated: false,
  tags: null,
  snippet: null,
  lineId: null,
};
const ROWS = [PLANNING, DICTATION, INTERVIEW];
const HIT = { ...PLANNING, snippet: '…let us start with the [budget]. It is…', lineId: 32 };
const PLANNING_DETAIL = {
  ...PLANNING,
  snippet: null,
  summary: 'Budget first;\nthen hiring.',
  lines: [
    { id: 31, at: at(14, 5, 3), speaker: 0, text: 'Good morning everyone.', translation: null },
    { id: 32, at: at(14, 5, 9), speaker: 5, text: 'Let us start with the budget.\nIt is tight.', translation: 'Empecemos con el presupuesto.' },
    { id: 33, at: null, speaker: null, text: 'Agreed.', translation: null },
  ],
};
const INTERVIEW_DETAIL = { ...INTERVIEW, summary: null, lines: [{ id: 40, at: null, speaker: null, text: 'So tell me.', translation: null }] };

// The main page on the Library view, after start-up settled.
async function openLibrary({ width = 1100, height = 720, invoke = {}, reject = {}, shell = {}, clock = false } = {}) {
  const answers = {
    message_dialog: true,
    ...shell,
    invoke: {
      get_status: { state: 'ready' },
      list_models: [{ quant: 'q8_0', installed: true, active: true, size: 938e6 }],
      list_devices: [],
      get_settings: { onboarded: true },
      ai_status: AI_ON,
      ai_models: [],
      check_updates: null,
      library_list: ROWS,
      library_get: PLANNING_DETAIL,
      ...invoke,
    },
    reject,
  };
  const opened = await openPage('', { width, height, answers, clock });
  await expect.poll(() => opened.tab.locator('h1').textContent()).toBe('Murmurline');
  await expect.poll(async () => (await calls(opened.tab)).some((c) => c.cmd === 'ai_status')).toBe(true);
  await opened.tab.locator('nav .item', { hasText: 'Library' }).click();
  await expect.poll(async () => (await sent(opened.tab, 'library_list')).length).toBe(1);
  return opened;
}

const sent = async (tab, cmd) =>
  (await calls(tab)).filter((c) => c.kind === 'invoke' && c.cmd === cmd).map((c) => c.args);
const ops = async (tab, op) => (await calls(tab)).filter((c) => c.op === op).map((c) => c.args);
const setAnswer = (tab, cmd, value) => tab.evaluate(([c, v]) => (window.__answers.invoke[c] = v), [cmd, value]);
const shotBoth = async (tab, name) => {
  for (const [w, h] of SIZES) {
    await tab.setViewportSize({ width: w, height: h });
    await tab.screenshot({ path: path.join(shotDir, `main-library-${name}-${w}x${h}.png`) });
  }
  await tab.setViewportSize({ width: SIZES[0][0], height: SIZES[0][1] });
};
const texts = (tab, sel) => tab.locator(sel).allTextContents();
const button = (tab, name) => tab.getByRole('button', { name, exact: true });
const colour = (loc) => loc.evaluate((e) => getComputedStyle(e).color);
const opacity = (loc) => loc.evaluate((e) => getComputedStyle(e).opacity);
const dateTime = (tab, ms) =>
  tab.evaluate(
    (t) => new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }).format(new Date(t)),
    ms,
  );
const clockText = (tab, ms) =>
  tab.evaluate((t) => new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' }).format(new Date(t)), ms);
const focused = (tab) =>
  tab.evaluate(() => {
    const e = document.activeElement;
    return e.getAttribute('aria-label') || e.title || e.textContent.trim();
  });
const rows = (tab) => tab.locator('.library button.row');
const lineBlock = (tab, i) => tab.locator('.library .block').nth(i);
async function openRow(tab, i) {
  await rows(tab).nth(i).click();
  await expect.poll(() => tab.locator('.library .block').count()).toBeGreaterThan(0);
}

describe('Library view', () => {
  it.each([
    ['empty', [], '', 'Every listen session, dictation run, and transcribed file is saved here automatically.'],
    ['empty-search', [], 'nothing like this', 'Nothing found. Sessions are searched word by word.'],
    ['blank-search', [], '    ', 'Every listen session, dictation run, and transcribed file is saved here automatically.'],
  ])('%s: the empty text', async (name, answer, query, expected) => {
    const { tab, context, problems } = await openLibrary({ invoke: { library_list: answer, library_search: answer } });
    await tab.getByPlaceholder('Search everything you have transcribed…').fill(query);
    await expect.poll(() => texts(tab, '.library .empty')).toEqual([expected]);
    // A blank query lists; any other searches with the text as typed.
    const cmd = query.trim() === '' ? 'library_list' : 'library_search';
    await expect.poll(async () => (await sent(tab, cmd)).length).toBe(query.trim() === '' && query !== '' ? 2 : 1);
    if (cmd === 'library_search') expect(await sent(tab, 'library_search')).toEqual([{ query }]);
    expect(await texts(tab, '.library .foot')).toEqual(['Sessions live on this PC only. Nothing syncs.']);
    if (name === 'empty') await shotBoth(tab, 'empty');
    expect(problems).toEqual([]);
    await context.close();
  });

  it('rows: titles, dates, durations, "1 words", marks, tags, snippets and kind colours', async () => {
    const { tab, context, problems } = await openLibrary();
    await expect.poll(() => rows(tab).count()).toBe(3);
    const when = await Promise.all(ROWS.map((r) => dateTime(tab, r.createdAt)));
    expect(await texts(tab, '.library .row .title')).toEqual([
      'Weekly planning',
      `${when[1]} · Dictation`,
      `${when[2]} · interview.wav`,
    ]);
    expect(await texts(tab, '.library .row .date')).toEqual(when);
    const facts = await rows(tab).evaluateAll((list) =>
      list.map((r) => [...r.querySelector('.facts').children].map((c) => `${c.tagName === 'EM' ? '/' : ''}${c.textContent}`)),
    );
    expect(facts).toEqual([
      ['USB Microphone', '1m 1s', '1 words', 'summarized', 'translated', '/work, q1'],
      ['Dictation'],
      ['interview.wav', '1h 2m', '812 words'],
    ]);
    expect(await texts(tab, '.library .row .snippet')).toEqual([PLANNING.snippet, DICTATION.snippet]);
    const chips = rows(tab).locator('.kind');
    expect([await colour(chips.nth(0)), await colour(chips.nth(1)), await colour(chips.nth(2))]).toEqual([
      'rgb(85, 181, 134)',
      'rgb(217, 169, 74)',
      'rgb(76, 155, 232)',
    ]);
    await rows(tab).nth(1).hover();
    expect(await rows(tab).nth(1).evaluate((e) => getComputedStyle(e).borderColor)).toBe('rgb(61, 139, 100)');
    await shotBoth(tab, 'list');
    expect(problems).toEqual([]);
    await context.close();
  });

  it('searches 200 ms after the last keystroke and shows the hit marks as text', async () => {
    const { tab, context, problems } = await openLibrary({ invoke: { library_search: [HIT] }, clock: true });
    await tab.clock.pauseAt(Date.now() + 1000);
    await tab.getByPlaceholder('Search everything you have transcribed…').pressSequentially('budg');
    await tab.clock.runFor(199);
    expect(await sent(tab, 'library_search')).toEqual([]);
    await tab.clock.runFor(1);
    await expect.poll(() => sent(tab, 'library_search')).toEqual([{ query: 'budg' }]);
    await expect.poll(() => texts(tab, '.library .row .snippet')).toEqual(['…let us start with the [budget]. It is…']);
    expect(await tab.locator('.library .row .snippet *').count()).toBe(0);
    await shotBoth(tab, 'search');
    expect(problems).toEqual([]);
    await context.close();
  });

  it('an open hit: meta, summary, lines, the hit line, Speaker 6, actions on hover, edits, exports, delete', async () => {
    const { tab, context, problems } = await openLibrary({
      invoke: { library_search: [HIT] },
      reject: { save_docx: 'Permission denied: /home/ana/Budget review.docx' },
      shell: { save_dialog: '/home/ana/Budget review.txt' },
    });
    await tab.getByPlaceholder('Search everything you have transcribed…').fill('budg');
    await expect.poll(() => texts(tab, '.library .row .snippet')).toEqual([HIT.snippet]);
    await openRow(tab, 0);
    expect(await sent(tab, 'library_get')).toEqual([{ session: 3 }]);
    expect(await focused(tab)).toBe('← Library');
    const title = tab.getByLabel('Session title');
    expect(await title.inputValue()).toBe('Weekly planning');
    expect(await title.getAttribute('placeholder')).toBe(`${await dateTime(tab, PLANNING.createdAt)} · USB Microphone`);
    expect(await title.getAttribute('title')).toBe('Session title. Click to edit');
    expect(await texts(tab, '.library .meta > span')).toEqual(['USB Microphone', await dateTime(tab, PLANNING.createdAt), '1m 1s', '1 words']);
    const tags = tab.getByLabel('Tags');
    expect([await tags.inputValue(), await tags.getAttribute('placeholder'), await tags.getAttribute('title')]).toEqual([
      'work, q1',
      'Add tags…',
      'Your own labels for finding this session again',
    ]);
    expect(await texts(tab, '.library .summary h3')).toEqual(['Summary']);
    expect(await texts(tab, '.library .summary p')).toEqual(['Budget first;\nthen hiring.']);
    expect(await texts(tab, '.library .line .time')).toEqual([
      await clockText(tab, PLANNING_DETAIL.lines[0].at),
      await clockText(tab, PLANNING_DETAIL.lines[1].at),
    ]);
    expect(await texts(tab, '.library .line .text')).toEqual([
      'Speaker 1Good morning everyone.',
      'Speaker 6Let us start with the budget.\nIt is tight.',
      'Agreed.',
    ]);
    const chips = tab.locator('.library .line .spk');
    expect([await colour(chips.nth(0)), await colour(chips.nth(1))]).toEqual(['rgb(76, 155, 232)', 'rgb(85, 181, 134)']);
    expect(await tab.locator('.library .line.hit .text').textContent()).toContain('Let us start with the budget.');
    expect(await tab.locator('.library .line.hit').evaluate((e) => getComputedStyle(e).backgroundColor)).not.toBe('rgba(0, 0, 0, 0)');
    expect(await texts(tab, '.library .translation')).toEqual(['Empecemos con el presupuesto.']);
    expect(await button(tab, 'Summarize').getAttribute('title')).toBe('Summarize with the local AI model');

    // Line actions: hidden until hovered.
    const actions = lineBlock(tab, 0).locator('.actions');
    expect(await opacity(actions)).toBe('0');
    await lineBlock(tab, 0).locator('.line').hover();
    expect(await opacity(actions)).toBe('1');
    expect(await actions.locator('button').evaluateAll((b) => b.map((x) => [x.textContent.trim(), x.title]))).toEqual([
      ['Copy', 'Copy this line'],
      ['Translate', 'Translate this line to another language'],
      ['Explain', 'Explain this line in context'],
    ]);
    await actions.getByRole('button', { name: 'Copy' }).click();
    expect(await actions.locator('button').first().textContent()).toBe('Copied');
    expect((await ops(tab, 'clipboard_write')).at(-1)).toEqual({ text: 'Good morning everyone.' });

    // Title by Enter (once), tags on leaving the field.
    await title.fill('Budget review');
    await title.press('Enter');
    await title.press('Tab');
    await tags.fill('work, budget');
    await tags.press('Tab');
    await expect.poll(() => sent(tab, 'library_set_tags')).toEqual([{ session: 3, tags: 'work, budget' }]);
    expect(await sent(tab, 'library_rename')).toEqual([{ session: 3, title: 'Budget review' }]);

    // Copy all, exports (a refused DOCX shows why in the toast).
    await button(tab, 'Copy').first().click();
    await expect.poll(() => texts(tab, '.library .note')).toEqual(['Copied.']);
    const whole = 'Speaker 1: Good morning everyone.\nSpeaker 6: Let us start with the budget.\nIt is tight.\nAgreed.';
    expect((await ops(tab, 'clipboard_write')).at(-1)).toEqual({ text: whole });
    await button(tab, 'TXT').click();
    await expect.poll(() => sent(tab, 'save_text_file')).toEqual([{ path: '/home/ana/Budget review.txt', contents: whole }]);
    await button(tab, 'DOCX').click();
    await expect.poll(() => tab.locator('.toast .message').textContent()).toBe('Permission denied: /home/ana/Budget review.docx');
    expect((await ops(tab, 'save_dialog')).map((a) => [a.defaultPath, a.filters])).toEqual([
      ['Budget review.txt', [{ name: 'TXT', extensions: ['txt'] }]],
      ['Budget review.docx', [{ name: 'Word document', extensions: ['docx'] }]],
    ]);
    expect((await sent(tab, 'save_docx'))[0]).toMatchObject({
      title: 'Budget review',
      paragraphs: [
        { label: 'Speaker 1', text: 'Good morning everyone.' },
        { label: 'Speaker 6', text: 'Let us start with the budget.\nIt is tight.' },
        { label: null, text: 'Agreed.' },
      ],
    });
    await tab.getByRole('button', { name: 'Close' }).click();

    // Summarize: "…" and disabled until its answer, which shows and is stored.
    await button(tab, 'Summarize').click();
    await expect.poll(() => button(tab, '…').isDisabled()).toBe(true);
    const { id } = (await sent(tab, 'llm_summarize'))[0];
    await dispatch(tab, 'llm:summary', { id, ok: true, text: 'Budget is tight.', error: null });
    await expect.poll(() => texts(tab, '.library .summary p')).toEqual(['Budget is tight.']);
    await expect.poll(() => sent(tab, 'library_set_summary')).toEqual([{ session: 3, summary: 'Budget is tight.' }]);
    expect(await button(tab, 'Summarize').isEnabled()).toBe(true);
    // "Copied." goes after 1.2 s.
    await expect.poll(() => texts(tab, '.library .note'), { timeout: 5000 }).toEqual([]);
    await lineBlock(tab, 1).locator('.line').hover();
    await shotBoth(tab, 'detail');

    // Delete asks first, then deletes and lists again.
    await button(tab, 'Delete').click();
    await expect.poll(() => sent(tab, 'library_delete')).toEqual([{ session: 3 }]);
    expect((await ops(tab, 'message_dialog'))[0]).toMatchObject({
      title: 'Delete session',
      message: 'Delete this session from the Library? This cannot be undone.',
      kind: 'warning',
      okLabel: 'OK',
      cancelLabel: 'Cancel',
    });
    await expect.poll(() => rows(tab).count()).toBe(1);
    expect(await sent(tab, 'library_search')).toEqual([{ query: 'budg' }, { query: 'budg' }]);
    expect(problems).toEqual([]);
    await context.close();
  });

  it('a plain row highlights no line; without the assistant no Summarize, Translate or Explain', async () => {
    const dictation = { ...DICTATION, snippet: null, summary: '', lines: [{ id: 20, at: 0, speaker: null, text: 'Dear Ana, thanks for the notes.', translation: '' }] };
    const { tab, context } = await openLibrary({
      invoke: { ai_status: AI_OFF, library_get: dictation },
      shell: { message_dialog: false },
    });
    await openRow(tab, 1);
    expect(await tab.locator('.library .line.hit').count()).toBe(0);
    // Without a source the open session names its kind itself; no time for 0, no empty summary
    // or translation, no duration under a second, no "0 words".
    expect(await texts(tab, '.library .meta > span')).toEqual(['dictation', await dateTime(tab, DICTATION.createdAt)]);
    expect(await tab.getByLabel('Session title').getAttribute('placeholder')).toBe(`${await dateTime(tab, DICTATION.createdAt)} · dictation`);
    expect(await tab.getByLabel('Session title').inputValue()).toBe('   ');
    expect(await tab.locator('.library .summary, .library .translation, .library .line .time').count()).toBe(0);
    expect(await button(tab, 'Summarize').count()).toBe(0);
    await lineBlock(tab, 0).locator('.line').hover();
    expect(await texts(tab, '.library .block >> nth=0 >> .actions button')).toEqual(['Copy']);
    await button(tab, 'Delete').click();
    await expect.poll(async () => (await ops(tab, 'message_dialog')).length).toBe(1);
    expect(await sent(tab, 'library_delete')).toEqual([]);
    expect(await tab.getByLabel('Session title').count()).toBe(1);
    await context.close();
  });

  it('a refused delete keeps the session open and says why', async () => {
    const { tab, context, problems } = await openLibrary({ reject: { library_delete: 'database is locked' } });
    await openRow(tab, 0);
    await button(tab, 'Delete').click();
    await expect.poll(() => sent(tab, 'library_delete')).toEqual([{ session: 3 }]);
    await expect.poll(() => texts(tab, '.library .note')).toEqual(['Could not delete: database is locked']);
    expect(await tab.getByLabel('Session title').count()).toBe(1);
    expect(await texts(tab, '.library .line .text')).toHaveLength(PLANNING_DETAIL.lines.length);
    expect(await sent(tab, 'library_list')).toHaveLength(1);
    await shotBoth(tab, 'delete-refused');
    expect(problems).toEqual([]);
    await context.close();
  });

  it('panels show only their own answer; another language asks again; ✕ closes', async () => {
    const { tab, context, problems } = await openLibrary({ invoke: { get_settings: { onboarded: true, lang: 'en-US' } } });
    await openRow(tab, 0);
    await lineBlock(tab, 0).locator('.line').hover();
    await lineBlock(tab, 0).getByRole('button', { name: 'Translate' }).click();
    await lineBlock(tab, 1).locator('.line').hover();
    await lineBlock(tab, 1).getByRole('button', { name: 'Translate' }).click();
    const [first, second] = await sent(tab, 'llm_translate');
    expect(second).toEqual({ id: second.id, from: 'en-US', lang: 'es', text: 'Let us start with the budget.\nIt is tight.', context: 'Good morning everyone.' });
    expect(await tab.locator('.library .panel').count()).toBe(1);
    await dispatch(tab, 'llm:translated', { id: first.id, ok: true, text: 'Buenos días a todos.', error: null });
    expect(await texts(tab, '.library .block >> nth=1 >> .panel .body')).toEqual(['Thinking…']);
    await dispatch(tab, 'llm:translated', { id: second.id, ok: true, text: 'Empecemos por el presupuesto.\nEstá justo.', error: null });
    await expect.poll(() => texts(tab, '.library .panel .body')).toEqual(['Empecemos por el presupuesto.\nEstá justo.']);

    const picker = tab.getByLabel('Translate to');
    expect(await picker.inputValue()).toBe('es');
    expect(await picker.locator('option[value="de"]').textContent()).toBe('→ German');
    await picker.selectOption('de');
    await expect.poll(async () => (await sent(tab, 'llm_translate')).at(-1).lang).toBe('de');
    expect(await texts(tab, '.library .panel .body')).toEqual(['Thinking…']);
    await shotBoth(tab, 'panel');
    const late = (await sent(tab, 'llm_translate')).at(-1);
    await tab.getByRole('button', { name: 'Close' }).click();
    expect(await tab.locator('.library .panel').count()).toBe(0);

    await lineBlock(tab, 1).locator('.line').hover();
    await lineBlock(tab, 1).getByRole('button', { name: 'Explain' }).click();
    const explain = (await sent(tab, 'llm_explain'))[0];
    expect(explain).toMatchObject({ translation: 'Empecemos con el presupuesto.', lang: null, context: 'Good morning everyone.' });
    await dispatch(tab, 'llm:translated', { id: late.id, ok: true, text: 'Fangen wir an.', error: null });
    expect(await texts(tab, '.library .panel .head strong')).toEqual(['Explanation']);
    expect(await texts(tab, '.library .panel .body')).toEqual(['Thinking…']);
    await dispatch(tab, 'llm:explained', { id: explain.id, ok: false, text: null, error: 'context window full' });
    await expect.poll(() => texts(tab, '.library .panel .body')).toEqual(['⚠ context window full']);
    expect(problems).toEqual([]);
    await context.close();
  });

  it('a summary answered after another session was opened is stored for the first one only', async () => {
    const { tab, context } = await openLibrary();
    await openRow(tab, 0);
    await button(tab, 'Summarize').click();
    const { id } = (await sent(tab, 'llm_summarize'))[0];
    await button(tab, '← Library').click();
    await setAnswer(tab, 'library_get', INTERVIEW_DETAIL);
    await openRow(tab, 2);
    await expect.poll(() => tab.getByLabel('Session title').getAttribute('placeholder')).toContain('interview.wav');
    expect(await button(tab, '…').isDisabled()).toBe(true);
    await dispatch(tab, 'llm:summary', { id, ok: true, text: 'About planning.', error: null });
    await expect.poll(() => sent(tab, 'library_set_summary')).toEqual([{ session: 3, summary: 'About planning.' }]);
    expect(await tab.locator('.library .summary').count()).toBe(0);
    expect(await button(tab, 'Summarize').isEnabled()).toBe(true);
    await setAnswer(tab, 'library_list', [PLANNING, DICTATION, { ...INTERVIEW, hasSummary: false }]);
    await button(tab, '← Library').click();
    await expect.poll(() => rows(tab).count()).toBe(3);
    expect(await rows(tab).nth(0).locator('.facts').textContent()).toContain('summarized');
    // Back on the list, the keyboard focus is on the row that was open.
    expect(await tab.evaluate(() => document.activeElement.dataset.session)).toBe('1');
    await context.close();
  });

  it('a long session shows the hit line at once, in view, then every line', async () => {
    const lines = Array.from({ length: 1500 }, (_, i) => ({ id: i + 1, at: null, speaker: null, text: `Line ${i + 1}`, translation: null }));
    const { tab, context, problems } = await openLibrary({
      invoke: { library_search: [{ ...HIT, lineId: 1200 }], library_get: { ...PLANNING_DETAIL, summary: null, lines } },
    });
    await tab.getByPlaceholder('Search everything you have transcribed…').fill('line');
    await expect.poll(() => rows(tab).count()).toBe(1);
    await rows(tab).first().click();
    const hit = tab.locator('.library .line.hit');
    await expect.poll(() => hit.count()).toBe(1);
    expect(await hit.textContent()).toContain('Line 1200');
    await expect.poll(() => hit.evaluate((e) => {
      const r = e.getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight;
    })).toBe(true);
    await expect.poll(() => tab.locator('.library .block').count()).toBe(1500);
    expect(problems).toEqual([]);
    await context.close();
  });

  it('keyboard: every control of the list and of an open session is reached and used', async () => {
    const { tab, context } = await openLibrary();
    await expect.poll(() => rows(tab).count()).toBe(3);
    await tab.locator('nav .item', { hasText: 'Settings' }).focus();
    await tab.keyboard.press('Tab');
    expect(await focused(tab)).toBe('Search the library');
    await tab.keyboard.press('Tab');
    expect(await tab.evaluate(() => document.activeElement.dataset.session)).toBe('3');
    const ring = await tab.evaluate(() => getComputedStyle(document.activeElement).outlineColor);
    expect(ring).toBe('rgb(85, 181, 134)');
    await shotBoth(tab, 'row-focus');
    await tab.keyboard.press('Enter');
    await expect.poll(() => focused(tab)).toBe('← Library');
    const reached = await tabWalk(tab, 14, focused);
    expect(reached).toEqual([
      'Session title',
      'Copy',
      'TXT',
      'DOCX',
      'Summarize with the local AI model',
      'Delete',
      'Tags',
      'Copy this line',
      'Translate this line to another language',
      'Explain this line in context',
      'Copy this line',
      'Translate this line to another language',
      'Explain this line in context',
      'Copy this line',
    ]);
    // The focused line shows its actions.
    expect(await opacity(lineBlock(tab, 2).locator('.actions'))).toBe('1');
    await shotBoth(tab, 'line-focus');
    expect(await opacity(lineBlock(tab, 0).locator('.actions'))).toBe('0');
    await tab.keyboard.press('Shift+Tab');
    await tab.keyboard.press('Enter');
    await expect.poll(() => texts(tab, '.library .panel .head strong')).toEqual(['Explanation']);
    await tab.keyboard.press('Shift+Tab');
    await tab.keyboard.press('Enter');
    await expect.poll(() => tab.getByLabel('Translate to').count()).toBe(1);
    await tab.keyboard.press('Tab');
    await tab.keyboard.press('Tab');
    expect(await focused(tab)).toBe('Translate to');
    await tab.keyboard.press('Tab');
    expect(await focused(tab)).toBe('Close');
    await tab.keyboard.press('Enter');
    expect(await tab.locator('.library .panel').count()).toBe(0);
    // The title commits on Enter.
    await tab.getByLabel('Session title').focus();
    await tab.keyboard.press('End');
    await tab.keyboard.type(' notes');
    await tab.keyboard.press('Enter');
    await expect.poll(() => sent(tab, 'library_rename')).toEqual([{ session: 3, title: 'Weekly planning notes' }]);
    await tab.keyboard.press('Shift+Tab');
    await tab.keyboard.press('Enter');
    await expect.poll(() => rows(tab).count()).toBe(3);
    await expect.poll(() => tab.evaluate(() => document.activeElement.dataset.session)).toBe('3');
    await context.close();
  });
});
