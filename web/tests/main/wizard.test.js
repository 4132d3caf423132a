// The setup wizard's own state over the page logic and a fake back end: opening, the source and
// speech-model picks, finishing with and without listening, and the texts its steps derive.
import { afterEach, describe, expect, it } from 'vitest';
import { modelRow, startedPage } from './harness.js';
import { defer, hotkeyRule, reject } from '../fake-backend.js';
import {
  aiCard,
  aiCardSize,
  createWizard,
  downloadLabel,
  hotkeyRefusal,
  hotkeyShown,
  primaryLabel,
  readyDownloadText,
  readyHotkey,
  speechDownloadPending,
  systemAudioOffered,
  tierCard,
  translationOffered,
  wizardPercent,
} from '../../src/main/views/wizard.svelte.js';
import { speechModelTiers } from '../../src/main/logic/constants.js';

const row = modelRow;
const NONE = [row('tiny', 78), row('q4_k', 480), row('q6_k', 700), row('q8_0', 938)];
const SOME = [row('tiny', 78, true), row('q4_k', 480), row('q6_k', 700, true, true), row('q8_0', 938)];
const AI_MODELS = [row('aiengine', 40), row('translate', 2375), row('assistant', 3100)];
const MIC = { id: 'alsa_input.usb-mic', label: 'USB Microphone' };
const MONITOR = { id: 'alsa_output.pci.analog-stereo.monitor', label: 'Monitor of Built-in Audio' };
const MONITOR2 = { id: 'bluez_sink.headset.monitor', label: 'Monitor of Headset' };

let h;
afterEach(() => h?.release());

async function wizardOn(answers = {}, stored = {}) {
  h = await startedPage({ list_models: NONE, ai_models: AI_MODELS, list_devices: [MIC], ...answers }, stored);
  await Promise.all([h.page.refreshModels(), h.page.refreshAi()]);
  h.state.devices = answers.list_devices ?? [MIC];
  h.fake.clear();
  return createWizard(h.page);
}
const saved = () => h.fake.commands('set_settings').map(([, a]) => a.settings);

describe('opening and moving', () => {
  it('starts at the first step, and a replay clears the translation target and unloads', async () => {
    const wizard = await wizardOn({}, { translateLang: 'es' });
    wizard.next();
    wizard.pickSpeechModel('tiny');
    wizard.open();
    await h.settle();
    expect([wizard.step, wizard.pickedTier, h.state.translateLang]).toEqual([0, null, '']);
    expect(saved().map((s) => s.translateLang)).toEqual([null]);
    expect(h.fake.commands('llm_unload')).toHaveLength(1);
  });

  it('opens without saving anything when no target is set; the source step asks for the devices', async () => {
    const wizard = await wizardOn();
    h.fake.answers.list_devices = [MIC, MONITOR];
    wizard.open();
    await h.settle();
    expect(h.fake.commands()).toEqual([['list_devices', {}]]);
    // A monitor source that came after start-up is offered when the step shows.
    expect(systemAudioOffered(h.state)).toBe(true);
    wizard.next();
    wizard.back();
    await h.settle();
    expect(h.fake.commands()).toEqual([
      ['list_devices', {}],
      ['list_devices', {}],
    ]);
  });

  it('Back and Continue only move between the six steps', async () => {
    const wizard = await wizardOn();
    wizard.back();
    expect(wizard.step).toBe(0);
    for (let i = 0; i < 8; i++) wizard.next();
    expect(wizard.step).toBe(5);
    wizard.back();
    expect(wizard.step).toBe(4);
    expect(h.fake.commands()).toEqual([]);
  });
});

describe('source', () => {
  it.each([
    ['no monitor: microphone only', [MIC], false, null],
    ['a monitor source: system audio is the first one', [MIC, MONITOR2, MONITOR], true, MONITOR2.id],
    ['a "sys:" device', [MIC, { id: 'sys:loopback', label: 'System' }], true, 'sys:loopback'],
  ])('%s', async (_n, devices, offered, picked) => {
    const wizard = await wizardOn({ list_devices: devices }, { device: MIC.id });
    expect(systemAudioOffered(h.state)).toBe(offered);
    if (offered) {
      await wizard.pickSource(true);
      expect(h.state.device).toBe(picked);
    }
    // The microphone card stores the default input device, whatever was chosen before.
    await wizard.pickSource(false);
    expect(h.state.device).toBe('');
    expect(saved().map((s) => s.device)).toEqual(offered ? [picked, null] : [null]);
  });
});

