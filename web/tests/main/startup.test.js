import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makePage, SETTINGS_NULL } from './harness.js';
import { defer, reject } from '../fake-backend.js';
import {
  formatBytes,
  formatClock,
  formatDateTime,
  formatDuration,
  countWords,
} from '../../src/main/logic/format.js';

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
    h.fake.shell.dispatch('stt:text', '{broken');
    h.send('stt:text', null);
    h.send('file:result', { id: 'x' });
    h.send('llm:translated', 5);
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
  it('formats clock times and dates in the user\'s locale', () => {
    const ms = Date.UTC(2026, 11, 17, 9, 5, 7);
    expect(formatClock(ms)).toMatch(/\d\d\D\d\d\D\d\d/);
    expect(formatDateTime(ms)).toMatch(/17/);
  });
  it('counts words across any white space', () => expect(countWords(' a\u3000b\n c ')).toBe(3));
});
