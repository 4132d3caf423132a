import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { lineText } from '../../src/main/logic/live.svelte.js';
import { startedPage } from './harness.js';
import { createWizard } from '../../src/main/views/wizard.svelte.js';
import { listenButtonEnabled } from '../../src/main/views/listen.svelte.js';
import { defer, reject } from '../fake-backend.js';

const texts = (state) => state.lines.map(lineText);

// Feeds pieces [text, eou?] with seq numbers from 0.
function feed(h, pieces, seq0 = 0) {
  pieces.forEach((p, i) => {
    const [text, eou = false] = Array.isArray(p) ? p : [p];
    h.send('stt:text', { text, eou, seq: seq0 + i });
  });
}

describe('live lines', () => {
  let h;
  beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
  afterEach(() => {
    h?.release();
    vi.useRealTimers();
  });

  const translating = { ai_status: { engine: true, translate: true, assistant: true } };

  const cases = [
    // [name, stored settings, pieces, lines, current]
    ['end of utterance finishes the line', {}, ['Hello', ' world', ['', true]], ['Hello world'], ''],
    ['blank end of utterance adds nothing', {}, [[' ', true]], [], ''],
    ['no sentence cuts without translation', {}, ['One. Two. Three'], [], 'One. Two. Three'],
    [
      'per-sentence cuts, never after an abbreviation',
      { translateLang: 'es' },
      ['Dr. Smith arrived. ', 'He sat down. ', 'Then'],
      ['Dr. Smith arrived. ', 'He sat down. '],
      'Then',
    ],
    [
      'three dots are no end; a question mark after them is',
      { translateLang: 'es' },
      ['Wait... what? ok'],
      ['Wait... what? '],
      'ok',
    ],
    [
      'leading punctuation goes back to an open line',
      {},
      [['I think', true], ', really yes'],
      ['I think,'],
      'really yes',
    ],
    [
      'at most eight sentence cuts after one piece',
      { translateLang: 'es' },
      ['Word one. Word two. Word three. Word four. Word five. Word six. Word seven. Word eight. Word nine. Word ten. tail'],
      ['Word one. ', 'Word two. ', 'Word three. ', 'Word four. ', 'Word five. ', 'Word six. ', 'Word seven. ', 'Word eight. '],
      'Word nine. Word ten. tail',
    ],
    ['a CJK sentence end at the very end cuts', { translateLang: 'es' }, ['你好。'], ['你好。'], ''],
    ['a Latin sentence end at the very end does not', { translateLang: 'es' }, ['Hello.'], [], 'Hello.'],
    [
      'a closed line keeps its end',
      {},
      [['Done.', true], ', next'],
      ['Done.'],
      ', next',
    ],
  ];
  it.each(cases)('%s', async (_name, stored, pieces, lines, current) => {
    h = await startedPage(translating, stored);
    feed(h, pieces);
    expect(texts(h.state)).toEqual(lines);
    expect(h.state.current).toBe(current);
  });

  it('cuts a long text after its last sentence end and keeps the tail current', async () => {
    h = await startedPage();
    const head = `${'a '.repeat(100)}end. `;
    feed(h, [head, 'b'.repeat(145)]);
    expect(texts(h.state)).toEqual([head]);
    expect(h.state.current).toBe('b'.repeat(145));
  });

  it('finishes the text after two seconds without a piece; a piece restarts the wait', async () => {
    h = await startedPage();
    feed(h, ['one']);
    vi.advanceTimersByTime(1500);
    feed(h, [' two'], 1);
    vi.advanceTimersByTime(1999);
    expect(h.state.lines).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(texts(h.state)).toEqual(['one two']);
    expect(h.state.lines[0].at).toBe(1_000_000);
  });

  it('ties labels to pieces and stores a line\'s first label once its id is known', async () => {
    const lineIds = [11, 12];
    h = await startedPage({
      library_start_session: 5,
      library_add_line: () => lineIds.shift(),
    });
    h.send('session:start', { kind: 'listen', device: null });
    h.send('stt:status', { state: 'listening', message: null });
    await h.settle();
    feed(h, ['Hi ', 'there', ['', true], 'Bye', ['', true]]);
    await h.settle();
    h.send('stt:speaker', { seq: 0, speaker: null });
    h.send('stt:speaker', { seq: 1, speaker: 1 });
    h.send('stt:speaker', { seq: 0, speaker: 2 }); // later labels are shown, not stored
    h.send('stt:speaker', { seq: 3, speaker: 0 });
    await h.settle();
    expect(h.fake.commands('library_set_speaker')).toEqual([
      ['library_set_speaker', { line: 11, speaker: 1 }],
      ['library_set_speaker', { line: 12, speaker: 0 }],
    ]);
    expect(h.page.liveSpeakers()).toEqual([0, 1, 2]);
  });

  it('a label that came before its line\'s library id is stored when the id arrives', async () => {
    const added = defer();
    h = await startedPage({ library_start_session: 5, library_add_line: added });
    h.send('session:start', { kind: 'listen', device: null });
    h.send('stt:status', { state: 'listening', message: null });
    await h.settle();
    feed(h, ['Hi there', ['', true]]);
    h.send('stt:speaker', { seq: 0, speaker: 2 });
    await h.settle();
    expect(h.fake.commands('library_set_speaker')).toEqual([]);
    added.resolve(21);
    await h.settle();
    expect(h.fake.commands('library_set_speaker')).toEqual([['library_set_speaker', { line: 21, speaker: 2 }]]);
  });

  it('speaker runs: unknown labels join the run before them', async () => {
    h = await startedPage();
    feed(h, ['a', 'b', 'c', 'd', ['', true]]);
    h.send('stt:speaker', { seq: 0, speaker: null });
    h.send('stt:speaker', { seq: 1, speaker: 1 });
    h.send('stt:speaker', { seq: 3, speaker: 2 });
    expect(h.page.speakerRuns(h.state.lines[0])).toEqual([
      { speaker: 1, text: 'abc' },
      { speaker: 2, text: 'd' },
    ]);
  });

  it('earlier sessions keep their labels when piece numbers start again', async () => {
    h = await startedPage();
    h.send('stt:status', { state: 'listening', message: null });
    feed(h, ['first', ['', true]]);
    h.send('stt:speaker', { seq: 0, speaker: 0 });
    h.send('stt:status', { state: 'ready', message: null });
    h.send('stt:status', { state: 'listening', message: null });
    feed(h, ['second', ['', true]]);
    h.send('stt:speaker', { seq: 0, speaker: 3 });
    expect(h.state.lines.map((l) => h.page.speakerRuns(l)[0].speaker)).toEqual([0, 3]);
    h.state.speakerNames[3] = '  Ann ';
    expect(h.page.liveTranscriptText()).toBe('Speaker 1: first\nAnn: second');
  });

  it('a label for a piece split by a cut is stored on the first of the two lines', async () => {
    let lineIds = 0;
    h = await startedPage({ library_start_session: 5, library_add_line: () => (lineIds += 1) });
    h.send('session:start', { kind: 'listen', device: null });
    h.send('stt:status', { state: 'listening', message: null });
    await h.settle();
    // One piece of 430 units without spaces beyond 150 is cut at 420.
    feed(h, ['x'.repeat(430), ['', true]]);
    await h.settle();
    h.send('stt:speaker', { seq: 0, speaker: 1 });
    await h.settle();
    expect(h.fake.commands('library_set_speaker')).toEqual([['library_set_speaker', { line: 1, speaker: 1 }]]);
  });

  it('a failed clipboard write says so and shows no "Copied"', async () => {
    h = await startedPage({ 'shell:clipboard_write': reject('no clipboard owner') });
    feed(h, ['padded', ['', true]]);
    await h.page.copyLine(0, false);
    expect([h.state.copiedIdx, h.state.notice]).toEqual([null, 'Could not copy: no clipboard owner']);
  });

  it('copies lines and translations, and clears the copy mark', async () => {
    h = await startedPage();
    feed(h, ['  padded  ', ['', true]]);
    h.state.translations[0] = null;
    h.page.copyLine(0, true); // pending translation: nothing
    h.page.copyLine(0, false);
    await h.settle();
    expect(h.fake.ops('clipboard_write')).toEqual([{ text: 'padded' }]);
    expect(h.state.copiedIdx).toBe(0);
    vi.advanceTimersByTime(1200);
    expect(h.state.copiedIdx).toBe(null);
  });

  it('clears the transcript but keeps speaker names', async () => {
    h = await startedPage();
    feed(h, ['one', ['', true], 'two']);
    h.state.speakerNames[0] = 'Ann';
    h.page.clearTranscript();
    expect(h.state.lines).toEqual([]);
    expect(h.state.current).toBe('');
    expect(h.state.speakerNames).toEqual({ 0: 'Ann' });
  });
});