describe('speech model', () => {
  it.each([
    // [name, models, downloading, queue, pick, downloads, queue after, activations, wantQuant]
    ['catalogue not arrived: only selects', [], null, [], 'q8_0', [], [], [], null],
    ['not installed, nothing running: downloads', NONE, null, [], 'q8_0', ['q8_0'], [], [], 'q8_0'],
    ['not installed, a language model downloading: queued', NONE, 'aiengine', ['translate'], 'q4_k', [], ['translate', 'q4_k'], [], 'q4_k'],
    ['already downloading: nothing new', NONE, 'q8_0', [], 'q8_0', [], [], [], null],
    ['already queued: nothing new', NONE, 'aiengine', ['q8_0'], 'q8_0', [], ['q8_0'], [], null],
    ['installed, not active: switches', SOME, null, [], 'tiny', [], [], ['tiny'], null],
    ['installed and active: nothing', SOME, null, [], 'q6_k', [], [], [], null],
  ])('%s', async (_n, models, downloading, queue, pick, downloads, queueAfter, activations, want) => {
    const wizard = await wizardOn({ list_models: models });
    h.state.downloading = downloading;
    h.state.dlQueue = [...queue];
    wizard.pickSpeechModel(pick);
    await h.settle();
    expect(wizard.pickedTier).toBe(pick);
    expect(h.state.tierIdx).toBe(speechModelTiers.findIndex((t) => t.quant === pick));
    expect(h.fake.commands('download_model').map(([, a]) => a.quant)).toEqual(downloads);
    expect(h.state.dlQueue).toEqual(queueAfter);
    expect(h.fake.commands('set_active_model').map(([, a]) => a.quant)).toEqual(activations);
    expect(h.state.wantQuant).toBe(want);
  });

  it('a queued pick becomes the active model when its download ends', async () => {
    const wizard = await wizardOn();
    h.state.downloading = 'aiengine';
    wizard.pickSpeechModel('q4_k');
    h.send('model:done', { quant: 'aiengine', path: '/llm/engine' });
    await h.settle();
    expect(h.fake.commands('download_model').map(([, a]) => a.quant)).toEqual(['q4_k']);
    h.send('model:done', { quant: 'q4_k', path: '/m/q4_k' });
    await h.settle();
    expect(h.fake.commands('set_active_model')).toEqual([['set_active_model', { quant: 'q4_k' }]]);
  });
});

describe('finishing', () => {
  it.each([
    // [name, listen, status, downloading, queue, hotkey, starts, autoListen]
    ['skip: stores onboarded, starts nothing', false, 'ready', null, [], 'Alt+Space', [], false],
    ['start listening with a model ready', true, 'ready', null, [], 'Alt+Space', ['start_listening'], false],
    ['start listening while the speech model downloads', true, 'ready', 'q8_0', [], '', [], true],
    ['start listening with a speech model queued', true, 'ready', 'translate', ['q4_k'], '', [], true],
    ['start listening while a language model downloads', true, 'ready', 'translate', [], '', ['start_listening'], false],
    ['start listening while already listening: the session goes on', true, 'listening', null, [], '', [], false],
  ])('%s', async (_n, listen, status, downloading, queue, hotkey, starts, autoListen) => {
    const wizard = await wizardOn({}, { onboarded: false });
    h.state.showOnboarding = true;
    h.state.status = status;
    h.state.downloading = downloading;
    h.state.dlQueue = [...queue];
    h.state.hotkey = hotkey;
    await wizard.finishWizard(listen);
    await h.settle();
    expect(h.state.showOnboarding).toBe(false);
    const last = saved().at(-1);
    expect(last.onboarded).toBe(true);
    expect(last.hotkey).toBe(hotkey.trim() ? hotkey : null);
    expect(h.state.hotkey).toBe(hotkey.trim() ? hotkey : '');
    expect(h.fake.commands('start_listening', 'stop_listening', 'download_model').map(([c]) => c)).toEqual(starts);
    expect(h.state.autoListen).toBe(autoListen);
  });

  it('closes at once on "Start listening" during a download, and listens when the engine is ready', async () => {
    const wizard = await wizardOn({ list_models: SOME });
    h.state.showOnboarding = true;
    h.state.downloading = 'q8_0';
    h.state.wantQuant = 'q8_0';
    await wizard.finishWizard(true);
    expect(h.state.showOnboarding).toBe(false);
    h.send('model:done', { quant: 'q8_0', path: '/m/q8_0' });
    await h.settle();
    h.send('stt:status', { state: 'loading' });
    expect(h.fake.commands('start_listening')).toEqual([]);
    h.send('stt:status', { state: 'ready' });
    await h.settle();
    expect(h.fake.commands('start_listening')).toHaveLength(1);
  });

  it('first use without a model: fetches one, then listens once it is in', async () => {
    const wizard = await wizardOn({}, { onboarded: false });
    h.state.showOnboarding = true;
    h.state.status = 'error';
    h.state.hotkey = '   ';
    await wizard.finishWizard(true);
    await h.settle();
    expect([h.state.showOnboarding, saved().at(-1).onboarded, saved().at(-1).hotkey]).toEqual([false, true, null]);
    expect(h.fake.commands('download_model')).toEqual([['download_model', { quant: 'q8_0' }]]);
    expect(h.state.autoListen).toBe(true);
    h.send('model:progress', { quant: 'q8_0', received: 5, total: 10 });
    h.send('model:done', { quant: 'q8_0', path: '/m/q8_0' });
    await h.settle();
    expect(h.fake.commands('set_active_model')).toEqual([['set_active_model', { quant: 'q8_0' }]]);
    h.send('stt:status', { state: 'loading' });
    expect(h.fake.commands('start_listening')).toEqual([]);
    h.send('stt:status', { state: 'ready' });
    await h.settle();
    expect(h.fake.commands('start_listening')).toEqual([['start_listening', { device: null, lang: null }]]);
    expect(h.state.autoListen).toBe(false);
  });

  it('a failed save still closes the wizard', async () => {
    const wizard = await wizardOn({ set_settings: reject('disk full') });
    h.state.showOnboarding = true;
    await wizard.finishWizard(false);
    expect(h.state.showOnboarding).toBe(false);
    expect(h.state.error).toBe('disk full');
  });
});

