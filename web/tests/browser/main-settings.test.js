// The Settings view and the setup wizard in headless Chromium against a fake back end: fixtures
// of command answers and events in; visible texts, enabled controls, the commands sent and where
// the keyboard focus goes out; and a screenshot of each state at the two window sizes.
import { describe, expect, it } from 'vitest';
import path from 'node:path';
import { calls, dispatch, nextFrame, pagesInChromium, shotDir, SIZES, startUpSettled, tabWalk } from './harness.js';

const openPage = pagesInChromium();

const row = (quant, sizeMb, installed = false, active = false) => ({
  quant,
  sizeMb,
  installed,
  path: installed ? `/home/ada/.local/share/murmurline/models/${quant}.bin` : '',
  active,
});
const MODELS = [row('tiny', 78, true), row('q4_k', 480), row('q6_k', 700), row('q8_0', 938, true, true)];
const NONE = MODELS.map((m) => ({ ...m, installed: false, active: false, path: '' }));
const AI_MODELS = [row('aiengine', 40), row('translate', 2375), row('assistant', 3100)];
const AI_OFF = { engine: false, translate: false, assistant: false, translateModel: false, assistantModel: false };
const STORAGE = { modelsBytes: 1_016_000_000, libraryBytes: 2_400_000 };
const ENGINE = {
  dll: '/usr/lib/murmurline/libwhisper-cpu-avx2-with-a-rather-long-build-tag.so',
  model: '/home/ada/.local/share/com.brookvale.stt/models/ggml-large-v3-turbo-q8_0.bin',
};
const MIC = { id: 'alsa_input.usb-mic', label: 'USB Microphone' };
const MONITOR = { id: 'alsa_output.pci.analog-stereo.monitor', label: 'Monitor of Built-in Audio' };

async function openMain({ width = 1100, height = 720, invoke = {}, reject = {}, hotkeys = null, shell = {}, settings = { onboarded: true } } = {}) {
  const answers = {
    message_dialog: true,
    ...shell,
    invoke: {
      get_status: { state: 'ready' },
      list_models: MODELS,
      list_devices: [MIC, MONITOR],
      get_settings: settings,
      ai_status: AI_OFF,
      ai_models: AI_MODELS,
      check_updates: null,
      storage_info: STORAGE,
      engine_info: ENGINE,
      ...invoke,
    },
    reject,
    ...(hotkeys ? { hotkeys } : {}),
  };
  const opened = await openPage('', { width, height, answers });
  await expect.poll(() => opened.tab.locator('h1').textContent()).toBe('Murmurline');
  await startUpSettled(opened.tab);
  return opened;
}

const sent = async (tab, cmd) =>
  (await calls(tab)).filter((c) => c.kind === 'invoke' && c.cmd === cmd).map((c) => c.args);
const savedSettings = async (tab) => (await sent(tab, 'set_settings')).map((a) => a.settings);
// `scrollTo`: a selector brought into view (the end of the view's scrolling column) first.
const shotBoth = async (tab, name, scrollTo = null) => {
  for (const [w, h] of SIZES) {
    await tab.setViewportSize({ width: w, height: h });
    if (scrollTo) await tab.locator(scrollTo).first().evaluate((e) => e.scrollIntoView({ block: 'end' }));
    await tab.screenshot({ path: path.join(shotDir, `main-${name}-${w}x${h}.png`) });
  }
  await tab.setViewportSize({ width: SIZES[0][0], height: SIZES[0][1] });
};
const button = (tab, name) => tab.getByRole('button', { name, exact: true });
const openSettings = async (tab) => {
  await tab.locator('nav .item', { hasText: 'Settings' }).click();
  await expect.poll(() => tab.locator('.storage .bytes').first().textContent()).not.toBe('…');
};
const setAnswer = (tab, cmd, value) =>
  tab.evaluate(([c, v]) => {
    window.__answers.invoke[c] = v;
  }, [cmd, value]);
const focused = (tab) =>
  tab.evaluate(() => {
    const e = document.activeElement;
    const t = (n) => n.textContent.replace(/\s+/g, ' ').trim();
    if (e.getAttribute('aria-label')) return e.getAttribute('aria-label');
    if (e.tagName === 'SELECT') return t(e.labels[0].firstElementChild);
    if (e.labels?.length) return t(e.labels[0]);
    return t(e) || e.tagName;
  });
const focusInWizard = (tab) => tab.evaluate(() => Boolean(document.activeElement.closest('[role=dialog]')));

// What the Settings view shows, read in one go.
const settingsView = (tab) =>
  tab.evaluate(() => {
    const t = (e) => e.textContent.replace(/\s+/g, ' ').trim();
    const all = (sel) => [...document.querySelectorAll(sel)];
    const byText = (label) => all('button').find((b) => t(b) === label);
    return {
      sections: all('.column > section > h3').map(t),
      tier: t(document.querySelector('.tiers .current')),
      sliderDisabled: document.querySelector('input[type=range]').disabled,
      facts: all('.facts span').map(t),
      action: all('.speech .action').map(t),
      notes: all('.speech .note').map(t),
      ai: all('.ai .row').map((r) => [t(r.querySelector('.title')), t(r.querySelector('.state'))]),
      aiDownloadsDisabled: all('.ai .row button').filter((b) => t(b) === 'Download').map((b) => b.disabled),
      perSentence: all('.ai .check').map(t),
      storage: all('.storage .bytes').map(t),
      deletionsDisabled: ['Delete downloaded models…', 'Delete all Murmurline data…'].map((l) => byText(l).disabled),
      storageNote: all('.storage-note').map(t),
      settingsNote: all('.settings-note').map(t),
      tech: all('details .tech').map(t),
    };
  });