describe('listening button', () => {
  let h;
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('starts with the chosen device and language, stops while listening', async () => {
    h = await startedPage({}, { device: 'mic-2', lang: 'fr-FR' });
    await h.page.toggleListening();
    h.send('stt:status', { state: 'listening', message: null });
    await h.page.toggleListening();
    expect(h.fake.commands('start_listening', 'stop_listening')).toEqual([
      ['start_listening', { device: 'mic-2', lang: 'fr-FR' }],
      ['stop_listening', {}],
    ]);
  });

  it.each([
    ['the answer', 'the worker'],
    ['the worker', 'the answer'],
  ])('while a start is on its way a press sends nothing (%s first, then %s)', async (first) => {
    const start = defer();
    h = await startedPage({ get_status: { state: 'ready' }, start_listening: start });
    const press = async () => {
      await h.page.toggleListening();
      await h.settle();
    };
    const steps = {
      'the answer': async () => {
        start.resolve(null);
        await h.settle();
      },
      'the worker': () => h.send('stt:status', { state: 'listening', message: null }),
    };
    h.page.toggleListening();
    await h.settle();
    for (const step of first === 'the answer' ? ['the answer', 'the worker'] : ['the worker', 'the answer']) {
      expect([h.state.listenStarting, listenButtonEnabled(h.page)]).toEqual([true, false]);
      await press();
      await steps[step]();
    }
    expect([h.state.listenStarting, listenButtonEnabled(h.page)]).toEqual([false, true]);
    await press();
    expect(h.fake.commands('start_listening', 'stop_listening').map(([c]) => c)).toEqual(['start_listening', 'stop_listening']);
    expect(h.state.notice).toBe(null);
  });

  // A start that ended without listening: the worker crashed on the session (the notice that
  // follows tells the user to start again), or went back to loading or ready.
  it.each([
    ['a crash after the answer', ['answer', 'waiting', 'crash']],
    ['a crash before the answer', ['crash', 'waiting', 'answer']],
    ['"loading" then "ready" after the answer', ['answer', 'waiting', 'loading', 'ready']],
    ['"ready" after the answer', ['answer', 'waiting', 'ready']],
  ])('%s ends the wait: the next press starts again', async (_n, steps) => {
    const start = defer();
    h = await startedPage({ get_status: { state: 'ready' }, start_listening: start });
    const actions = {
      answer: async () => {
        start.resolve(null);
        await h.settle();
      },
      waiting: () => expect([h.state.listenStarting, listenButtonEnabled(h.page)]).toEqual([true, false]),
      crash: () => {
        h.send('stt:session-crashed', null);
        h.send('stt:notice', { message: 'The speech engine stopped unexpectedly and was restarted. Start listening again to continue.' });
      },
      loading: () => h.send('stt:status', { state: 'loading', message: null }),
      ready: () => h.send('stt:status', { state: 'ready', message: null }),
    };
    h.page.toggleListening();
    await h.settle();
    for (const step of steps) await actions[step]();
    expect([h.state.listenStarting, listenButtonEnabled(h.page)]).toEqual([false, true]);
    await h.page.toggleListening();
    expect(h.fake.commands('start_listening', 'stop_listening').map(([c]) => c)).toEqual(['start_listening', 'start_listening']);
  });

  it('a file job ahead of the start keeps it waiting through its statuses', async () => {
    h = await startedPage({ get_status: { state: 'ready' } });
    await h.page.toggleListening();
    for (const status of ['transcribing', 'ready']) {
      h.send('stt:status', { state: status, message: null });
      await h.page.toggleListening();
      expect(h.state.listenStarting).toBe(true);
    }
    h.send('stt:status', { state: 'listening', message: null });
    await h.page.toggleListening();
    expect(h.fake.commands('start_listening', 'stop_listening').map(([c]) => c)).toEqual(['start_listening', 'stop_listening']);
  });

  it('a refused start lets the button be pressed again', async () => {
    const start = defer();
    h = await startedPage({ get_status: { state: 'ready' }, start_listening: () => start });
    h.page.toggleListening();
    await h.settle();
    start.reject('audio device did not start within 5s');
    await h.settle();
    expect([h.state.listenStarting, listenButtonEnabled(h.page), h.state.notice]).toEqual([false, true, 'audio device did not start within 5s']);
  });

  it.each([
    ['start_listening', (p) => p.toggleListening(), 'audio device did not start within 5s'],
    ['set_overlay_visible', (p) => p.toggleCaptions(), 'the overlay window is missing'],
    ['set_overlay_click_through', (p) => p.unlockOverlay(), 'the overlay window is missing'],
    ['set_settings', (p) => p.saveSettings(), 'cannot write settings.json: disk full'],
  ])('a refused %s shows in the toast while the engine is ready', async (cmd, act, text) => {
    h = await startedPage({ get_status: { state: 'ready' }, [cmd]: reject(text) });
    h.send('stt:status', { state: 'ready', message: null });
    await act(h.page);
    expect([h.state.notice, h.state.error, h.state.status]).toEqual([text, text, 'ready']);
  });

  it('a worker error of the assistant shows in the toast', async () => {
    h = await startedPage();
    h.send('llm:status', { state: 'error', message: 'model file is damaged' });
    expect(h.state.notice).toBe('AI: model file is damaged');
  });

  it('first use: downloads the model, then listens when the engine is ready', async () => {
    h = await startedPage({ list_models: [{ quant: 'q8_0', installed: false, active: false }] });
    await h.page.refreshModels();
    h.send('stt:status', { state: 'error', message: 'no model' });
    await h.page.toggleListening();
    expect(h.state.autoListen).toBe(true);
    expect(h.fake.commands('download_model')).toEqual([['download_model', { quant: 'q8_0' }]]);
    await h.page.toggleListening(); // nothing while the download runs
    expect(h.fake.commands('download_model')).toHaveLength(1);
    h.send('stt:status', { state: 'error', message: 'no model' }); // the hot key, refused meanwhile
    expect(h.state.autoListen).toBe(true);
    h.send('model:done', { quant: 'q8_0', path: '/m/q8.gguf' });
    await h.settle();
    expect(h.fake.commands('set_active_model')).toEqual([['set_active_model', { quant: 'q8_0' }]]);
    h.send('stt:status', { state: 'loading', message: null });
    h.send('stt:status', { state: 'ready', message: null });
    await h.settle();
    expect(h.state.autoListen).toBe(false);
    expect(h.fake.commands('start_listening')).toHaveLength(1);
  });
});