describe('derived texts', () => {
  it.each([
    [null, [], ''],
    ['aiengine', [], 'AI engine'],
    ['translate', [], 'Translation'],
    ['assistant', [], 'Summaries and explanations'],
    ['q8_0', [], 'Best speech model'],
    ['tiny', [], 'Tiny speech model'],
    ['speakers', [], 'model'],
  ])('downloading %s reads %j', (downloading, dlQueue, label) => {
    expect(downloadLabel({ downloading, dlQueue })).toBe(label);
  });

  it.each([
    [{ downloading: 'q8_0', dlQueue: ['translate'], dlReceived: 37, dlTotal: 100 }, 37, 'Downloading the Best speech model: 37%, 1 more waiting. It keeps going after you close this.'],
    [{ downloading: 'q8_0', dlQueue: [], dlReceived: 2, dlTotal: 3 }, 67, 'Downloading the Best speech model: 67%. It keeps going after you close this.'],
    [{ downloading: 'translate', dlQueue: [], dlReceived: 5, dlTotal: 0 }, 0, 'Downloading the Translation: 0%. It keeps going after you close this.'],
    [{ downloading: null, dlQueue: [], dlReceived: 0, dlTotal: 0 }, 0, null],
  ])('step 6 download line %#', (state, percent, text) => {
    expect(readyDownloadText(state)).toBe(text);
    expect(wizardPercent(state)).toBe(percent);
  });

  it.each([
    ['', 'Ctrl+Shift+Space'],
    ['   ', 'Ctrl+Shift+Space'],
    [' Alt+D ', 'Alt+D'],
  ])('hot key %j shows as %s', (hotkey, shown) => expect(hotkeyShown({ hotkey })).toBe(shown));

  it.each([
    // [name, ai, aiModels, downloading, queue, translate card, size, assistant card, step 3 label, translation offered]
    ['nothing yet', {}, AI_MODELS, null, [], '2.5 GB · click to download', '2.5 GB', '3.3 GB · click to download', 'Skip for now', false],
    ['engine in: the model alone', { engine: true }, AI_MODELS, null, [], '2.5 GB · click to download', '2.5 GB', '3.3 GB · click to download', 'Skip for now', false],
    ['no rows yet', {}, [], null, [], '… · click to download', '…', '… · click to download', 'Skip for now', false],
    ['engine downloading, translation waiting', {}, AI_MODELS, 'aiengine', ['translate'], 'Queued', '2.5 GB', '3.3 GB · click to download', 'Continue', true],
    ['translation downloading', { engine: true }, AI_MODELS, 'translate', [], '42%', '2.5 GB', '3.3 GB · click to download', 'Continue', true],
    ['assistant present', { engine: true, assistant: true, assistantModel: true }, [row('translate', 2375), row('assistant', 3100, true)], null, [], '2.5 GB · click to download', '2.5 GB', 'Installed', 'Continue', false],
    ['translation present', { engine: true, translate: true, translateModel: true }, [row('translate', 2375, true), row('assistant', 3100)], null, [], 'Installed', '2.5 GB', '3.3 GB · click to download', 'Continue', true],
  ])('language models: %s', async (_n, ai, aiModels, downloading, queue, translate, size, assistant, label, offered) => {
    const withEngine = aiModels.some((m) => m.quant === 'aiengine') || aiModels.length === 0 ? aiModels : [row('aiengine', 40), ...aiModels];
    await wizardOn({ ai_models: withEngine, ai_status: { engine: false, translate: false, assistant: false, translateModel: false, assistantModel: false, ...ai } });
    h.state.downloading = downloading;
    h.state.dlQueue = queue;
    h.state.dlReceived = 42;
    h.state.dlTotal = 100;
    expect(aiCardSize(h.page, 'translate')).toBe(size);
    expect(aiCard(h.page, 'translate').status).toBe(translate);
    expect(aiCard(h.page, 'assistant').status).toBe(assistant);
    expect(primaryLabel(h.page, 2)).toBe(label);
    expect(translationOffered(h.page)).toBe(offered);
    expect(aiCard(h.page, 'translate').locked).toBe(translate === 'Installed' || translate === 'Queued' || translate === '42%');
  });

  it('adds the engine pack to a card only while the engine is missing', async () => {
    await wizardOn({ ai_models: [row('aiengine', 1000), row('translate', 2000)] });
    expect(aiCardSize(h.page, 'translate')).toBe('3.1 GB');
    h.state.ai = { ...h.state.ai, engine: true };
    expect(aiCardSize(h.page, 'translate')).toBe('2.1 GB');
  });

  it.each([
    // [name, models, downloading, queue, picked, per tier: [line, status, selected]]
    ['nothing picked: the active model is selected', SOME, null, [], null, [['78 MB · Starts in seconds', 'Downloaded', false], ['480 MB · Smallest full model', '', false], ['700 MB · Middle ground', 'Active', true], ['938 MB · Recommended', '', false]]],
    ['a download and a queued one', NONE, 'q8_0', ['q4_k'], 'q4_k', [['78 MB · Starts in seconds', '', false], ['480 MB · Smallest full model', 'Queued', true], ['700 MB · Middle ground', '', false], ['938 MB · Recommended', '37%', false]]],
    ['no catalogue', [], null, [], 'q8_0', [['… · Starts in seconds', '', false], ['… · Smallest full model', '', false], ['… · Middle ground', '', false], ['… · Recommended', '', true]]],
  ])('speech cards: %s', async (_n, models, downloading, queue, picked, expected) => {
    await wizardOn({ list_models: models });
    Object.assign(h.state, { downloading, dlQueue: queue, dlReceived: 37, dlTotal: 100 });
    expect(speechModelTiers.map((t) => tierCard(h.page, t, picked)).map((c) => [c.line, c.status, c.selected])).toEqual(expected);
    expect(speechDownloadPending(h.state)).toBe(downloading === 'q8_0');
  });
});

