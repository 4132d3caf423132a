import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makePage, SETTINGS_NULL } from './harness.js';
import { defer, reject } from '../fake-backend.js';
import {
  formatBytes,
  formatClock,
  formatDateTime,
  formatDuration,
  countWords,
  resetFormatters,
} from '../../src/main/logic/format.js';

// Every field of the page's state record, as plain data.
const snapshot = (state) => {
  const fields = Object.entries(Object.getOwnPropertyDescriptors(Object.getPrototypeOf(state))).filter(([, d]) => d.get);
  return JSON.parse(JSON.stringify(Object.fromEntries(fields.map(([k]) => [k, state[k]]))));
};

describe('start-up', () => {
  let h;
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    h?.release();
    vi.useRealTimers();
  });

  it('sends its queries in order without waiting', async () => {
    h = makePage();
    h.page.loadInitialState();
    expect(h.fake.commands().map(([c]) => c)).toEqual([
      'list_devices',
      'get_status',
      'get_settings',
      'get_hotkey_error',
      'ai_status',
      'ai_models',
      'diar_available',
      'check_updates',
      'engine_info',
      'list_models',
      'get_autostart',
    ]);
  });

  it('retries only while the back end is not ready, 51 calls at most', async () => {
    let calls = 0;
    h = makePage({
      engine_info: () => {
        calls += 1;
        return reject('state not managed for field `AppState` on command `engine_info`');
      },
      list_models: () => reject('some other failure'),
    });
    h.page.loadInitialState();
    for (let i = 0; i < 60; i++) {
      await h.settle();
      vi.advanceTimersByTime(100);
    }
    expect(calls).toBe(51);
    expect(h.fake.commands('list_models')).toHaveLength(1);
  });

  it('an early status event wins over the status reply', async () => {
    const status = defer();
    h = makePage({ get_status: status });
    h.page.loadInitialState();
    h.send('stt:status', { state: 'loading', message: null });
    status.resolve({ state: 'ready', message: null });
    await h.settle();
    expect(h.state.status).toBe('loading');
  });

  it.each([
    ['a model installed: onboarded for good', [{ quant: 'tiny', installed: true }], false, true],
    ['no model: the wizard opens', [{ quant: 'tiny', installed: false }], true, false],
  ])('%s', async (_n, models, wizard, saved) => {
    h = makePage({ get_settings: { ...SETTINGS_NULL }, list_models: models });
    h.page.loadInitialState();
    await h.settle();
    expect(h.state.showOnboarding).toBe(wizard);
    expect(h.fake.commands('set_settings').length > 0).toBe(saved);
    if (wizard) {
      await h.page.finishOnboarding();
      expect(h.fake.commands('set_settings').at(-1)[1].settings.onboarded).toBe(true);
    }
  });

  it('a second toast replaces the first and keeps its own 15 s', async () => {
    h = makePage();
    h.send('stt:notice', { message: 'first' });
    vi.advanceTimersByTime(10_000);
    h.send('inject:error', { message: 'second' });
    vi.advanceTimersByTime(14_999);
    expect(h.state.notice).toBe('second');
    vi.advanceTimersByTime(1);
    expect(h.state.notice).toBe(null);
  });

  it('bad payloads change nothing and do not stop later events', async () => {
    h = makePage();
    const before = snapshot(h.state);
    for (const [name, payload] of [
      ['stt:text', null],
      ['stt:text', { text: 5, eou: 'yes', seq: 'x' }],
      ['stt:status', { state: 7 }],
      ['stt:speaker', { seq: 'x', speaker: 1 }],
      ['file:result', { id: 'x' }],
      ['file:start', null],
      ['llm:translated', 5],
      ['llm:summary', { id: 'x', ok: true }],
      ['model:progress', { quant: 3 }],
      ['overlay:visible', 'yes'],
      ['overlay:pin', null],
    ]) {
      h.send(name, payload);
    }
    h.fake.shell.dispatch('stt:text', '{broken');
    expect(snapshot(h.state)).toEqual(before);
    h.send('stt:level', { peak: 0.5 });
    expect(h.state.level).toBe(0.5);
  });

  it('asks OK/Cancel questions through the shell', async () => {
    h = makePage({ 'shell:message_dialog': (a) => a.okLabel === 'Delete' });
    expect(await h.page.confirmDialog('Delete this session?', { okLabel: 'Delete' })).toBe(true);
    expect(h.fake.ops('message_dialog')[0]).toMatchObject({ message: 'Delete this session?', okLabel: 'Delete', cancelLabel: 'Cancel' });
  });

  it('turns launch at login back when it is refused', async () => {
    h = makePage({ set_autostart: reject('cannot write the autostart entry') });
    h.state.autostart = true;
    await h.page.saveAutostart();
    expect(h.state.autostart).toBe(false);
    expect(h.state.settingsNote).toBe('cannot write the autostart entry');
  });
});

describe('formatting', () => {
  it.each([
    [3_725_000, '1h 2m'],
    [65_000, '1m 5s'],
    [999, ''],
    [null, ''],
    [1000, '1s'],
  ])('duration %j', (ms, text) => expect(formatDuration(ms)).toBe(text));
  it.each([
    [2_500_000_000, '2.5 GB'],
    [938_000_000, '938 MB'],
    [1_500, '2 KB'],
    [12, '12 B'],
  ])('bytes %d', (n, text) => expect(formatBytes(n)).toBe(text));
  // The user's locale and time zone fixed for the case: the formatters read them when built.
  it.each([
    ['en-US', 'UTC', '09:05:07 AM', 'Dec 17, 09:05 AM'],
    ['de-DE', 'UTC', '09:05:07', '17. Dez., 09:05'],
    ['en-GB', 'Asia/Tokyo', '18:05:07', '17 Dec, 18:05'],
  ])('formats clock times and dates in the user\'s locale: %s, %s', (locale, timeZone, clock, date) => {
    const Real = Intl.DateTimeFormat;
    const intl = Object.create(Intl, {
      DateTimeFormat: {
        value: function DateTimeFormat(l, options) {
          return new Real(l ?? locale, { timeZone, ...options });
        },
      },
    });
    vi.stubGlobal('Intl', intl);
    try {
      resetFormatters();
      const ms = Date.UTC(2026, 11, 17, 9, 5, 7);
      expect(formatClock(ms)).toBe(clock);
      expect(formatDateTime(ms)).toBe(date);
    } finally {
      vi.unstubAllGlobals();
      resetFormatters();
    }
  });
  it('counts words across any white space', () => expect(countWords(' a\u3000b\n c ')).toBe(3));
});