describe('first use while another download runs', () => {
  let h;
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const downloads = () => h.fake.commands('download_model').map(([, a]) => a.quant);

  it.each([
    ['Listen', (page) => page.toggleListening()],
    ['the wizard\'s "Start listening"', (page) => createWizard(page).finishWizard(true)],
  ])('%s queues the speech model behind it and listens once it is in', async (_name, press) => {
    h = await startedPage({ list_models: [{ quant: 'q8_0', installed: false, active: false }] });
    await h.page.refreshModels();
    h.send('stt:status', { state: 'error', message: 'no model' });
    h.send('model:progress', { quant: 'translate', received: 1, total: 10 });
    await press(h.page);
    expect([h.state.autoListen, h.state.dlQueue]).toEqual([true, ['q8_0']]);
    await h.page.toggleListening(); // pressed again: queued once
    expect(h.state.dlQueue).toEqual(['q8_0']);
    h.send('model:done', { quant: 'translate', path: '/llm/t.gguf' });
    await h.settle();
    expect(downloads()).toEqual(['q8_0']);
    h.send('model:done', { quant: 'q8_0', path: '/m/q8.gguf' });
    await h.settle();
    h.send('stt:status', { state: 'loading', message: null });
    h.send('stt:status', { state: 'ready', message: null });
    await h.settle();
    expect(h.fake.commands('start_listening')).toHaveLength(1);
  });

  it('a failure of the running download drops the queued speech model and says why', async () => {
    h = await startedPage({ list_models: [{ quant: 'q8_0', installed: false, active: false }] });
    await h.page.refreshModels();
    h.send('stt:status', { state: 'error', message: 'no model' });
    h.send('model:progress', { quant: 'translate', received: 1, total: 10 });
    await h.page.toggleListening();
    h.send('model:error', { quant: 'translate', message: 'download failed: disk full' });
    expect([h.state.autoListen, h.state.dlQueue, h.state.notice]).toEqual([false, [], 'download failed: disk full']);
  });
});