describe('a refused hot key', () => {
  const SPACE = 'invalid hotkey "Space": "Space" types a character: add Ctrl, Alt or Super to it';

  it('stays marked through the last step, the finish and a replay; "Ready" names no key', async () => {
    const wizard = await wizardOn(hotkeyRule({ Space: SPACE }), { onboarded: false, translateLang: 'es' });
    h.state.showOnboarding = true;
    wizard.open();
    await h.settle();
    // Step 5: the field is saved and refused.
    h.state.hotkey = 'Space';
    expect(await h.page.saveHotkey()).toBe(SPACE);
    expect([h.state.hotkeyError, h.state.notice, readyHotkey(h.state)]).toEqual([SPACE, SPACE, null]);
    // Finishing saves again: refused again, so the mark stays.
    await wizard.finishWizard(false);
    await h.settle();
    expect(saved().at(-1)).toMatchObject({ hotkey: 'Space', onboarded: true });
    expect([h.state.showOnboarding, h.state.hotkeyError]).toEqual([false, SPACE]);
    // A replay that clears a translation target saves too: still refused, still marked.
    h.state.translateLang = 'de';
    h.state.showOnboarding = true;
    wizard.open();
    await h.settle();
    expect(saved().at(-1).translateLang).toBeNull();
    expect(h.state.hotkeyError).toBe(SPACE);
    // Only a key that registers takes the mark away.
    h.state.hotkey = 'Alt+D';
    expect(await h.page.saveHotkey()).toBeNull();
    expect([h.state.hotkeyError, readyHotkey(h.state)]).toEqual([null, 'Alt+D']);
  });

  it('"Ready" names no key while the save of the field is unanswered', async () => {
    const answer = defer();
    await wizardOn({ set_settings: answer });
    h.state.hotkey = 'Alt+D';
    const saving = h.page.saveHotkey();
    expect(readyHotkey(h.state)).toBeNull();
    answer.resolve(null);
    await saving;
    expect(readyHotkey(h.state)).toBe('Alt+D');
  });

  it.each([
    // [hot key typed, refused, saves pending, key held, failed save, "Ready" names, refused block]
    ['', null, 0, 'Ctrl+Shift+Space', null, 'Ctrl+Shift+Space', null],
    ['   ', null, 0, 'Ctrl+Shift+Space', null, 'Ctrl+Shift+Space', null],
    [' Alt+D ', null, 0, ' Alt+D ', null, 'Alt+D', null],
    ['Space', SPACE, 0, null, null, null, SPACE],
    ['', SPACE, 0, null, 'disk full', null, SPACE],
    ['Alt+D', null, 1, 'Ctrl+Shift+Space', 'disk full', null, null],
    ['Alt+D', null, 0, 'Ctrl+Shift+Space', 'disk full', null, 'disk full'],
    ['Alt+D', null, 0, 'Alt+D', 'disk full', 'Alt+D', null],
    ['Alt+D', null, 0, null, null, null, null],
  ])('hot key %j refused %j, %i saves pending, %j held, save failed with %j: "Ready" names %j, refused block %j', (hotkey, hotkeyError, hotkeySaving, hotkeyHeld, hotkeySaveError, shown, refusal) => {
    const state = { hotkey, hotkeyError, hotkeySaving, hotkeyHeld, hotkeySaveError };
    expect([readyHotkey(state), hotkeyRefusal(state)]).toEqual([shown, refusal]);
  });
});

