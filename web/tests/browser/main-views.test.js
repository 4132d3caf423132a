// The main window's frame and views in headless Chromium, against a fake back end: fixtures of
// command answers and events in, visible texts, enabled controls and commands sent out; and a
// screenshot of each state at the two window sizes.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { calls, dispatch, launch, openPage, shotDir } from './harness.js';

let browser;
beforeAll(async () => {
  browser = await launch();
  await mkdir(shotDir, { recursive: true });
});
afterAll(() => browser?.close());

const SIZES = [
  [1100, 720],
  [840, 560],
];
const READY = { state: 'ready' };
const INSTALLED = [{ quant: 'q8_0', installed: true, active: true, size: 938e6 }];
const AI_ON = { engine: true, translate: true, assistant: true, translateModel: true, assistantModel: true };
const DEVICES = [
  { id: 'alsa_input.usb-mic', label: 'USB Microphone' },
  { id: 'alsa_output.pci.analog-stereo.monitor', label: 'Monitor of Built-in Audio' },
];

// The main page with the given command answers, after start-up settled.
async function openMain({ width = 1100, height = 720, invoke = {}, reject = {} } = {}) {
  const answers = {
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
  };
  const opened = await openPage(browser, '', { width, height, answers });
  await expect.poll(() => opened.tab.locator('h1').textContent()).toBe('Murmurline');
  await expect
    .poll(async () => (await calls(opened.tab)).some((c) => c.cmd === 'get_settings'))
    .toBe(true);
  await opened.tab.waitForTimeout(50);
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
    await tab.locator('footer .cc').click();
    expect(await sent(tab, 'set_overlay_visible')).toEqual([{ visible: true }]);
    await dispatch(tab, 'overlay:visible', true);
    expect(await tab.locator('footer .cc').evaluate((e) => getComputedStyle(e).color)).toBe('rgb(85, 181, 134)');

    // The maker's link goes through the URL opener.
    await tab.locator('nav .link').click();
    expect((await calls(tab)).filter((c) => c.op === 'open_url').length).toBe(1);

    // Toast: a status, closed by ✕.
    await dispatch(tab, 'inject:error', { message: 'Could not type into the focused window' });
    expect(await text(tab, '[role=status]')).toBe('Could not type into the focused window');
    await dispatch(tab, 'stt:status', { state: 'listening' });
    await dispatch(tab, 'session:start', { kind: 'listen', device: null });
    await dispatch(tab, 'file:start', { id: 99 });
    await dispatch(tab, 'shell:drag-over', { active: true });
    await shotBoth(tab, 'toast');
    await tab.getByRole('button', { name: 'Close' }).click();
    expect(await tab.locator('[role=status]').count()).toBe(0);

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