describe('Settings view', () => {
  it.each([
    {
      name: 'idle',
      shot: 'settings',
      expect: {
        sections: ['Speech model', 'AI', 'App', 'Library', 'Storage'],
        tier: 'Best',
        sliderDisabled: false,
        facts: ['Accuracy: Best', 'Speed: Fast', 'Size: 938 MB'],
        action: ['This model is active.'],
        notes: [],
        // A language model's size is its sizeMb in MiB, written in decimal units: 2,375 → 2.5 GB.
        ai: [
          ['Translation', '2.5 GB Download'],
          ['Summaries and explanations', '3.3 GB Download'],
        ],
        aiDownloadsDisabled: [false, false],
        perSentence: [],
        storage: ['1.0 GB', '2 MB'],
        deletionsDisabled: [false, false],
        tech: [`Loaded engine: ${ENGINE.dll}`, `Loaded model: ${ENGINE.model}`],
      },
    },
    {
      name: 'listening: deletions off, switching explained',
      shot: 'settings-listening',
      scroll: '.closing',
      reject: { set_active_model: 'stop listening before switching models' },
      act: async (tab) => {
        await dispatch(tab, 'stt:status', { state: 'listening' });
        await dispatch(tab, 'session:start', { kind: 'listen', device: null });
        // Choosing an installed tier still asks; the back end's refusal lands in the settings note.
        await button(tab, 'Tiny').click();
      },
      expect: {
        notes: [
          'Tiny is made for slow connections and older computers. It makes more mistakes than the other models, live text arrives after each pause instead of while you talk, and it cannot tell speakers apart while listening live.',
          'Stop listening to switch models.',
        ],
        deletionsDisabled: [true, true],
        sliderDisabled: false,
        settingsNote: ['stop listening before switching models'],
      },
      sent: { set_active_model: [{ quant: 'tiny' }] },
    },
    {
      name: 'Tiny active: its note with the active line',
      invoke: { list_models: [row('tiny', 78, true, true), row('q8_0', 938, true)] },
      expect: {
        tier: 'Tiny',
        facts: ['Accuracy: Tiny', 'Speed: Fastest', 'Size: 78 MB'],
        action: ['This model is active.'],
        notes: [
          'Tiny is made for slow connections and older computers. It makes more mistakes than the other models, live text arrives after each pause instead of while you talk, and it cannot tell speakers apart while listening live.',
        ],
      },
    },
    {
      name: 'catalogue not arrived: no size, no action',
      invoke: { list_models: [], ai_models: [] },
      expect: {
        tier: 'Best',
        facts: ['Accuracy: Best', 'Speed: Fast', 'Size: …'],
        action: [],
        ai: [
          ['Translation', '… Download'],
          ['Summaries and explanations', '… Download'],
        ],
      },
    },
    {
      name: 'a speech-model download: slider, downloads and deletions off; labels still select',
      shot: 'settings-download',
      act: async (tab) => {
        await button(tab, 'Good').click();
        await button(tab, 'Download (480 MB)').click();
        await dispatch(tab, 'model:progress', { quant: 'q4_k', received: 42, total: 100 });
        await button(tab, 'Great').click();
        await button(tab, 'Good').click();
      },
      expect: {
        tier: 'Good',
        sliderDisabled: true,
        action: ['42% ✕'],
        aiDownloadsDisabled: [true, true],
        deletionsDisabled: [true, true],
      },
      sent: { download_model: [{ quant: 'q4_k' }], set_active_model: [] },
    },
    {
      name: 'translation asked while the engine is missing: "Engine {}, then this"',
      shot: 'settings-engine',
      act: async (tab) => {
        await tab.locator('.ai .row', { hasText: 'Translation' }).getByRole('button', { name: 'Download' }).click();
        await dispatch(tab, 'model:progress', { quant: 'aiengine', received: 1, total: 10 });
      },
      expect: {
        ai: [
          ['Translation', '2.5 GB Engine 10%, then this ✕'],
          ['Summaries and explanations', '3.3 GB Download'],
        ],
        aiDownloadsDisabled: [true],
      },
      sent: { download_model: [{ quant: 'aiengine' }] },
      after: async (tab) => {
        await tab.locator('.ai .row', { hasText: 'Translation' }).getByRole('button', { name: 'Cancel the download' }).click();
        expect(await sent(tab, 'cancel_download')).toEqual([{}]);
        await dispatch(tab, 'model:error', { quant: 'aiengine', message: 'download cancelled' });
        expect((await settingsView(tab)).ai[0]).toEqual(['Translation', '2.5 GB Download']);
        expect((await settingsView(tab)).settingsNote).toEqual(['download cancelled']);
      },
    },
    {
      name: 'the engine in: the model downloads with its own progress',
      act: async (tab) => {
        await tab.locator('.ai .row', { hasText: 'Translation' }).getByRole('button', { name: 'Download' }).click();
        await dispatch(tab, 'model:done', { quant: 'aiengine', path: '/llm/engine' });
        await dispatch(tab, 'model:progress', { quant: 'translate', received: 3, total: 4 });
      },
      expect: {
        ai: [
          ['Translation', '2.5 GB 75% ✕'],
          ['Summaries and explanations', '3.3 GB Download'],
        ],
      },
      sent: { download_model: [{ quant: 'aiengine' }, { quant: 'translate' }] },
    },
    {
      name: 'both language models in: chips and the per-sentence choice',
      shot: 'settings-ai',
      invoke: {
        ai_status: { engine: true, translate: true, assistant: true, translateModel: true, assistantModel: true },
        ai_models: [row('aiengine', 40, true), row('translate', 2375, true), row('assistant', 3100, true)],
      },
      expect: {
        ai: [
          ['Translation', '2.5 GB Installed'],
          ['Summaries and explanations', '3.3 GB Installed'],
        ],
        perSentence: ['Translate each sentence as soon as it ends, instead of waiting for a pause in speech'],
      },
    },
  ])('$name', async ({ invoke = {}, reject = {}, act, expect: shown, sent: commands = {}, after, shot, scroll }) => {
    const { tab, context, problems } = await openMain({ invoke, reject });
    await openSettings(tab);
    if (act) await act(tab);
    await expect.poll(() => settingsView(tab)).toMatchObject(shown);
    for (const [cmd, args] of Object.entries(commands)) expect(await sent(tab, cmd)).toEqual(args);
    if (shot) await shotBoth(tab, shot, scroll);
    if (after) await after(tab);
    expect(problems).toEqual([]);
    await context.close();
  });

  it('every other control saves at once; a refused launch at login flips back with its text', async () => {
    const { tab, context, problems } = await openMain({
      settings: { onboarded: true, autoDeleteDays: 7 },
      reject: { set_autostart: 'cannot write ~/.config/autostart/murmurline.desktop' },
    });
    await openSettings(tab);
    const retention = tab.getByRole('combobox', { name: 'Automatically delete old sessions' });
    // A hand-written 7 matches no choice: nothing is selected until the user picks one.
    expect(await retention.evaluate((s) => s.selectedIndex)).toBe(-1);
    expect(await retention.locator('option').allTextContents()).toEqual(['Never (keep everything)', 'After 90 days', 'After 30 days']);
    await retention.selectOption({ label: 'After 30 days' });
    await tab.getByLabel('Use the graphics card when available (faster)').uncheck();
    await tab.getByLabel('Share anonymous usage statistics').uncheck();
    expect((await savedSettings(tab)).map((s) => [s.autoDeleteDays, s.gpu, s.analytics])).toEqual([
      [30, null, null],
      [30, false, null],
      [30, false, false],
    ]);
    // Retention deletes nothing now: only the next start's retention step does.
    expect(await sent(tab, 'delete_older_than')).toEqual([]);

    const autostart = tab.getByLabel('Start at login (minimized to the system tray)');
    await autostart.click();
    expect(await sent(tab, 'set_autostart')).toEqual([{ enabled: true }]);
    await expect.poll(() => autostart.isChecked()).toBe(false);
    expect((await settingsView(tab)).settingsNote).toEqual(['cannot write ~/.config/autostart/murmurline.desktop']);

    // An installed tier switches at once, from its label or the slider.
    await button(tab, 'Tiny').click();
    expect(await sent(tab, 'set_active_model')).toEqual([{ quant: 'tiny' }]);
    expect((await settingsView(tab)).settingsNote).toEqual(['Switched to the "Tiny" model.']);
    expect(await tab.locator('.closing').textContent()).toBe('Changes are saved automatically.');
    expect(await tab.locator('details').getAttribute('open')).toBeNull();
    expect(problems).toEqual([]);
    await context.close();
  });

  it('deletes the models, then all data; refusals show their text and nothing restarts', async () => {
    const { tab, context, problems } = await openMain({
      invoke: { ai_status: { ...AI_OFF, engine: true, translate: true, translateModel: true }, ai_models: [row('aiengine', 40, true), row('translate', 2375, true), row('assistant', 3100)] },
      reject: { delete_all_data: 'a session is running' },
    });
    await openSettings(tab);
    await shotBoth(tab, 'settings-before-delete', '.closing');

    // Cancel sends nothing.
    await tab.evaluate(() => (window.__answers.message_dialog = false));
    const questions = async () => (await calls(tab)).filter((c) => c.op === 'message_dialog').length;
    const asked = await questions();
    await button(tab, 'Delete downloaded models…').click();
    // The question was asked and answered "Cancel"; a frame later nothing has been sent.
    await expect.poll(questions).toBe(asked + 1);
    await nextFrame(tab);
    expect(await sent(tab, 'delete_models')).toEqual([]);

    await tab.evaluate(() => (window.__answers.message_dialog = true));
    await setAnswer(tab, 'list_models', NONE);
    await setAnswer(tab, 'ai_status', { ...AI_OFF, engine: false });
    await setAnswer(tab, 'ai_models', AI_MODELS);
    await setAnswer(tab, 'storage_info', { modelsBytes: 0, libraryBytes: 2_400_000 });
    await button(tab, 'Delete downloaded models…').click();
    const dialogs = (await calls(tab)).filter((c) => c.op === 'message_dialog').map((c) => c.args);
    expect(dialogs.at(-1)).toEqual({
      title: 'Delete downloaded models',
      kind: 'warning',
      message: 'Delete all downloaded models (1.0 GB)? Murmurline offers the download again the next time you press Listen.',
      okLabel: 'OK',
      cancelLabel: 'Cancel',
    });
    await expect.poll(() => settingsView(tab)).toMatchObject({
      storageNote: ['Models deleted.'],
      storage: ['0 B', '2 MB'],
      action: ['Download (938 MB) One-time download, then transcription happens on this PC.'],
      ai: [
        ['Translation', '2.5 GB Download'],
        ['Summaries and explanations', '3.3 GB Download'],
      ],
      perSentence: [],
    });
    expect(await sent(tab, 'delete_models')).toEqual([{}]);
    await shotBoth(tab, 'settings-models-deleted', '.closing');

    await button(tab, 'Delete all Murmurline data…').click();
    await expect.poll(async () => (await settingsView(tab)).storageNote).toEqual(['a session is running']);
    expect(await sent(tab, 'restart_app')).toEqual([]);
    const last = (await calls(tab)).filter((c) => c.op === 'message_dialog').at(-1).args;
    expect([last.title, last.message]).toEqual([
      'Delete all Murmurline data',
      'Delete ALL Murmurline data on this PC? That removes downloaded models, every saved session in the Library, and all settings. Murmurline restarts afterwards. This cannot be undone.',
    ]);

    await tab.evaluate(() => delete window.__answers.reject.delete_all_data);
    await button(tab, 'Delete all Murmurline data…').click();
    await expect.poll(() => sent(tab, 'restart_app')).toEqual([{}]);
    expect(await sent(tab, 'delete_all_data')).toEqual([{}, {}]);
    expect((await settingsView(tab)).storageNote).toEqual([]);
    expect(problems).toEqual([]);
    await context.close();
  });

  it('every control is reached and used by keyboard, with the ring in the bright accent', async () => {
    const { tab, context, problems } = await openMain({
      invoke: { ai_status: { ...AI_OFF, engine: true, translate: true, translateModel: true }, ai_models: [row('aiengine', 40, true), row('translate', 2375, true), row('assistant', 3100)] },
    });
    await openSettings(tab);
    await tab.locator('nav .item', { hasText: 'Settings' }).focus();
    const order = await tabWalk(tab, 15, focused);
    expect(order).toEqual([
      'Tiny',
      'Good',
      'Great',
      'Best',
      'Speech model',
      'Download',
      'Translate each sentence as soon as it ends, instead of waiting for a pause in speech',
      'Start at login (minimized to the system tray)',
      'Use the graphics card when available (faster)',
      'Share anonymous usage statistics',
      'Replay the setup wizard',
      'Automatically delete old sessions',
      'Delete downloaded models…',
      'Delete all Murmurline data…',
      'Technical details',
    ]);
    // The disclosure opens by Enter; the ring is the bright accent.
    await tab.keyboard.press('Enter');
    expect(await tab.locator('details').getAttribute('open')).not.toBeNull();
    expect(await tab.evaluate(() => getComputedStyle(document.activeElement).outlineColor)).toBe('rgb(85, 181, 134)');
    await shotBoth(tab, 'settings-end', '.closing');

    // Use: a tier label by Enter, the slider by arrow keys (an installed tier switches), check
    // boxes by Space, the retention list by arrow keys.
    await button(tab, 'Good').focus();
    await tab.keyboard.press('Enter');
    expect((await settingsView(tab)).action).toEqual(['Download (480 MB) One-time download, then transcription happens on this PC.']);
    await tab.keyboard.press('Tab');
    await tab.keyboard.press('Tab');
    await tab.keyboard.press('Tab');
    expect(await focused(tab)).toBe('Speech model');
    // After the switch the catalogue comes back with Tiny active, and the selection follows it.
    await setAnswer(tab, 'list_models', MODELS.map((m) => ({ ...m, active: m.quant === 'tiny' })));
    await tab.keyboard.press('ArrowLeft');
    await expect.poll(() => sent(tab, 'set_active_model')).toEqual([{ quant: 'tiny' }]);
    await expect.poll(async () => (await settingsView(tab)).action).toEqual(['This model is active.']);
    await tab.keyboard.press('ArrowRight');
    expect((await settingsView(tab)).tier).toBe('Good');
    expect(await sent(tab, 'set_active_model')).toEqual([{ quant: 'tiny' }]);
    await tab.getByLabel('Use the graphics card when available (faster)').focus();
    await tab.keyboard.press('Space');
    await tab.getByRole('combobox', { name: 'Automatically delete old sessions' }).focus();
    await tab.keyboard.press('ArrowDown');
    await expect.poll(async () => (await savedSettings(tab)).map((s) => [s.gpu, s.autoDeleteDays])).toEqual([
      [false, null],
      [false, 90],
    ]);
    expect(problems).toEqual([]);
    await context.close();
  });
});

