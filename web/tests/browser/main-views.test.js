// The main window's frame and views in headless Chromium, against a fake back end: fixtures of
// command answers and events in, visible texts, enabled controls and commands sent out; and a
// screenshot of each state at the two window sizes.
import { describe, expect, it } from 'vitest';
import path from 'node:path';
import { calls, dispatch, pagesInChromium, shotDir, SIZES, startUpSettled, tabWalk, transitionsDone } from './harness.js';

const openPage = pagesInChromium();

const READY = { state: 'ready' };
const INSTALLED = [{ quant: 'q8_0', installed: true, active: true, size: 938e6 }];
const AI_ON = { engine: true, translate: true, assistant: true, translateModel: true, assistantModel: true };
const DEVICES = [
  { id: 'alsa_input.usb-mic', label: 'USB Microphone' },
  { id: 'alsa_output.pci.analog-stereo.monitor', label: 'Monitor of Built-in Audio' },
];

// The main page with the given command answers, after start-up settled.
async function openMain({ width = 1100, height = 720, invoke = {}, reject = {}, hotkeys = null, shell = {} } = {}) {
  const answers = {
    ...shell,
    invoke: {
      get_status: READY,
      list_models: INSTALLED,
      list_devices: DEVICES,
      get_settings: { onboarded: true },
      ai_status: { engine: false, translate: false, assistant: false },
      ai_models: [],
      check_updates: null,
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
const shotBoth = async (tab, name) => {
  for (const [w, h] of SIZES) {
    await tab.setViewportSize({ width: w, height: h });
    await tab.screenshot({ path: path.join(shotDir, `main-${name}-${w}x${h}.png`) });
  }
};
const text = (tab, sel) => tab.locator(sel).first().textContent();
const texts = (tab, sel) => tab.locator(sel).allTextContents();
const nav = (tab, label) => tab.locator('nav .item', { hasText: label }).click();
const button = (tab, name) => tab.getByRole('button', { name, exact: true });

async function listening(tab, kind = 'listen', device = null) {
  await dispatch(tab, 'stt:status', { state: 'listening' });
  await dispatch(tab, 'session:start', { kind, device });
}

describe('frame', () => {
  it.each([
    {
      name: 'update-bar',
      update: { latest: '1.4.0', url: 'https://example.invalid/dl', notes: 'Faster start', updateAvailable: true, updateRequired: false },
      bar: 'Version 1.4.0 is available: Faster start.',
      card: null,
    },
    {
      name: 'update-bar-no-notes',
      update: { latest: '1.4.0', url: 'https://example.invalid/dl', notes: '', updateAvailable: true, updateRequired: false },
      bar: 'Version 1.4.0 is available.',
      card: null,
    },
    {
      name: 'update-card',
      update: { latest: '2.0.0', url: 'https://example.invalid/dl', notes: '', updateAvailable: true, updateRequired: true },
      bar: null,
      card: 'This version of Murmurline has to be updated before it can keep running. The download only takes a moment.',
    },
    {
      name: 'update-card-notes',
      update: { latest: '2.0.0', url: 'https://example.invalid/dl', notes: 'security fix', updateAvailable: true, updateRequired: true },
      bar: null,
      card: 'This version of Murmurline has to be updated before it can keep running (security fix). The download only takes a moment.',
    },
  ])('update result $name', async ({ name, update, bar, card }) => {
    const { tab, context, problems } = await openMain({ invoke: { check_updates: update } });
    if (bar) {
      await expect.poll(() => text(tab, '.bar .text')).toBe(bar);
      await shotBoth(tab, name);
      await button(tab, 'Download').click();
      expect(await sent(tab, 'open_update_url')).toEqual([{ url: update.url }]);
      await button(tab, 'Later').click();
      expect(await tab.locator('.bar').count()).toBe(0);
    } else {
      expect(await tab.locator('.bar').count()).toBe(0);
    }
    if (card) {
      await expect.poll(() => text(tab, '[role=alertdialog] p')).toBe(card);
      // Nothing beneath the card can be reached: the keyboard stays on its one button.
      expect(await tab.evaluate(() => document.activeElement.textContent)).toBe('Download the update');
      for (let i = 0; i < 6; i++) {
        await tab.keyboard.press('Tab');
        expect(await tab.evaluate(() => Boolean(document.activeElement.closest('.frame')))).toBe(false);
      }
      await tab.getByRole('button', { name: 'Download the update' }).focus();
      expect(await tab.locator('.frame').getAttribute('inert')).not.toBeNull();
      await shotBoth(tab, name);
      await tab.keyboard.press('Enter');
      expect(await sent(tab, 'open_update_url')).toEqual([{ url: update.url }]);
    }
    expect(problems).toEqual([]);
    await context.close();
  });

  it.each([
    ['update-card-refused', 'http://example.invalid/dl', { open_update_url: 'only https addresses are opened' }, 'only https addresses are opened'],
    ['update-card-no-url', '', {}, 'The update check gave no download address.'],
  ])('%s: the card says why its button opened nothing', async (name, url, reject, reason) => {
    const update = { latest: '2.0.0', url, notes: '', updateAvailable: true, updateRequired: true };
    const { tab, context, problems } = await openMain({ invoke: { check_updates: update }, reject });
    await expect.poll(() => tab.locator('[role=alertdialog]').count()).toBe(1);
    expect(await tab.locator('[role=alertdialog] .reason').isVisible()).toBe(false);
    await button(tab, 'Download the update').click();
    const line = tab.locator('[role=alertdialog] .reason p');
    await expect.poll(() => line.textContent()).toBe(reason);
    expect(await sent(tab, 'open_update_url')).toEqual(url ? [{ url }] : []);
    // On its own line, inside the card, in the error colour.
    const [card, own, buttonBox] = await Promise.all([
      tab.locator('[role=alertdialog]').boundingBox(),
      line.boundingBox(),
      button(tab, 'Download the update').boundingBox(),
    ]);
    expect(own.y).toBeGreaterThanOrEqual(buttonBox.y + buttonBox.height);
    expect(own.y + own.height).toBeLessThanOrEqual(card.y + card.height);
    expect(await line.evaluate((e) => getComputedStyle(e).color)).toBe('rgb(217, 112, 95)');
    expect(await tab.locator('.toast').count()).toBe(0);
    await shotBoth(tab, name);
    expect(problems).toEqual([]);
    await context.close();
  });

  it('sidebar, badges, footer texts and chips, toast, drag-over and focus ring', async () => {
    const { tab, context, problems } = await openMain();
    expect(await texts(tab, 'nav .item .label')).toEqual(['Listen', 'Dictate', 'Files', 'Library', 'Captions', 'Settings']);
    expect(await tab.locator('nav svg[aria-hidden=true]').count()).toBe(6);
    expect(await text(tab, 'footer .status')).toBe('Ready');

    // Footer rules: an error shows exactly as it came, in the error colour.
    await dispatch(tab, 'stt:status', { state: 'error', message: 'audio device vanished' });
    expect(await text(tab, 'footer .status')).toBe('audio device vanished');
    expect(await tab.locator('footer .status').evaluate((e) => getComputedStyle(e).color)).toBe('rgb(217, 112, 95)');
    await dispatch(tab, 'stt:status', { state: 'ready' });

    await dispatch(tab, 'llm:status', { state: 'loading' });
    expect(await texts(tab, 'footer .chip')).toEqual(['AI loading…']);
    await dispatch(tab, 'llm:status', { state: 'working' });
    expect(await texts(tab, 'footer .chip')).toEqual(['AI thinking…']);
    await dispatch(tab, 'llm:status', { state: 'idle' });
    expect(await texts(tab, 'footer .chip')).toEqual([]);

    // Dictation: the footer chip, no live dot on Listen.
    await listening(tab, 'dictation');
    expect(await texts(tab, 'footer .chip')).toEqual(['dictating']);
    expect(await tab.locator('nav .live').count()).toBe(0);
    await dispatch(tab, 'stt:status', { state: 'ready' });
    await dispatch(tab, 'session:stop', {});
    await listening(tab, 'listen');
    expect(await tab.locator('nav .live').getAttribute('title')).toBe('Listening');
    expect(await texts(tab, 'footer .chip')).toEqual([]);
    await dispatch(tab, 'stt:status', { state: 'ready' });

    // CC toggles through the back end; its look follows "overlay:visible".
    expect(await tab.locator('footer .cc').getAttribute('aria-pressed')).toBe('false');
    await tab.locator('footer .cc').click();
    expect(await sent(tab, 'set_overlay_visible')).toEqual([{ visible: true }]);
    await dispatch(tab, 'overlay:visible', true);
    expect(await tab.locator('footer .cc').evaluate((e) => getComputedStyle(e).color)).toBe('rgb(85, 181, 134)');
    expect(await tab.locator('footer .cc').getAttribute('aria-pressed')).toBe('true');

    // The maker's link goes through the URL opener.
    await tab.locator('nav .link').click();
    expect((await calls(tab)).filter((c) => c.op === 'open_url').length).toBe(1);

    // Toast: a status, closed by ✕.
    await dispatch(tab, 'inject:error', { message: 'Could not type into the focused window' });
    expect(await text(tab, '[role=status] .message')).toBe('Could not type into the focused window');
    await dispatch(tab, 'stt:status', { state: 'listening' });
    await dispatch(tab, 'session:start', { kind: 'listen', device: null });
    await dispatch(tab, 'file:start', { id: 99 });
    await dispatch(tab, 'shell:drag-over', { active: true });
    await shotBoth(tab, 'toast');
    await tab.getByRole('button', { name: 'Close' }).click();
    expect(await tab.locator('.toast').count()).toBe(0);
    expect(await tab.locator('.notices[role=status]').count()).toBe(1);

    // Keyboard: Tab reaches the sidebar, the ring is the bright accent.
    await tab.locator('nav .link').focus();
    await tab.keyboard.press('Tab');
    const ring = await tab.evaluate(() => {
      const s = getComputedStyle(document.activeElement);
      return [document.activeElement.textContent.trim(), s.outlineColor, s.outlineStyle];
    });
    expect(ring).toEqual(['Listen', 'rgb(85, 181, 134)', 'solid']);
    await tab.keyboard.press('Tab');
    await tab.keyboard.press('Enter');
    expect(await tab.locator('nav .current .label').textContent()).toBe('Dictate');
    expect(problems).toEqual([]);
    await context.close();
  });

  it('counts every file job on the Files item and switches views on a drop', async () => {
    const { tab, context } = await openMain();
    await nav(tab, 'Settings');
    expect(await tab.locator('nav .current .label').textContent()).toBe('Settings');
    expect(await tab.locator('nav .count').count()).toBe(0);
    await dispatch(tab, 'shell:drop', { paths: ['/tmp/notes.txt'] });
    expect(await tab.locator('nav .current .label').textContent()).toBe('Settings');
    await dispatch(tab, 'shell:drop', { paths: ['/tmp/a.WAV', '/tmp/b.mp3'] });
    await expect.poll(() => tab.locator('nav .current .label').textContent()).toBe('Files');
    expect(await text(tab, 'nav .count')).toBe('2');
    await context.close();
  });
});

describe('Listen view', () => {
  const listenButton = (tab) => tab.locator('.listen-button');

  it.each([
    {
      name: 'listen-starting',
      invoke: { get_status: {} },
      button: ['Loading model…', false],
      empty: 'Loading the speech model…',
      footer: 'Starting',
    },
    {
      name: 'listen-ready',
      invoke: {},
      button: ['● Listen', true],
      empty: 'Press Listen and start talking, or drop audio files anywhere to transcribe them. Everything stays on this machine.',
      footer: 'Ready',
    },
    {
      name: 'listen-first-use',
      invoke: { get_status: { state: 'error', message: 'no speech model' }, list_models: [{ quant: 'q8_0', installed: false }] },
      button: ['● Listen', true],
      empty: 'Press Listen and Murmurline downloads its speech model (~940 MB) automatically on first use.',
      footer: 'Press Listen To Download The Speech Model',
    },
  ])('$name: button, empty state and footer', async ({ name, invoke, button: [label, enabled], empty, footer }) => {
    const { tab, context, problems } = await openMain({ invoke });
    await expect.poll(() => listenButton(tab).textContent()).toBe(label);
    expect(await listenButton(tab).isEnabled()).toBe(enabled);
    expect(await text(tab, '.transcript .empty')).toBe(empty);
    expect(await text(tab, 'footer .status')).toBe(footer);
    await shotBoth(tab, name);
    expect(problems).toEqual([]);
    await context.close();
  });

  it('first use: the button downloads the model, shows its progress, then listens', async () => {
    const { tab, context } = await openMain({
      invoke: { get_status: { state: 'error', message: 'no speech model' }, list_models: [{ quant: 'q8_0', installed: false }] },
    });
    await listenButton(tab).click();
    expect(await sent(tab, 'download_model')).toEqual([{ quant: 'q8_0' }]);
    expect(await listenButton(tab).textContent()).toBe('Downloading…');
    expect(await listenButton(tab).isEnabled()).toBe(false);
    expect(await text(tab, '.download p')).toBe(
      "Downloading the speech model (q8_0, …). This happens once, listening starts automatically when it's done.",
    );
    expect(await text(tab, '.download .percent')).toBe('starting…');
    await dispatch(tab, 'model:progress', { quant: 'q8_0', received: 412e6, total: 938e6 });
    expect(await text(tab, '.download p')).toContain('(q8_0, 938 MB)');
    expect(await text(tab, '.download .percent')).toBe('44%');
    await shotBoth(tab, 'listen-downloading');
    // The model is in: it becomes the active one, the engine loads it, and only then listening starts.
    await dispatch(tab, 'model:done', { quant: 'q8_0', path: '/m/ggml-q8_0.bin' });
    await expect.poll(() => sent(tab, 'set_active_model')).toEqual([{ quant: 'q8_0' }]);
    await dispatch(tab, 'stt:status', { state: 'loading' });
    expect(await listenButton(tab).textContent()).toBe('Loading model…');
    expect(await sent(tab, 'start_listening')).toEqual([]);
    await dispatch(tab, 'stt:status', { state: 'ready' });
    await expect.poll(() => sent(tab, 'start_listening')).toEqual([{ device: null, lang: null }]);
    await listening(tab);
    expect(await listenButton(tab).textContent()).toBe('■ Stop');
    await context.close();
  });

  it('a press while a start is on its way sends nothing more', async () => {
    const { tab, context, problems } = await openMain();
    await listenButton(tab).click();
    await expect.poll(() => sent(tab, 'start_listening')).toEqual([{ device: null, lang: null }]);
    // Answered, but the speech worker has not said "listening" yet.
    expect(await listenButton(tab).isDisabled()).toBe(true);
    await listenButton(tab).click({ force: true });
    await listenButton(tab).dispatchEvent('click');
    await listening(tab);
    expect(await listenButton(tab).textContent()).toBe('■ Stop');
    expect(await listenButton(tab).isEnabled()).toBe(true);
    // The button kept the keyboard focus all along: Enter now stops what Enter started.
    expect(await listenButton(tab).evaluate((b) => b === document.activeElement)).toBe(true);
    expect([await sent(tab, 'start_listening'), await sent(tab, 'stop_listening')]).toEqual([[{ device: null, lang: null }], []]);
    expect(await tab.locator('.toast').count()).toBe(0);
    expect(problems).toEqual([]);
    await context.close();
  });

  it('a live session: lines, speakers and renaming, translations, the panel, the rail', async () => {
    const { tab, context, problems } = await openMain({
      invoke: { ai_status: AI_ON, diar_available: true, get_settings: { onboarded: true, speakerLabels: true, translateLang: 'de' } },
    });
    // Before listening the device and language lists are usable; the system audio entry is listed.
    expect(await tab.locator('select[title="Microphone or system audio"] option').allTextContents()).toEqual([
      'Default microphone',
      'USB Microphone',
      'Monitor of Built-in Audio',
    ]);
    await tab.locator('select[title="Microphone or system audio"]').selectOption('alsa_input.usb-mic');
    await expect.poll(async () => (await sent(tab, 'set_settings')).at(-1)?.settings.device).toBe('alsa_input.usb-mic');
    expect(await text(tab, '.rail .card .body p')).toBe(
      'Voices get told apart and labeled. Labels appear a few seconds behind the speech. Takes effect when you start listening.',
    );

    await listening(tab, 'listen', 'alsa_input.usb-mic');
    expect(await listenButton(tab).textContent()).toBe('■ Stop');
    expect(await tab.locator('select[title="Microphone or system audio"]').isDisabled()).toBe(true);
    expect(await tab.locator('select[title=Language]').isDisabled()).toBe(true);
    expect(await text(tab, '.live-chip')).toBe('Listening');
    await dispatch(tab, 'stt:level', { peak: 0.25 });
    expect(await tab.locator('.meter .fill').evaluate((e) => e.style.width)).toBe('65%');

    await dispatch(tab, 'stt:text', { seq: 1, text: 'Good morning everyone.', eou: true });
    await dispatch(tab, 'stt:text', { seq: 2, text: 'Shall we start with the budget?', eou: true });
    await dispatch(tab, 'stt:text', { seq: 3, text: 'still talking', eou: false });
    await dispatch(tab, 'stt:speaker', { seq: 1, speaker: 0 });
    await dispatch(tab, 'stt:speaker', { seq: 2, speaker: 5 });
    expect(await texts(tab, '.row .line .text')).toEqual([
      'Speaker 1Good morning everyone.',
      'Speaker 6Shall we start with the budget?',
    ]);
    expect(await text(tab, '.current-text')).toBe('still talking');
    // Speaker 6 has no colour of its own: the muted one.
    expect(await tab.locator('.row .spk').nth(1).evaluate((e) => getComputedStyle(e).color)).toBe('rgb(138, 150, 145)');
    expect(await text(tab, '.rail .card .body p')).toBe('Click a name in the transcript legend to rename.');
    expect(await texts(tab, '.rail dd')).toEqual(['0:00', '9', 'USB Microphone']);

    // Each finished line was sent for translation; answers land on their own rows.
    const translations = await sent(tab, 'llm_translate');
    expect(translations.map((t) => [t.lang, t.text])).toEqual([
      ['de', 'Good morning everyone.'],
      ['de', 'Shall we start with the budget?'],
    ]);
    expect(await texts(tab, '.translation span')).toEqual(['…', '…']);
    await dispatch(tab, 'llm:translated', { id: translations[1].id, ok: true, text: 'Sollen wir mit dem Budget anfangen?' });
    await dispatch(tab, 'llm:translated', { id: translations[0].id, ok: false, error: 'model busy' });
    expect(await texts(tab, '.translation span')).toEqual(['⚠ model busy', 'Sollen wir mit dem Budget anfangen?']);

    // Renaming in the legend renames every chip at once; emptying restores the placeholder.
    const first = tab.locator('.legend input').first();
    await first.fill('Ana');
    expect(await text(tab, '.row .spk')).toBe('Ana');
    await first.fill('');
    expect(await text(tab, '.row .spk')).toBe('Speaker 1');
    await first.fill('Ana');

    // Line actions: hidden until the row is hovered or holds the focus.
    const actions = tab.locator('.row .actions').nth(1);
    expect(await actions.evaluate((e) => getComputedStyle(e).opacity)).toBe('0');
    // By keyboard: from the first row's last action, Tab reaches the second row's "Copy".
    await tab.locator('.row').nth(0).getByRole('button', { name: 'Explain' }).focus();
    await tab.keyboard.press('Tab');
    await tab.keyboard.press('Tab');
    expect(await tab.evaluate(() => document.activeElement.title)).toBe('Copy this line');
    expect(await actions.evaluate((e) => getComputedStyle(e).opacity)).toBe('1');
    await tab.keyboard.press('Enter');
    expect(await actions.locator('button').first().textContent()).toBe('Copied');
    expect((await calls(tab)).filter((c) => c.op === 'clipboard_write').at(-1).args).toEqual({
      text: 'Shall we start with the budget?',
    });

    await actions.getByRole('button', { name: 'Explain' }).click();
    expect(await text(tab, '.panel .body')).toBe('Thinking…');
    const explain = (await sent(tab, 'llm_explain'))[0];
    await dispatch(tab, 'llm:explained', { id: explain.id, ok: true, text: 'Asking to begin with the\nbudget item.' });
    expect(await text(tab, '.panel .body')).toBe('Asking to begin with the\nbudget item.');
    await tab.locator('.row').nth(0).hover();
    await tab.locator('.row').nth(0).getByRole('button', { name: 'Translate' }).click();
    expect(await tab.locator('.panel').count()).toBe(1);
    expect(await text(tab, '.panel .body')).toBe('Thinking…');
    await shotBoth(tab, 'listen-session');

    await tab.getByRole('button', { name: 'Close' }).click();
    expect(await tab.locator('.panel').count()).toBe(0);
    await button(tab, 'Summarize').click();
    await expect.poll(() => tab.getByText('Summarizing…').count()).toBe(1);
    const summary = (await sent(tab, 'llm_summarize')).at(-1);
    expect(summary.text).toContain('Shall we start with the budget?');
    await dispatch(tab, 'llm:summary', { id: summary.id, ok: true, text: 'Budget first.' });
    await expect.poll(() => text(tab, '.rail .summary')).toBe('Budget first.');
    await button(tab, 'Clear').click();
    expect(await tab.locator('.row').count()).toBe(0);
    expect(await text(tab, '.transcript .empty')).toBe('Listening. Start talking.');
    expect(problems).toEqual([]);
    await context.close();
  });

  it('dictation: the button stops it, no chip, lists locked; no AI means no translation list', async () => {
    const { tab, context } = await openMain();
    await listening(tab, 'dictation');
    expect(await listenButton(tab).textContent()).toBe('■ Stop');
    expect(await listenButton(tab).evaluate((e) => getComputedStyle(e).backgroundColor)).toBe('rgb(186, 83, 66)');
    expect(await tab.locator('.live-chip').count()).toBe(0);
    expect(await tab.locator('select[title=Language]').isDisabled()).toBe(true);
    expect(await tab.locator('select[title^="Translate transcript"]').count()).toBe(0);
    expect(await tab.getByRole('button', { name: 'Summarize' }).count()).toBe(0);
    await listenButton(tab).click();
    expect(await sent(tab, 'stop_listening')).toEqual([{}]);
    await context.close();
  });

  it('speaker card: the one-time download and its progress', async () => {
    const { tab, context } = await openMain({ invoke: { get_settings: { onboarded: true, speakerLabels: true } } });
    const download = button(tab, 'Download speaker model (471 MB)');
    await download.click();
    expect(await sent(tab, 'download_model')).toEqual([{ quant: 'speakers' }]);
    expect(await text(tab, '.rail .body p')).toBe('Downloading the speaker model…');
    await dispatch(tab, 'model:progress', { quant: 'speakers', received: 100e6, total: 471e6 });
    expect(await text(tab, '.rail .body p')).toBe('Downloading the speaker model… 21%');
    await tab.locator('.rail .heading').click();
    expect((await sent(tab, 'set_settings')).at(-1).settings.speakerLabels).toBeNull();
    expect(await tab.locator('.rail .heading').getAttribute('title')).toBe('Turn speaker detection on');
    await context.close();
  });
});

describe('Dictate view', () => {
  const lastSaved = async (tab) => (await sent(tab, 'set_settings')).at(-1)?.settings;

  it.each([
    { name: 'mode push-to-talk', act: (tab) => tab.getByLabel('Hotkey mode').selectOption('ptt'), key: 'hotkeyMode', value: 'ptt' },
    { name: 'mode back to toggle', act: (tab) => tab.getByLabel('Hotkey mode').selectOption('toggle'), key: 'hotkeyMode', value: null },
    { name: 'pasting', act: (tab) => tab.getByLabel('Insert text by').selectOption('paste'), key: 'injection', value: 'paste' },
    { name: 'typing', act: (tab) => tab.getByLabel('Insert text by').selectOption('type'), key: 'injection', value: null },
    { name: 'indicator off', act: (tab) => tab.getByLabel('Show a listening indicator while dictating').uncheck(), key: 'dictationIndicator', value: false },
    { name: 'mute on', act: (tab) => tab.getByLabel('Mute the speakers while the microphone is listening').check(), key: 'muteWhileListening', value: true },
    {
      name: 'hot key by Enter',
      act: async (tab) => {
        await tab.getByLabel('Dictation hotkey').fill('Alt+D');
        await tab.getByLabel('Dictation hotkey').press('Enter');
      },
      key: 'hotkey',
      value: 'Alt+D',
    },
    {
      name: 'empty hot key',
      act: async (tab) => {
        await tab.getByLabel('Dictation hotkey').fill('');
        await tab.getByLabel('Dictation hotkey').blur();
      },
      key: 'hotkey',
      value: null,
      stored: { hotkey: 'Alt+D' },
    },
    {
      name: 'words with commas',
      act: async (tab) => {
        await tab.locator('textarea').fill('BrookVale, Kubernetes,Ana\nZed');
        await tab.locator('textarea').blur();
      },
      key: 'customWords',
      value: ['BrookVale', 'Kubernetes', 'Ana', 'Zed'],
    },
  ])('$name saves $key', async ({ act, key, value, stored = {} }) => {
    const { tab, context } = await openMain({ invoke: { get_settings: { onboarded: true, hotkeyMode: 'ptt', injection: 'paste', ...stored } } });
    await nav(tab, 'Dictate');
    await act(tab);
    await expect.poll(async () => (await lastSaved(tab))?.[key]).toEqual(value);
    await context.close();
  });

  it('texts, the preview following dictation only, a rejected hot key kept as typed', async () => {
    const { tab, context, problems } = await openMain({ hotkeys: { refused: { 'Hyperr+X': 'Unknown key name "Hyperr"' } } });
    await nav(tab, 'Dictate');
    expect(await text(tab, 'h2')).toBe('Dictate anywhere');
    expect(await tab.getByLabel('Dictation hotkey').getAttribute('placeholder')).toBe('Ctrl+Shift+Space');
    expect(await tab.locator('textarea').getAttribute('placeholder')).toBe('BrookVale\nKubernetes');
    expect(await tab.locator('.bar').count()).toBe(14);
    await listening(tab, 'listen');
    await dispatch(tab, 'stt:level', { peak: 0.25 });
    expect(await tab.locator('.bar.on').count()).toBe(0);
    await dispatch(tab, 'stt:status', { state: 'ready' });
    await dispatch(tab, 'session:stop', {});
    await listening(tab, 'dictation');
    await dispatch(tab, 'stt:level', { peak: 0.25 });
    expect(await tab.locator('.bar.on').count()).toBe(10);
    await transitionsDone(tab, '.bar');
    await shotBoth(tab, 'dictate');
    await tab.getByLabel('Show a listening indicator while dictating').uncheck();
    expect(await tab.locator('.preview').count()).toBe(0);

    // The footer shows the status, not the refusal: it shows in the toast and on the field.
    const field = tab.getByLabel('Dictation hotkey');
    await field.fill('Hyperr+X');
    await field.press('Enter');
    await expect.poll(() => text(tab, '.toast .message')).toBe('Unknown key name "Hyperr"');
    expect(await text(tab, 'footer .status')).toBe('Listening');
    expect(await field.inputValue()).toBe('Hyperr+X');
    expect(await field.getAttribute('aria-invalid')).toBe('true');
    expect(await text(tab, '#' + (await field.getAttribute('aria-describedby')))).toBe('Unknown key name "Hyperr"');
    await shotBoth(tab, 'dictate-hotkey-refused');
    // No hot key is left registered, so the next save, of another setting, is refused again with
    // the same reason, and the mark stays.
    await tab.locator('.toast button').click();
    await tab.getByLabel('Mute the speakers while the microphone is listening').check();
    await expect.poll(async () => (await sent(tab, 'set_settings')).at(-1).settings.muteWhileListening).toBe(true);
    await expect.poll(() => text(tab, '.toast .message')).toBe('Unknown key name "Hyperr"');
    expect(await field.getAttribute('aria-invalid')).toBe('true');
    expect(await text(tab, '#hotkey-error')).toBe('Unknown key name "Hyperr"');
    await field.fill('Alt+D');
    await field.press('Enter');
    await expect.poll(() => field.getAttribute('aria-invalid')).toBe('false');
    expect(await tab.locator('.field-error').count()).toBe(0);
    expect(problems).toEqual([]);
    await context.close();
  });
});

describe('Dictate view with a stored hot key refused at start', () => {
  it('marks the field with the back end\'s reason until a save registers a key', async () => {
    const SPACE = 'invalid hotkey "Space": "Space" types a character: add Ctrl, Alt or Super to it';
    const { tab, context, problems } = await openMain({
      invoke: { get_settings: { onboarded: true, hotkey: 'Space' } },
      hotkeys: { refused: { Space: SPACE }, error: SPACE },
    });
    // Told at once, on whichever view shows, and marked in Dictate.
    await expect.poll(() => text(tab, '.toast .message')).toBe(`The dictation hotkey is off: ${SPACE}`);
    await nav(tab, 'Dictate');
    const field = tab.getByLabel('Dictation hotkey');
    expect(await field.inputValue()).toBe('Space');
    expect(await field.getAttribute('aria-invalid')).toBe('true');
    expect(await text(tab, '#hotkey-error')).toBe(SPACE);
    await shotBoth(tab, 'dictate-hotkey-refused-at-start');
    // Any save holds the stored key again: refused again, with the same reason.
    await tab.getByLabel('Hotkey mode').selectOption('ptt');
    await expect.poll(() => text(tab, '.toast .message')).toBe(SPACE);
    expect(await field.getAttribute('aria-invalid')).toBe('true');
    await field.fill('Ctrl+Alt+Space');
    await field.press('Enter');
    await expect.poll(() => field.getAttribute('aria-invalid')).toBe('false');
    expect(problems).toEqual([]);
    await context.close();
  });
});

describe('Dictate view when the registered hot key is lost', () => {
  it('marks the field and says so at once, until a save registers a key', async () => {
    const LOST = '"Ctrl+Shift+Space" is no longer registered after a keyboard change: no key of this keyboard produces it';
    const { tab, context, problems } = await openMain({ hotkeys: { refused: {} } });
    await nav(tab, 'Dictate');
    const field = tab.getByLabel('Dictation hotkey');
    expect(await field.getAttribute('aria-invalid')).toBe('false');
    // A keyboard change took the key away: the back end tells the page, and anyone who asks.
    await tab.evaluate((reason) => (window.__answers.hotkeys.error = reason), LOST);
    await dispatch(tab, 'hotkey:error', { message: LOST });
    await expect.poll(() => text(tab, '.toast .message')).toBe(`The dictation hotkey is off: ${LOST}`);
    expect(await field.getAttribute('aria-invalid')).toBe('true');
    expect(await text(tab, '#' + (await field.getAttribute('aria-describedby')))).toBe(LOST);
    await shotBoth(tab, 'dictate-hotkey-lost');
    await field.fill('Ctrl+Alt+D');
    await field.press('Enter');
    await expect.poll(() => field.getAttribute('aria-invalid')).toBe('false');
    expect(await tab.locator('.field-error').count()).toBe(0);
    expect(problems).toEqual([]);
    await context.close();
  });
});

describe('Files view', () => {
  const words = (list) => list.map(([w, start, end, speaker]) => ({ w, start, end, ...(speaker === undefined ? {} : { speaker }) }));
  const result = (id, text, w = []) => ({ id, ok: true, json: JSON.stringify([{ text, words: words(w) }]) });
  const drop = (tab, paths) => dispatch(tab, 'shell:drop', { paths });

  it('jobs from drops: queued, working, done with and without words, failures, exports, summaries', async () => {
    const { tab, context, problems } = await openMain({
      invoke: { ai_status: AI_ON },
      reject: { save_docx: 'Permission denied: /root/x.docx' },
      shell: { save_dialog: '/root/x.docx' },
    });
    await nav(tab, 'Files');
    expect(await text(tab, '.drop')).toBe('Drop audio files anywhere (wav, mp3, m4a, aac, flac, ogg) or browse…');
    expect(await text(tab, '.files .empty')).toBe(
      'Transcripts appear here with TXT, SRT, and DOCX export. Finished files are also saved to the Library.',
    );
    await drop(tab, ['/home/ana/calls/Team sync.WAV', '/home/ana/notes.txt', '/home/ana/memo.m4a', '/home/ana/broken.ogg', '/home/ana/q.flac']);
    expect(await texts(tab, '.job .name')).toEqual(['Team sync.WAV', 'memo.m4a', 'broken.ogg', 'q.flac']);
    expect(await tab.locator('.job .name').first().getAttribute('title')).toBe('/home/ana/calls/Team sync.WAV');
    expect((await sent(tab, 'transcribe_file')).map((a) => a.id)).toEqual([1, 2, 3, 4]);

    await dispatch(tab, 'file:start', { id: 1 });
    await dispatch(tab, 'file:result', result(1, 'Hello there. Hi!', [['Hello', 0, 0.4, 0], ['there.', 0.4, 0.9, 0], ['Hi!', 1.2, 1.5, 1], ['Bye', 1.6, 2, null]]));
    await dispatch(tab, 'file:start', { id: 2 });
    await dispatch(tab, 'file:result', result(2, 'A memo without timings.'));
    await dispatch(tab, 'file:result', { id: 3, ok: false });
    await dispatch(tab, 'file:start', { id: 4 });
    expect(await texts(tab, '.job .status')).toEqual(['DONE', 'DONE', 'ERROR', 'WORKING']);
    expect(await texts(tab, '.job').then((t) => t.length)).toBe(4);
    const job = (i) => tab.locator('.job').nth(i);
    expect(await job(0).locator('.transcript p').allTextContents()).toEqual(['Speaker 1Hello there.', 'Speaker 2Hi!', 'Bye']);
    expect(await job(0).locator('.head button').allTextContents()).toEqual(['TXT', 'SRT', 'DOCX', 'Summarize']);
    expect(await job(0).getByRole('button', { name: 'SRT' }).isEnabled()).toBe(true);
    expect(await job(1).getByRole('button', { name: 'SRT' }).isEnabled()).toBe(false);
    expect(await job(1).locator('.transcript p').allTextContents()).toEqual(['A memo without timings.']);
    expect(await job(1).locator('.spk').count()).toBe(0);
    expect(await text(tab, '.job div.error')).toBe('failed');
    expect(await job(3).locator('.head button').count()).toBe(0);
    expect(await text(tab, 'nav .count')).toBe('4');

    // Exports through the save dialog; a refused write shows its text.
    await job(1).getByRole('button', { name: 'TXT' }).click();
    expect((await calls(tab)).filter((c) => c.op === 'save_dialog').at(-1).args.defaultPath).toBe('memo.txt');
    await expect.poll(() => sent(tab, 'save_text_file')).toEqual([{ path: '/root/x.docx', contents: 'A memo without timings.' }]);
    await job(1).getByRole('button', { name: 'DOCX' }).click();
    await expect.poll(() => text(tab, '[role=status] .message')).toBe('Permission denied: /root/x.docx');

    await job(0).getByRole('button', { name: 'Summarize' }).click();
    expect(await job(0).locator('.head button').last().textContent()).toBe('…');
    expect(await job(0).locator('.head button').last().isDisabled()).toBe(true);
    const ask = (await sent(tab, 'llm_summarize'))[0];
    await dispatch(tab, 'llm:summary', { id: ask.id, ok: false, error: 'model not loaded' });
    expect(await text(tab, '.job .summary')).toBe('⚠ model not loaded');
    expect(await job(0).locator('.head button').last().textContent()).toBe('Summarize');
    await shotBoth(tab, 'files');
    expect(problems).toEqual([]);
    await context.close();
  });

  it('picks files through the dialog; without the assistant only the exports show', async () => {
    const { tab, context } = await openPage('', {
      width: 1100,
      height: 720,
      answers: {
        open_dialog: ['/tmp/a.mp3'],
        save_dialog: null,
        invoke: { get_status: READY, list_models: INSTALLED, get_settings: { onboarded: true } },
      },
    });
    await nav(tab, 'Files');
    await tab.getByRole('button', { name: 'browse…' }).click();
    const dialog = (await calls(tab)).find((c) => c.op === 'open_dialog').args;
    expect(dialog.multiple).toBe(true);
    expect(dialog.filters).toEqual([{ name: 'Audio', extensions: ['wav', 'mp3', 'm4a', 'aac', 'flac', 'ogg'] }]);
    await expect.poll(() => texts(tab, '.job .status')).toEqual(['QUEUED']);
    await dispatch(tab, 'file:result', result(1, 'Done.', [['Done.', 0, 1]]));
    expect(await tab.locator('.job .head button').allTextContents()).toEqual(['TXT', 'SRT', 'DOCX']);
    await context.close();
  });
});

describe('Captions view', () => {
  it.each([
    { name: 'captions-hidden', visible: false, pinned: false, show: 'Show captions', size: false, unpin: false },
    { name: 'captions-shown', visible: true, pinned: false, show: 'Hide captions', size: true, unpin: false },
    { name: 'captions-pinned', visible: true, pinned: true, show: 'Hide captions', size: true, unpin: true },
    { name: 'captions-hidden-pinned', visible: false, pinned: true, show: 'Show captions', size: false, unpin: false },
  ])('$name', async ({ name, visible, pinned, show, size, unpin }) => {
    const { tab, context, problems } = await openMain();
    await nav(tab, 'Captions');
    await dispatch(tab, 'overlay:visible', visible);
    await dispatch(tab, 'overlay:pin', pinned);
    expect(await text(tab, '.show')).toBe(show);
    expect(await tab.getByRole('button', { name: 'Larger text' }).isEnabled()).toBe(size);
    expect(await tab.getByRole('button', { name: 'Smaller text' }).isEnabled()).toBe(size);
    const unpinButton = tab.getByRole('button', { name: '📌 Unpin (make movable)' });
    expect(await unpinButton.count()).toBe(unpin ? 1 : 0);
    expect(await tab.locator('.preview').getAttribute('aria-hidden')).toBe('true');
    await shotBoth(tab, name);

    // The button asks; only the event changes what shows.
    await tab.locator('.show').click();
    expect(await sent(tab, 'set_overlay_visible')).toEqual([{ visible: !visible }]);
    expect(await text(tab, '.show')).toBe(show);
    if (size) {
      await tab.getByRole('button', { name: 'Larger text' }).click();
      await tab.getByRole('button', { name: 'Smaller text' }).click();
      const steps = (await calls(tab)).filter((c) => c.kind === 'emit' && c.event === 'subtitle:font');
      expect(steps.map((c) => [c.to, c.payload])).toEqual([
        ['overlay', { delta: 2 }],
        ['overlay', { delta: -2 }],
      ]);
    }
    if (unpin) {
      await unpinButton.click();
      expect(await sent(tab, 'set_overlay_click_through')).toEqual([{ enabled: false }]);
      await dispatch(tab, 'overlay:pin', false);
      expect(await unpinButton.count()).toBe(0);
    }
    expect(problems).toEqual([]);
    await context.close();
  });

  it('every control is reached and used by keyboard', async () => {
    const { tab, context } = await openMain();
    await nav(tab, 'Captions');
    await dispatch(tab, 'overlay:visible', true);
    await dispatch(tab, 'overlay:pin', true);
    await tab.locator('nav .current').focus();
    const reached = await tabWalk(tab, 6, (t) => t.evaluate(() => document.activeElement.textContent.trim()));
    expect(reached).toEqual(['Settings', 'Hide captions', 'A−', 'A+', '📌 Unpin (make movable)', 'CC']);
    await tab.keyboard.press('Shift+Tab');
    await tab.keyboard.press('Enter');
    expect(await sent(tab, 'set_overlay_click_through')).toEqual([{ enabled: false }]);
    await context.close();
  });
});

describe('long transcripts', () => {
  it('a view built over 1,200 lines draws the blocks near the viewport, follows the end, and reaches every line by scrolling and by Tab', async () => {
    const { tab, context, problems } = await openMain();
    await dispatch(tab, 'stt:status', { state: 'listening' });
    await tab.evaluate(() => {
      for (let i = 0; i < 1200; i++) {
        window.__murmurline.dispatch('stt:text', JSON.stringify({ seq: i, text: `Line ${i}.`, eou: true }));
      }
    });
    await nav(tab, 'Dictate');
    await nav(tab, 'Listen');
    const rows = () => tab.locator('.row').count();
    const firstText = () => tab.locator('.row .text').first().textContent();
    const atBottom = () =>
      tab.locator('.transcript').evaluate((e) => Math.abs(e.scrollHeight - e.clientHeight - e.scrollTop) < 2);
    await expect.poll(atBottom).toBe(true);
    expect(await rows()).toBeLessThanOrEqual(400);
    expect(await tab.locator('.row .text').last().textContent()).toBe('Line 1199.');
    // Scrolling up draws the blocks that come near and lets the others go.
    const scrollTo = (f) => tab.locator('.transcript').evaluate((e, at) => (e.scrollTop = at * e.scrollHeight), f);
    const middle = () => tab.locator('.row .text', { hasText: /^Line [4-7]\d\d\.$/ }).count();
    await scrollTo(0.5);
    await expect.poll(middle).toBeGreaterThan(0);
    await scrollTo(0);
    await expect.poll(firstText).toBe('Line 0.');
    await expect.poll(middle).toBe(0);
    expect(await rows()).toBeLessThanOrEqual(400);
    // Tab walks from the end of one block into the next.
    await tab.locator('.row', { hasText: 'Line 99.' }).getByRole('button', { name: 'Copy' }).focus();
    await tab.keyboard.press('Tab');
    expect(await tab.evaluate(() => document.activeElement.closest('.row')?.querySelector('.text').textContent)).toBe('Line 100.');
    await dispatch(tab, 'stt:text', { seq: 5000, text: 'And one more.', eou: true });
    await expect.poll(atBottom).toBe(true);
    await expect.poll(() => tab.locator('.row .text').last().textContent()).toBe('And one more.');
    expect(problems).toEqual([]);
    await context.close();
  });
});

describe('keyboard', () => {
  it('Dictate: Tab walks every control in order and the hot-key field commits on Enter', async () => {
    const { tab, context } = await openMain();
    await nav(tab, 'Dictate');
    await tab.locator('nav .item', { hasText: 'Settings' }).focus();
    const reached = await tabWalk(tab, 7, (t) =>
      t.evaluate(() => {
        const e = document.activeElement;
        return `${e.tagName.toLowerCase()}${e.type === 'checkbox' ? ':checkbox' : ''}`;
      }),
    );
    expect(reached).toEqual(['input', 'select', 'select', 'input:checkbox', 'input:checkbox', 'textarea', 'button']);
    await tab.keyboard.press('Shift+Tab');
    await tab.keyboard.press('Shift+Tab');
    await tab.keyboard.press('Space');
    await expect.poll(async () => (await sent(tab, 'set_settings')).at(-1)?.settings.muteWhileListening).toBe(true);
    await context.close();
  });
});

// What a long text does at the window's minimum size: every control stays inside the window and
// inside whatever clips it, and no text is cut without an ellipsis. Measured in the page, so a
// layout that hides a control fails here, not only in a screenshot.
async function layoutProblems(tab) {
  return tab.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const name = (e) => `${e.tagName.toLowerCase()}${e.className ? `.${String(e.className).trim().split(/\s+/).join('.')}` : ''} "${(e.textContent || e.value || '').trim().slice(0, 40)}"`;
    const shown = (e) => {
      const r = e.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
    };
    const problems = [];
    for (const e of document.querySelectorAll('button, input, select, textarea, a[href], [tabindex]')) {
      if (!shown(e) || e.closest('[inert]')) continue;
      const r = e.getBoundingClientRect();
      if (r.left < -0.5 || r.right > width + 0.5) problems.push(`outside the window: ${name(e)}`);
      for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
        if (getComputedStyle(a).overflowX === 'visible') continue;
        const box = a.getBoundingClientRect();
        if (r.left < box.left - 0.5 || r.right > box.right + 0.5) problems.push(`clipped by ${name(a)}: ${name(e)}`);
      }
    }
    for (const e of document.body.querySelectorAll('*')) {
      if (!shown(e) || ['INPUT', 'TEXTAREA', 'SELECT', 'OPTION', 'svg'].includes(e.tagName) || e.closest('svg')) continue;
      const s = getComputedStyle(e);
      if (e.scrollWidth <= e.clientWidth + 1 || s.display === 'inline') continue;
      if (s.overflowX === 'visible') problems.push(`spills out: ${name(e)}`);
      else if (s.overflowX !== 'auto' && s.overflowX !== 'scroll' && s.textOverflow !== 'ellipsis') problems.push(`cut without an ellipsis: ${name(e)}`);
    }
    return problems;
  });
}