describe('a listening start that waits for a speech model', () => {
  let h;
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    h?.release();
    vi.useRealTimers();
  });

  const row = (quant, installed = false, active = false) => ({ quant, sizeMb: 1, installed, path: installed ? `/m/${quant}` : '', active });
  const modelIn = async () => {
    h.send('model:done', { quant: 'q8_0', path: '/m/q8_0' });
    await h.settle();
  };
  // The engine loads a model again, as after a switch of models in Settings.
  const laterReady = async () => {
    h.send('stt:status', { state: 'loading', message: null });
    h.send('stt:status', { state: 'ready', message: null });
    await h.settle();
  };

  it.each([
    // [how the wait ends, command answers, the end, the failure shown (null: the user's own doing)]
    ['the download fails', {}, () => h.send('model:error', { quant: 'q8_0', message: 'download failed: disk full' }), 'download failed: disk full'],
    ['the download is refused', { download_model: reject('a download is already in progress') }, () => {}, 'a download is already in progress'],
    [
      'the user cancels the download',
      {},
      async () => {
        await h.page.cancelDownload();
        h.send('model:error', { quant: 'q8_0', message: 'download cancelled' });
      },
      null,
    ],
    ['the activation is refused', { set_active_model: reject('stop listening before switching models') }, modelIn, 'stop listening before switching models'],
    [
      'the engine cannot load the model',
      {},
      async () => {
        await modelIn();
        h.send('stt:status', { state: 'loading', message: null });
        h.send('stt:status', { state: 'error', message: 'cannot load /m/q8_0: not a model file' });
      },
      'cannot load /m/q8_0: not a model file',
    ],
    ['the user picks another model', {}, () => createWizard(h.page).pickSpeechModel('tiny'), null],
  ])('first use, %s: the wait ends and a later "ready" does not listen', async (_n, answers, end, failure) => {
    h = await startedPage({ list_models: [row('tiny'), row('q8_0')], ...answers });
    await h.page.refreshModels();
    h.send('stt:status', { state: 'error', message: 'no speech model' });
    await h.page.toggleListening();
    await h.settle();
    await end();
    await h.settle();
    expect(h.state.autoListen).toBe(false);
    expect([h.state.error, h.state.notice]).toEqual(failure === null ? [null, null] : [failure, failure]);
    await laterReady();
    expect(h.fake.commands('start_listening')).toEqual([]);
  });

  // "Start listening" of a wizard shown again while listening, with the chosen model on its way.
  async function waitingWhileListening() {
    h = await startedPage({ list_models: [row('q6_k', true, true), row('q8_0')] });
    await h.page.refreshModels();
    h.send('stt:status', { state: 'listening', message: null });
    h.state.wantQuant = 'q8_0';
    h.send('model:progress', { quant: 'q8_0', received: 1, total: 10 });
    await createWizard(h.page).finishWizard(true);
    expect(h.state.autoListen).toBe(true);
  }

  it.each([
    ['Stop is pressed', () => h.page.toggleListening()],
    ['the session is stopped elsewhere (the hot key)', () => {}],
  ])('a stop ends the wait: %s', async (_n, stop) => {
    await waitingWhileListening();
    await stop();
    h.send('stt:status', { state: 'ready', message: null });
    expect(h.state.autoListen).toBe(false);
    await modelIn();
    expect(h.fake.commands('set_active_model')).toEqual([['set_active_model', { quant: 'q8_0' }]]);
    await laterReady();
    expect(h.fake.commands('start_listening')).toEqual([]);
  });

  it('listens once the model has loaded, not when a file job ends before', async () => {
    h = await startedPage({ list_models: [row('q6_k', true, true), row('q8_0')] });
    await h.page.refreshModels();
    h.send('stt:status', { state: 'ready', message: null });
    h.state.wantQuant = 'q8_0';
    h.send('model:progress', { quant: 'q8_0', received: 1, total: 10 });
    await createWizard(h.page).finishWizard(true);
    h.send('stt:status', { state: 'transcribing', message: null });
    h.send('stt:status', { state: 'ready', message: null });
    await h.settle();
    expect([h.state.autoListen, h.fake.commands('start_listening')]).toEqual([true, []]);
    await modelIn();
    await laterReady();
    expect([h.state.autoListen, h.fake.commands('start_listening').length]).toEqual([false, 1]);
  });
});