// What the wizard shows, read in one go.
const wizardView = (tab) =>
  tab.evaluate(() => {
    const t = (e) => e.textContent.replace(/\s+/g, ' ').trim();
    const dialog = document.querySelector('[role=dialog]');
    if (!dialog) return null;
    const all = (sel) => [...dialog.querySelectorAll(sel)];
    return {
      current: t(dialog.querySelector('.steps [aria-current=step]')),
      heading: t(dialog.querySelector('h2')),
      cards: all('.card').map((c) => [t(c), c.getAttribute('aria-pressed') === 'true', c.disabled]),
      notes: all('.note').map(t),
      download: all('.download .text, .downloading').map(t),
      actions: all('.actions button').map(t),
    };
  });
const wizardButton = (tab, name) => tab.locator('[role=dialog]').getByRole('button', { name, exact: true });

describe('setup wizard', () => {
  it('a first run through every step: source, model download, language models, languages, hot key, start', async () => {
    const { tab, context, problems } = await openMain({
      settings: {},
      invoke: { list_models: NONE, get_status: { state: 'error', message: 'no speech model installed' } },
    });
    await expect.poll(() => tab.locator('[role=dialog]').count()).toBe(1);
    expect(await focusInWizard(tab)).toBe(true);
    expect(await tab.locator('.frame').getAttribute('inert')).not.toBeNull();
    expect(await tab.locator('.steps li').allTextContents()).toEqual(['Source', 'Speech model', 'AI features', 'Language', 'Hotkey', 'Ready']);

    // 1: source. A monitor source offers system audio; the microphone is the default device.
    expect(await wizardView(tab)).toEqual({
      current: 'Source',
      heading: 'What should Murmurline listen to?',
      cards: [
        ['Microphone Your voice: dictation, meetings in the room, notes.', true, false],
        ['System audio What you hear: videos, calls, streams playing on this PC.', false, false],
      ],
      notes: ['You can switch anytime from the dropdown in Listen.'],
      download: [],
      actions: ['Continue'],
    });
    await shotBoth(tab, 'wizard-1-source');
    await wizardButton(tab, 'System audio What you hear: videos, calls, streams playing on this PC.').click();
    await expect.poll(async () => (await savedSettings(tab)).map((s) => s.device)).toEqual([MONITOR.id]);
    expect((await wizardView(tab)).cards.map((c) => c[1])).toEqual([false, true]);

    // 2: speech model. Nothing active, nothing picked: no card selected.
    await wizardButton(tab, 'Continue').click();
    expect(await wizardView(tab)).toMatchObject({
      current: 'Speech model',
      heading: 'Pick a speech model',
      cards: [
        ['Tiny 78 MB · Starts in seconds', false, false],
        ['Good 480 MB · Smallest full model', false, false],
        ['Great 700 MB · Middle ground', false, false],
        ['Best 938 MB · Recommended', false, false],
      ],
      notes: [
        'One download, then everything runs on this PC. Bigger models hear more accurately; Tiny is for slow connections and older computers.',
      ],
      download: [],
      actions: ['Back', 'Continue'],
    });
    await shotBoth(tab, 'wizard-2-speech');
    await wizardButton(tab, 'Best 938 MB · Recommended').click();
    expect(await sent(tab, 'download_model')).toEqual([{ quant: 'q8_0' }]);
    await expect.poll(async () => (await wizardView(tab)).download).toEqual(['Best speech model 0% · keeps downloading if you continue']);
    await dispatch(tab, 'model:progress', { quant: 'q8_0', received: 370, total: 1000 });
    expect(await wizardView(tab)).toMatchObject({
      cards: [
        ['Tiny 78 MB · Starts in seconds', false, false],
        ['Good 480 MB · Smallest full model', false, false],
        ['Great 700 MB · Middle ground', false, false],
        ['Best 938 MB · Recommended 37%', true, false],
      ],
      download: ['Best speech model 37% · keeps downloading if you continue'],
    });
    // Clicking the downloading card again starts nothing new.
    await wizardButton(tab, 'Best 938 MB · Recommended 37%').click();
    expect(await sent(tab, 'download_model')).toEqual([{ quant: 'q8_0' }]);
    await shotBoth(tab, 'wizard-2-speech-download');

    // 3: language models. Nothing present, nothing pending: "Skip for now".
    await wizardButton(tab, 'Continue').click();
    expect(await wizardView(tab)).toMatchObject({
      current: 'AI features',
      heading: 'AI features',
      cards: [
        ['Translation Live transcript translation into 53 languages (TranslateGemma). 2.5 GB · click to download', false, false],
        ['Summaries and explanations Meeting summaries and per-line explanations (Gemma 4). 3.3 GB · click to download', false, false],
      ],
      download: ['Best speech model 37% · keeps downloading if you continue'],
      actions: ['Back', 'Skip for now'],
    });
    await shotBoth(tab, 'wizard-3-ai');
    await tab.locator('[role=dialog] .card', { hasText: 'Translation' }).click();
    expect(await wizardView(tab)).toMatchObject({
      cards: [
        ['Translation Live transcript translation into 53 languages (TranslateGemma). Queued', true, true],
        ['Summaries and explanations Meeting summaries and per-line explanations (Gemma 4). 3.3 GB · click to download', false, false],
      ],
      actions: ['Back', 'Continue'],
    });
    await shotBoth(tab, 'wizard-3-ai-queued');

    // 4: languages. Translation is offered while its model is on its way.
    await wizardButton(tab, 'Continue').click();
    expect(await wizardView(tab)).toMatchObject({ current: 'Language', heading: 'Language and translation', notes: [] });
    const heard = tab.getByRole('combobox', { name: 'Language you will hear' });
    const target = tab.getByRole('combobox', { name: 'Translate the transcript into' });
    expect(await heard.locator('option').count()).toBe(40);
    expect(await heard.locator('option').first().textContent()).toBe('Auto-detect');
    expect(await target.locator('option').count()).toBe(54);
    expect(await target.locator('option').first().textContent()).toBe('No translation');
    expect(await tab.getByLabel('Translate each sentence as soon as it ends').count()).toBe(0);
    await heard.selectOption('th-TH');
    await target.selectOption('ja');
    await expect.poll(async () => (await savedSettings(tab)).map((s) => [s.lang, s.translateLang]).slice(-2)).toEqual([
      ['th-TH', null],
      ['th-TH', 'ja'],
    ]);
    expect(await tab.getByLabel('Translate each sentence as soon as it ends').isChecked()).toBe(true);
    await shotBoth(tab, 'wizard-4-language');
    // Every language name draws (the list opened out for the picture only).
    // (With a size the list is a listbox, no longer a combobox: reach it by its tag.)
    const list = tab.locator('[role=dialog] select').first();
    await list.evaluate((s) => s.setAttribute('size', '8'));
    await nextFrame(tab);
    await list.evaluate((s) => (s.scrollTop = s.options[12].offsetTop - s.options[0].offsetTop));
    await shotBoth(tab, 'wizard-4-language-names');
    await list.evaluate((s) => s.removeAttribute('size'));

    // 5: hot key. Spaces only: the default shows on the last step and is stored as unset.
    await wizardButton(tab, 'Continue').click();
    const hotkey = tab.getByRole('textbox', { name: 'Dictation hotkey' });
    expect(await hotkey.getAttribute('placeholder')).toBe('Ctrl+Shift+Space');
    expect(await hotkey.getAttribute('spellcheck')).toBe('false');
    await shotBoth(tab, 'wizard-5-hotkey');
    await hotkey.fill('   ');
    await hotkey.press('Enter');
    await expect.poll(async () => (await savedSettings(tab)).at(-1).hotkey).toBe('   ');

    // 6: ready, with the download still running and two more waiting.
    await wizardButton(tab, 'Continue').click();
    expect(await wizardView(tab)).toMatchObject({
      current: 'Ready',
      heading: 'You are ready',
      download: ['Downloading the Best speech model: 37%, 2 more waiting. It keeps going after you close this.'],
      actions: ['Back', 'Start listening'],
    });
    expect(await tab.locator('[role=dialog] .tip p').allTextContents()).toEqual([
      'Hit the green Listen button to transcribe what you hear, or press Ctrl+Shift+Space in any app to type with your voice.',
      'Every past session is saved in the Library in the sidebar, ready to search. It stays on this PC only.',
    ]);
    await shotBoth(tab, 'wizard-6-ready');

    // "Start listening" during the download closes at once; listening starts when the engine is ready.
    await wizardButton(tab, 'Start listening').click();
    await expect.poll(() => tab.locator('[role=dialog]').count()).toBe(0);
    const last = (await savedSettings(tab)).at(-1);
    expect([last.hotkey, last.onboarded, last.device, last.translateLang]).toEqual([null, true, MONITOR.id, 'ja']);
    expect(await sent(tab, 'start_listening')).toEqual([]);
    expect(await tab.locator('.frame').getAttribute('inert')).toBeNull();
    expect(await tab.locator('.listen-button, button', { hasText: 'Downloading…' }).count()).toBe(1);
    await dispatch(tab, 'model:done', { quant: 'q8_0', path: '/m/q8_0.bin' });
    await expect.poll(() => sent(tab, 'set_active_model')).toEqual([{ quant: 'q8_0' }]);
    await dispatch(tab, 'stt:status', { state: 'loading' });
    await dispatch(tab, 'stt:status', { state: 'ready' });
    await expect.poll(() => sent(tab, 'start_listening')).toEqual([{ device: MONITOR.id, lang: 'th-TH' }]);
    expect(problems).toEqual([]);
    await context.close();
  });

  it('without a monitor source only the microphone shows; "Skip setup" stores onboarded and starts nothing', async () => {
    const { tab, context, problems } = await openMain({
      settings: { device: MIC.id },
      invoke: { list_models: NONE, list_devices: [MIC] },
    });
    await expect.poll(() => tab.locator('[role=dialog]').count()).toBe(1);
    expect((await wizardView(tab)).cards.map((c) => c[0])).toEqual(['Microphone Your voice: dictation, meetings in the room, notes.']);
    await wizardButton(tab, 'Microphone Your voice: dictation, meetings in the room, notes.').click();
    await wizardButton(tab, 'Skip setup').click();
    await expect.poll(() => tab.locator('[role=dialog]').count()).toBe(0);
    const saves = await savedSettings(tab);
    expect(saves.map((s) => [s.device, s.onboarded])).toEqual([
      [null, null],
      [null, null],
      [null, true],
    ]);
    expect([...(await sent(tab, 'start_listening')), ...(await sent(tab, 'download_model'))]).toEqual([]);
    expect(problems).toEqual([]);
    await context.close();
  });

  it('an update that is required hides the wizard behind the blocking card', async () => {
    const { tab, context } = await openMain({
      settings: {},
      invoke: {
        list_models: NONE,
        check_updates: { latest: '2.0.0', url: 'https://example.invalid/dl', notes: '', updateAvailable: true, updateRequired: true },
      },
    });
    await expect.poll(() => tab.locator('[role=alertdialog]').count()).toBe(1);
    // The model list is in (the wizard would be due now): still no wizard behind the card.
    await startUpSettled(tab);
    expect(await tab.locator('[role=dialog]').count()).toBe(0);
    await context.close();
  });

  it('a replay from Settings: clears the translation target, keeps the keyboard inside, gives the focus back', async () => {
    const { tab, context, problems } = await openMain({
      settings: { onboarded: true, translateLang: 'es' },
      invoke: {
        ai_status: { engine: true, translate: true, assistant: false, translateModel: true, assistantModel: false },
        ai_models: [row('aiengine', 40, true), row('translate', 2375, true), row('assistant', 3100)],
      },
    });
    await openSettings(tab);
    const replay = button(tab, 'Replay the setup wizard');
    await replay.focus();
    await tab.keyboard.press('Enter');
    await expect.poll(() => tab.locator('[role=dialog]').count()).toBe(1);
    expect(await focusInWizard(tab)).toBe(true);
    await expect.poll(async () => (await savedSettings(tab)).map((s) => s.translateLang)).toEqual([null]);
    expect(await sent(tab, 'llm_unload')).toEqual([{}]);

    // Tab and Shift+Tab walk the wizard's controls round and round; nothing beneath is reached.
    const forward = [];
    for (let i = 0; i < 5; i++) {
      await tab.keyboard.press('Tab');
      expect(await focusInWizard(tab)).toBe(true);
      forward.push(await focused(tab));
    }
    expect(forward).toEqual([
      'Skip setup',
      'Microphone Your voice: dictation, meetings in the room, notes.',
      'System audio What you hear: videos, calls, streams playing on this PC.',
      'Continue',
      'Skip setup',
    ]);
    const ring = await tab.evaluate(() => getComputedStyle(document.activeElement).outlineColor);
    expect(ring).toBe('rgb(85, 181, 134)');
    await tab.keyboard.press('Shift+Tab');
    expect(await focused(tab)).toBe('Continue');
    await tab.keyboard.press('Shift+Tab');
    expect(await focused(tab)).toBe('System audio What you hear: videos, calls, streams playing on this PC.');

    // By keyboard to step 2 (the active model is selected), and Back: the focus stays in the panel.
    await tab.keyboard.press('Tab');
    await tab.keyboard.press('Enter');
    expect((await wizardView(tab)).cards.map((c) => c[1])).toEqual([false, false, false, true]);
    await tab.keyboard.press('Shift+Tab');
    expect(await focused(tab)).toBe('Back');
    await tab.keyboard.press('Enter');
    expect((await wizardView(tab)).current).toBe('Source');
    expect(await focusInWizard(tab)).toBe(true);
    await tab.keyboard.press('Tab');
    expect(await focusInWizard(tab)).toBe(true);

    // Step 3 with translation present: "Continue", its card locked; the other card costs its model alone.
    for (const _ of [1, 2]) await wizardButton(tab, 'Continue').click();
    expect(await wizardView(tab)).toMatchObject({
      cards: [
        ['Translation Live transcript translation into 53 languages (TranslateGemma). Installed', true, true],
        ['Summaries and explanations Meeting summaries and per-line explanations (Gemma 4). 3.3 GB · click to download', false, false],
      ],
      notes: ['Optional, and each one is a one-time download. The models run on this PC, so nothing you transcribe leaves your computer.', 'You can add or remove these later in Settings.'],
      actions: ['Back', 'Continue'],
    });
    await shotBoth(tab, 'wizard-3-ai-installed');

    // Leaving hands the focus back to the replay button; the view beneath is usable again.
    await wizardButton(tab, 'Skip setup').focus();
    await tab.keyboard.press('Enter');
    await expect.poll(() => tab.locator('[role=dialog]').count()).toBe(0);
    await expect.poll(() => focused(tab)).toBe('Replay the setup wizard');
    expect(await tab.locator('.frame').getAttribute('inert')).toBeNull();
    expect((await savedSettings(tab)).at(-1).translateLang).toBe(null);
    expect(problems).toEqual([]);
    await context.close();
  });

  it('a save that fails before the hot key: "Ready" names only the key still registered', async () => {
    const { tab, context, problems } = await openMain({
      settings: {},
      invoke: { list_models: NONE, list_devices: [MIC] },
      reject: { set_settings: 'disk full' },
    });
    await expect.poll(() => tab.locator('[role=dialog]').count()).toBe(1);
    for (const name of ['Continue', 'Continue', 'Skip for now', 'Continue']) await wizardButton(tab, name).click();
    const field = tab.getByRole('textbox', { name: 'Dictation hotkey' });
    const ready = async () => ({
      tip: await tab.locator('[role=dialog] .tip p').first().textContent(),
      refused: (await tab.locator('[role=dialog] .refused').allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim()),
    });
    const typeKey = async (key) => {
      const saves = (await savedSettings(tab)).length;
      await field.fill(key);
      await field.press('Tab');
      await expect.poll(async () => (await savedSettings(tab)).length).toBe(saves + 1);
      await wizardButton(tab, 'Continue').click();
    };

    // The settings file cannot be written: the new key is never registered, the default still is.
    await typeKey('Alt+D');
    await expect.poll(ready).toEqual({
      tip: 'Hit the green Listen button to transcribe what you hear.',
      refused: ['Dictation has no hotkey yet disk full Go back to change it, or change it later in Dictate.'],
    });
    expect(await tab.locator('[role=dialog]').textContent()).not.toContain('press Alt+D');
    await shotBoth(tab, 'wizard-6-ready-save-failed');

    // Typed back, the registered key is named again.
    await wizardButton(tab, 'Back').click();
    await typeKey('');
    await expect.poll(ready).toEqual({
      tip: 'Hit the green Listen button to transcribe what you hear, or press Ctrl+Shift+Space in any app to type with your voice.',
      refused: [],
    });

    // Once the file can be written, the new key is registered and named.
    await tab.evaluate(() => (window.__answers.reject = {}));
    await wizardButton(tab, 'Back').click();
    await typeKey('Alt+D');
    await expect.poll(ready).toEqual({
      tip: 'Hit the green Listen button to transcribe what you hear, or press Alt+D in any app to type with your voice.',
      refused: [],
    });
    expect(problems).toEqual([]);
    await context.close();
  });

  it('a refused hot key: marked on its step, not named on "Ready", still marked in Dictate and after a replay', async () => {
    const SPACE = 'invalid hotkey "Space": "Space" types a character: add Ctrl, Alt or Super to it';
    const { tab, context, problems } = await openMain({
      settings: {},
      invoke: { list_models: NONE, list_devices: [MIC] },
      hotkeys: { refused: { Space: SPACE } },
    });
    await expect.poll(() => tab.locator('[role=dialog]').count()).toBe(1);
    for (const name of ['Continue', 'Continue', 'Skip for now', 'Continue']) await wizardButton(tab, name).click();
    expect((await wizardView(tab)).current).toBe('Hotkey');

    // Left with Tab: saved, refused, and marked on the field as in the Dictate view.
    const field = tab.getByRole('textbox', { name: 'Dictation hotkey' });
    await field.fill('Space');
    await field.press('Tab');
    await expect.poll(() => field.getAttribute('aria-invalid')).toBe('true');
    expect(await tab.locator('#' + (await field.getAttribute('aria-describedby'))).textContent()).toBe(SPACE);
    expect(await tab.locator('.toast .message').textContent()).toBe(SPACE);
    await shotBoth(tab, 'wizard-5-hotkey-refused');

    // "Ready" names no key: it says there is none, and why.
    await wizardButton(tab, 'Continue').click();
    expect(await tab.locator('[role=dialog] .tip p').first().textContent()).toBe('Hit the green Listen button to transcribe what you hear.');
    expect((await tab.locator('[role=dialog] .refused').textContent()).replace(/\s+/g, ' ').trim()).toBe(
      `Dictation has no hotkey yet ${SPACE} Go back to change it, or change it later in Dictate.`,
    );
    expect(await tab.locator('[role=dialog]').textContent()).not.toContain('press Space');
    await shotBoth(tab, 'wizard-6-ready-hotkey-refused');

    // Leaving saves again: refused again, so the Dictate view still marks the key.
    await wizardButton(tab, 'Skip setup').click();
    await expect.poll(() => tab.locator('[role=dialog]').count()).toBe(0);
    expect((await savedSettings(tab)).at(-1)).toMatchObject({ hotkey: 'Space', onboarded: true });
    await tab.locator('nav .item', { hasText: 'Dictate' }).click();
    const dictateField = tab.getByLabel('Dictation hotkey');
    expect(await dictateField.inputValue()).toBe('Space');
    expect(await dictateField.getAttribute('aria-invalid')).toBe('true');
    expect(await tab.locator('#hotkey-error').textContent()).toBe(SPACE);
    await shotBoth(tab, 'dictate-after-wizard-hotkey-refused');

    // A replay does not take the mark away: its step shows it, and so does Dictate afterwards.
    await openSettings(tab);
    await button(tab, 'Replay the setup wizard').click();
    await expect.poll(() => tab.locator('[role=dialog]').count()).toBe(1);
    for (const name of ['Continue', 'Continue', 'Skip for now', 'Continue']) await wizardButton(tab, name).click();
    expect(await field.getAttribute('aria-invalid')).toBe('true');
    await wizardButton(tab, 'Skip setup').click();
    await expect.poll(() => tab.locator('[role=dialog]').count()).toBe(0);
    await tab.locator('nav .item', { hasText: 'Dictate' }).click();
    expect(await dictateField.getAttribute('aria-invalid')).toBe('true');

    // A key that registers clears it.
    await dictateField.fill('Ctrl+Alt+D');
    await dictateField.press('Enter');
    await expect.poll(() => dictateField.getAttribute('aria-invalid')).toBe('false');
    expect(problems).toEqual([]);
    await context.close();
  });
});