// WCAG contrast of two CSS colours (opaque rgb).
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/\d+(\.\d+)?/g).slice(0, 3).map((v) => Number(v) / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe('long texts, hidden controls and contrast at 840 × 560', () => {
  const LONG_PATH = '/home/someone/Recordings/2026/quarterly-planning-meeting-with-the-engineering-team-final.wav';
  const LONG_DEVICE = { id: 'alsa_input.usb-long', label: 'USB Audio Class 2.0 Conference Microphone Array with Echo Cancellation (Front Left)' };
  const LONG_ERROR = `could not open the input device ${LONG_DEVICE.id}: the device is busy or was unplugged while the session was starting up`;
  const LONG_WORD = 'Supercalifragilisticexpialidocious'.repeat(4);
  const SESSION = {
    id: 9,
    kind: 'file',
    title: 'Quarterly_planning_meeting_with_the_whole_engineering_team_and_the_product_owners',
    source: LONG_PATH.split('/').at(-1),
    createdAt: Date.UTC(2026, 11, 16, 14, 5),
    durationMs: 3_723_000,
    words: 812,
    hasSummary: true,
    translated: true,
    tags: 'planning, engineering, product, budget, roadmap, hiring, quarterly-review-2026',
    snippet: `${LONG_WORD} and more`,
    lineId: null,
  };
  const DETAIL = {
    ...SESSION,
    summary: `Summary: ${LONG_WORD}`,
    lines: [{ id: 1, at: Date.UTC(2026, 11, 16, 14, 5, 1), speaker: 5, text: `Opening words ${LONG_WORD}`, translation: `Eröffnung ${LONG_WORD}` }],
  };

  it('every view keeps its controls inside the window and cuts no text unseen', async () => {
    const { tab, context, problems } = await openMain({
      width: 840,
      height: 560,
      invoke: {
        list_devices: [...DEVICES, LONG_DEVICE],
        get_settings: { onboarded: true, device: LONG_DEVICE.id, translateLang: 'de' },
        ai_status: AI_ON,
        library_list: [SESSION],
        library_get: DETAIL,
      },
    });
    const found = {};
    const check = async (where) => {
      const p = await layoutProblems(tab);
      if (p.length) found[where] = p;
    };

    await listening(tab);
    await dispatch(tab, 'stt:speaker', { seq: 0, speaker: 0 });
    await dispatch(tab, 'stt:text', { text: `Opening words ${LONG_WORD}`, eou: true, seq: 0 });
    await dispatch(tab, 'stt:text', { text: `Still talking ${LONG_WORD}`, eou: false, seq: 1 });
    await dispatch(tab, 'inject:error', { message: `Could not write ${LONG_PATH}` });
    await tab.locator('.row').first().hover();
    await check('listen');
    await shotBoth(tab, 'long-listen');
    await dispatch(tab, 'stt:status', { state: 'error', message: LONG_ERROR });
    expect(await tab.locator('footer .status').getAttribute('title')).toBe(LONG_ERROR);
    await check('footer error');

    await nav(tab, 'Dictate');
    await tab.evaluate(([key, text]) => (window.__answers.hotkeys = { refused: { [key]: text } }), [`Ctrl+Alt+${LONG_WORD}`, LONG_ERROR]);
    await tab.getByLabel('Dictation hotkey').fill(`Ctrl+Alt+${LONG_WORD}`);
    await tab.getByLabel('Dictation hotkey').press('Enter');
    await expect.poll(() => tab.locator('.field-error').count()).toBe(1);
    await check('dictate');
    await tab.evaluate(() => delete window.__answers.hotkeys);

    await dispatch(tab, 'shell:drop', { paths: [LONG_PATH, '/tmp/second.mp3'] });
    await dispatch(tab, 'file:result', { id: 1, ok: true, json: JSON.stringify([{ text: `Hello ${LONG_WORD}`, words: [] }]) });
    await dispatch(tab, 'file:result', { id: 2, ok: false, error: LONG_ERROR });
    await expect.poll(() => tab.locator('.job').count()).toBe(2);
    await check('files');
    await shotBoth(tab, 'long-files');

    await nav(tab, 'Library');
    await expect.poll(() => tab.locator('.list button').count()).toBeGreaterThan(0);
    await check('library list');
    await tab.locator('.list button').first().click();
    await expect.poll(() => tab.locator('.line').count()).toBe(1);
    await tab.locator('.line').first().hover();
    await check('library session');
    await shotBoth(tab, 'long-library-session');

    await nav(tab, 'Captions');
    await check('captions');
    await nav(tab, 'Settings');
    await check('settings');
    expect(found).toEqual({});
    expect(problems).toEqual([]);
    await context.close();
  });

  it('the setup wizard\'s steps and the Settings view keep long texts in bounds', async () => {
    const monitor = { id: 'alsa_output.pci-0000_00_1f.3.analog-stereo.monitor', label: `Monitor of ${LONG_DEVICE.label}` };
    const { tab, context, problems } = await openMain({
      width: 840,
      height: 560,
      invoke: {
        get_settings: {},
        get_status: { state: 'error', message: LONG_ERROR },
        list_devices: [LONG_DEVICE, monitor],
        list_models: [{ quant: 'q8_0', installed: false, active: false, sizeMb: 938 }],
      },
      reject: { download_model: LONG_ERROR },
    });
    await expect.poll(() => tab.locator('[role=dialog]').count()).toBe(1);
    const found = {};
    for (let step = 0; step < 6; step++) {
      const p = await layoutProblems(tab);
      if (p.length) found[`wizard step ${step + 1}`] = p;
      if (step < 5) await tab.locator('[role=dialog] button.gold').click();
    }
    await tab.locator('[role=dialog]').getByRole('button', { name: 'Skip setup' }).click();
    await nav(tab, 'Settings');
    await tab.getByRole('button', { name: /^Download/ }).first().click();
    await expect.poll(() => tab.getByText(LONG_ERROR).count()).toBeGreaterThan(0);
    const p = await layoutProblems(tab);
    if (p.length) found.settings = p;
    await shotBoth(tab, 'long-settings');
    expect(found).toEqual({});
    expect(problems).toEqual([]);
    await context.close();
  });

  it('a long toast keeps its ✕ inside the window and the box', async () => {
    const { tab, context } = await openMain({ width: 840, height: 560 });
    await dispatch(tab, 'stt:notice', { message: `Could not write ${LONG_PATH}${LONG_WORD}` });
    const [toast, close] = await Promise.all(['.toast', '.toast button'].map((s) => tab.locator(s).boundingBox()));
    expect(close.x + close.width).toBeLessThanOrEqual(Math.min(840, toast.x + toast.width));
    expect(toast.x).toBeGreaterThanOrEqual(0);
    await shotBoth(tab, 'long-toast');
    await context.close();
  });

  it('line actions cover none of the line\'s text, in Listen and in the Library', async () => {
    const { tab, context } = await openMain({ width: 840, height: 560, invoke: { ai_status: AI_ON, library_list: [SESSION], library_get: DETAIL } });
    // The text's own boxes (one per row of each text node) against the actions' box.
    const covered = (line) =>
      line.evaluate((e) => {
        const actions = e.querySelector('.actions').getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(e.querySelector('.text'));
        return [...range.getClientRects()].some(
          (r) => r.width > 0 && r.left < actions.right && r.right > actions.left && r.top < actions.bottom && r.bottom > actions.top,
        );
      });
    await listening(tab);
    await dispatch(tab, 'stt:text', { text: 'A sentence long enough to reach the end of the first row of the transcript where the buttons are. '.repeat(2), eou: true, seq: 0 });
    await tab.locator('.row .line').first().hover();
    expect(await covered(tab.locator('.row .line').first())).toBe(false);
    await nav(tab, 'Library');
    await tab.locator('.list button').first().click();
    await tab.locator('.block .line').first().hover();
    expect(await covered(tab.locator('.block .line').first())).toBe(false);
    await context.close();
  });

  it('a device plugged in later shows when the Listen view or its picker is opened', async () => {
    const { tab, context } = await openMain();
    const picker = tab.getByLabel('Input device');
    expect(await picker.locator('option').count()).toBe(3);
    await tab.evaluate((d) => window.__answers.invoke.list_devices.push(d), LONG_DEVICE);
    await picker.dispatchEvent('pointerdown');
    await expect.poll(() => picker.locator('option').count()).toBe(4);
    await tab.evaluate(() => window.__answers.invoke.list_devices.pop());
    await nav(tab, 'Dictate');
    await nav(tab, 'Listen');
    await expect.poll(() => tab.getByLabel('Input device').locator('option').count()).toBe(3);
    await context.close();
  });

  it('text and field edges reach AA contrast on the dark palette', async () => {
    const { tab, context } = await openMain({ invoke: { get_settings: { onboarded: true, speakerLabels: true } } });
    const colours = (sel, ...props) => tab.locator(sel).first().evaluate((e, p) => p.map((k) => getComputedStyle(e)[k]), props);
    const [bg, panel] = await tab.evaluate(() => ['--bg', '--panel'].map((v) => getComputedStyle(document.documentElement).getPropertyValue(v).trim()));
    const rgb = async (hex) => tab.evaluate((h) => {
      const d = document.createElement('div');
      d.style.color = h;
      document.body.append(d);
      const c = getComputedStyle(d).color;
      d.remove();
      return c;
    }, hex);
    const [bgRgb, panelRgb] = [await rgb(bg), await rgb(panel)];
    const [listenText, listenFill] = await colours('.listen-button', 'color', 'backgroundColor');
    expect(contrast(listenText, listenFill)).toBeGreaterThanOrEqual(4.5);
    await listening(tab);
    const [stopText, stopFill] = await colours('.listen-button', 'color', 'backgroundColor');
    expect(contrast(stopText, stopFill)).toBeGreaterThanOrEqual(4.5);
    const [noteText, noteOpacity] = await colours('.rail .note', 'color', 'opacity');
    expect([contrast(noteText, panelRgb) >= 4.5 || contrast(noteText, bgRgb) >= 4.5, noteOpacity]).toEqual([true, '1']);
    const [selectEdge] = await colours('select[aria-label="Language"]', 'borderTopColor');
    expect(contrast(selectEdge, panelRgb)).toBeGreaterThanOrEqual(3);
    await nav(tab, 'Dictate');
    const [fieldEdge] = await colours('.hotkey', 'borderTopColor');
    expect(contrast(fieldEdge, panelRgb)).toBeGreaterThanOrEqual(3);
    expect(contrast(fieldEdge, bgRgb)).toBeGreaterThanOrEqual(3);
    await context.close();
  });
});
