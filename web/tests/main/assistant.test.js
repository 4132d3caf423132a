import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startedPage } from './harness.js';
import { reject } from '../fake-backend.js';

const AI = { ai_status: { engine: true, translate: true, assistant: true } };

// Finishes lines with the given texts.
const lines = (h, texts) => texts.forEach((t, i) => h.send('stt:text', { text: t, eou: true, seq: i }));
const sentId = (h, cmd, n = -1) => h.fake.commands(cmd).at(n)[1].id;

describe('assistant requests', () => {
  let h;
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    h?.release();
    vi.useRealTimers();
  });

  it('translates each finished line with the lines before it as context', async () => {
    h = await startedPage(AI, { translateLang: 'es', lang: 'en-US' });
    lines(h, ['zero', 'one', 'two', 'three', 'four', ' five ']);
    const sent = h.fake.commands('llm_translate').map(([, a]) => a);
    expect(sent[0]).toMatchObject({ from: 'en-US', lang: 'es', text: 'zero', context: null });
    expect(sent[5]).toMatchObject({ text: 'five', context: 'one\ntwo\nthree\nfour' });
    expect(new Set(sent.map((a) => a.id)).size).toBe(6);
    expect(h.state.translations[5]).toBe(null);
  });

  it('routes a translation by its own request and stores it once the line has its id', async () => {
    h = await startedPage({ ...AI, library_start_session: 1, library_add_line: 70 }, { translateLang: 'es' });
    h.send('session:start', { kind: 'listen', device: null });
    await h.settle();
    lines(h, ['hola']);
    const id = sentId(h, 'llm_translate');
    h.send('llm:translated', { id, ok: true, text: 'hello', error: null });
    await h.settle();
    expect(h.state.translations[0]).toBe('hello');
    expect(h.fake.commands('library_set_translation')).toEqual([
      ['library_set_translation', { line: 70, text: 'hello' }],
    ]);
    h.send('llm:translated', { id, ok: true, text: 'again', error: null }); // answered already
    h.send('llm:translated', { id: 424242, ok: true, text: 'stranger', error: null });
    expect(h.state.translations[0]).toBe('hello');
  });

  it('an answer for a cleared line never lands on the new line at its index', async () => {
    h = await startedPage({ ...AI, library_start_session: 1, library_add_line: 70 }, { translateLang: 'es' });
    h.send('session:start', { kind: 'listen', device: null });
    await h.settle();
    lines(h, ['old']);
    const oldId = sentId(h, 'llm_translate');
    h.page.clearTranscript();
    lines(h, ['new']);
    await h.settle();
    h.send('llm:translated', { id: oldId, ok: true, text: 'OLD', error: null });
    await h.settle();
    expect(h.state.translations[0]).toBe(null);
    expect(h.fake.commands('library_set_translation')).toEqual([]);
  });

  it('a failed translation is shown, not stored, and not sent as a translation to explain', async () => {
    h = await startedPage({ ...AI, llm_translate: reject('translation model not downloaded') }, { translateLang: 'de' });
    lines(h, ['line']);
    await h.settle();
    expect(h.state.translations[0]).toBe('⚠ translation model not downloaded');
    h.page.explainLine(0);
    expect(h.fake.commands('llm_explain')[0][1]).toMatchObject({ text: 'line', translation: null, lang: null });
  });

  it('the panel shows only the answer of its latest request', async () => {
    h = await startedPage(AI);
    lines(h, ['a', 'b']);
    h.page.translateLineInPanel(0);
    const first = sentId(h, 'llm_translate');
    h.page.translateLineInPanel(1);
    const second = sentId(h, 'llm_translate');
    h.send('llm:translated', { id: first, ok: true, text: 'for a', error: null });
    expect(h.state.linePanel).toEqual({ idx: 1, kind: 'translate', result: null });
    h.send('llm:translated', { id: second, ok: false, text: null, error: null });
    expect(h.state.linePanel.result).toBe('⚠ translation failed');
    h.page.explainLine(1);
    const explain = sentId(h, 'llm_explain');
    h.page.closeLinePanel();
    h.send('llm:explained', { id: explain, ok: true, text: 'late', error: null });
    expect(h.state.linePanel).toBe(null);
  });

  it('stores the live summary on the last listening session, also after it ended', async () => {
    h = await startedPage({ ...AI, library_start_session: 33 });
    h.send('session:start', { kind: 'listen', device: null });
    await h.settle();
    lines(h, ['we agreed']);
    h.send('session:stop', {});
    h.send('stt:status', { state: 'ready', message: null });
    h.page.summarizeLive();
    expect(h.state.liveSummarizing).toBe(true);
    h.send('llm:summary', { id: sentId(h, 'llm_summarize'), ok: true, text: 'Agreement.', error: null });
    await h.settle();
    expect(h.state.liveSummary).toBe('Agreement.');
    expect(h.fake.commands('library_set_summary')).toEqual([
      ['library_set_summary', { session: 33, summary: 'Agreement.' }],
    ]);
  });

  it('explains a line with its translation and the target language', async () => {
    h = await startedPage(AI, { translateLang: 'de' });
    lines(h, ['zero', 'one']);
    h.send('llm:translated', { id: sentId(h, 'llm_translate'), ok: true, text: 'eins', error: null });
    h.page.explainLine(1);
    expect(h.fake.commands('llm_explain')[0][1]).toMatchObject({ text: 'one', context: 'zero', translation: 'eins', lang: 'de' });
  });

  it.each([
    ['another language only saves', 'fr', []],
    ['no translation saves, then unloads', '', [['llm_unload', {}]]],
  ])('choosing a target: %s', async (_name, lang, unload) => {
    h = await startedPage(AI, { translateLang: 'de' });
    h.state.translateLang = lang;
    await h.page.saveTranslateLang();
    await h.settle();
    expect(h.fake.commands('set_settings').at(-1)[1].settings.translateLang).toBe(lang || null);
    expect(h.fake.commands('llm_unload')).toEqual(unload);
  });

  it('a refused live summary is shown as a failure and ends the wait', async () => {
    h = await startedPage({ ...AI, llm_summarize: reject('assistant model not downloaded') });
    lines(h, ['we agreed']);
    h.page.summarizeLive();
    await h.settle();
    expect([h.state.liveSummary, h.state.liveSummarizing]).toEqual(['⚠ assistant model not downloaded', false]);
  });

  it('an empty transcript asks for no summary', async () => {
    h = await startedPage(AI);
    h.page.summarizeLive();
    expect(h.fake.commands('llm_summarize')).toEqual([]);
  });

  it('summarises a file job; a failure is shown on the job and stored nowhere', async () => {
    h = await startedPage({ ...AI, library_start_session: 8 });
    h.page.addFiles(['/a/x.wav', '/a/y.wav']);
    h.send('file:result', { id: 1, ok: true, json: '[{"text":"first"}]', error: null });
    h.send('file:result', { id: 2, ok: true, json: '[{"text":"second"}]', error: null });
    await h.settle();
    h.page.summarizeJob(h.state.jobs[0]);
    h.page.summarizeJob(h.state.jobs[1]);
    const [a, b] = h.fake.commands('llm_summarize').map(([, x]) => x.id);
    h.send('llm:summary', { id: b, ok: false, text: null, error: 'model busy' });
    h.send('llm:summary', { id: a, ok: true, text: 'S', error: null });
    await h.settle();
    expect(h.state.jobs.map((j) => [j.summary, j.summarizing])).toEqual([
      ['S', false],
      ['⚠ model busy', false],
    ]);
    expect(h.fake.commands('library_set_summary')).toEqual([['library_set_summary', { session: 8, summary: 'S' }]]);
  });

  it('requests of another view get their own answers', async () => {
    h = await startedPage(AI);
    const answers = [];
    h.page.assistantRequest('llm_translate', { from: null, lang: 'fr', text: 'x', context: null }, (a) => answers.push(a));
    const id = sentId(h, 'llm_translate');
    h.send('llm:translated', { id, ok: true, text: 'y', error: null });
    expect(answers).toEqual([{ ok: true, text: 'y', error: '' }]);
    expect(h.state.translations).toEqual({});
  });

  it('reports assistant errors with their prefix and unloads when translation is switched off', async () => {
    h = await startedPage(AI, { translateLang: 'es' });
    h.send('llm:status', { state: 'error', message: 'libggml.so not found in /x' });
    expect(h.state.error).toBe('AI: libggml.so not found in /x');
    h.state.translateLang = '';
    await h.page.saveTranslateLang();
    await h.settle();
    expect(h.fake.commands('set_settings', 'llm_unload').map(([c]) => c)).toEqual(['set_settings', 'llm_unload']);
  });
});