describe('a save that fails before it reaches the hot key', () => {
  // The settings file cannot be written: the back end keeps the key it had registered, and
  // "get_hotkey_error" finds nothing wrong.
  it('"Ready" names only the key still registered, else says why there is none', async () => {
    const rule = hotkeyRule({});
    await wizardOn({ ...rule, set_settings: reject('disk full') }, { hotkey: 'Alt+D' });
    expect([readyHotkey(h.state), hotkeyRefusal(h.state)]).toEqual(['Alt+D', null]);
    h.state.hotkey = 'Ctrl+Alt+K';
    expect(await h.page.saveHotkey()).toBe('disk full');
    expect([h.state.hotkeyError, readyHotkey(h.state), hotkeyRefusal(h.state)]).toEqual([null, null, 'disk full']);
    // Typed back, the key registered all along is named again, though its save fails too.
    h.state.hotkey = 'Alt+D';
    expect(await h.page.saveHotkey()).toBe('disk full');
    expect([readyHotkey(h.state), hotkeyRefusal(h.state)]).toEqual(['Alt+D', null]);
    // Once the file can be written, the new key is registered and named.
    h.fake.answers.set_settings = rule.set_settings;
    h.state.hotkey = 'Ctrl+Alt+K';
    expect(await h.page.saveHotkey()).toBeNull();
    expect([readyHotkey(h.state), hotkeyRefusal(h.state)]).toEqual(['Ctrl+Alt+K', null]);
  });

  it('an older save that failed does not undo a newer one that was taken', async () => {
    const older = defer();
    const newer = defer();
    const answers = [older, newer];
    await wizardOn({ set_settings: () => answers.shift(), get_hotkey_error: null }, { hotkey: 'Alt+D' });
    h.state.hotkey = 'Ctrl+Alt+K';
    const first = h.page.saveHotkey();
    h.state.hotkey = 'Ctrl+Alt+J';
    const second = h.page.saveHotkey();
    older.reject('disk full');
    await h.settle();
    newer.resolve(null);
    expect([await first, await second]).toEqual(['disk full', null]);
    await h.settle();
    expect([readyHotkey(h.state), hotkeyRefusal(h.state)]).toEqual(['Ctrl+Alt+J', null]);
  });
});