describe('captions feed', () => {
  let h;
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    h?.release();
    vi.useRealTimers();
  });

  it('sends nothing while captions are off; one update at once when they come on', async () => {
    h = await startedPage({ ai_status: { engine: true, translate: false } }, { translateLang: 'de' });
    feed(h, ['hello']);
    expect(h.fake.emits()).toEqual([]);
    h.send('overlay:visible', true);
    await h.settle();
    expect(h.fake.emits()).toEqual([
      ['overlay', 'subtitle:update', { current: 'hello', line: '', translation: null, translate: false }],
    ]);
    feed(h, [' there', ['', true]], 1);
    const last = h.fake.emits().at(-1);
    expect(last[2]).toEqual({ current: '', line: 'hello there', translation: null, translate: false });
    expect(h.fake.commands('set_settings').at(-1)[1].settings.subtitles).toBe(true);
  });

  it('steps the font and toggles the overlay through the back end', async () => {
    h = await startedPage({ set_overlay_visible: reject('overlay window missing') });
    h.page.stepCaptionFont(2);
    await h.page.toggleCaptions();
    expect(h.fake.emits()).toEqual([['overlay', 'subtitle:font', { delta: 2 }]]);
    expect(h.fake.commands('set_overlay_visible')).toEqual([['set_overlay_visible', { visible: true }]]);
    expect(h.state.error).toBe('overlay window missing');
    expect(h.state.subtitles).toBe(false);
  });
});
