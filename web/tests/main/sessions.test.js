import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { sourceLabel } from '../../src/main/logic/sessions.js';
import { startedPage } from './harness.js';
import { defer, reject } from '../fake-backend.js';

const LIBRARY = [
  'library_start_session',
  'library_add_line',
  'library_end_session',
  'library_set_speaker',
];

describe('session recording', () => {
  let h;
  beforeEach(() => vi.useFakeTimers({ now: 50_000 }));
  afterEach(() => {
    h?.release();
    vi.useRealTimers();
  });

  const library = () => h.fake.commands(...LIBRARY);
  const at = (ms) => vi.setSystemTime(ms);

  it('a dictation stores its whole text as one line at the start, then ends', async () => {
    h = await startedPage({ library_start_session: 7 });
    h.send('session:start', { kind: 'dictation', device: null });
    h.send('stt:text', { text: ' hello', eou: false, seq: 0 });
    h.send('stt:text', { text: ' world ', eou: true, seq: 1 });
    at(53_500);
    h.send('session:stop', {});
    h.send('stt:status', { state: 'ready', message: null });
    await h.settle();
    expect(library()).toEqual([
      ['library_start_session', { kind: 'dictation', source: 'Dictation' }],
      ['library_add_line', { session: 7, at: 50_000, speaker: null, text: 'hello world' }],
      ['library_end_session', { session: 7, durationMs: 3500, words: 2 }],
    ]);
    expect(h.state.lines).toEqual([]);
    expect(h.state.libraryStamp).toBe(1);
    expect(h.state.sessionKind).toBe(null);
  });

  it('a dictation without text only ends its session', async () => {
    h = await startedPage({ library_start_session: 7 });
    h.send('session:start', { kind: 'dictation', device: null });
    h.send('session:stop', {});
    h.send('stt:status', { state: 'ready', message: null });
    await h.settle();
    expect(library().slice(1)).toEqual([
      ['library_end_session', { session: 7, durationMs: 0, words: 0 }],
    ]);
  });

  it('a listening session stores its lines, its late last piece and its word count', async () => {
    const ids = [100, 101];
    h = await startedPage(
      { library_start_session: 9, library_add_line: () => ids.shift(), list_devices: [] },
    );
    h.state.devices = [{ id: 'alsa.usb', label: 'USB Mic' }];
    h.send('session:start', { kind: 'listen', device: 'alsa.usb' });
    h.send('stt:status', { state: 'listening', message: null });
    await h.settle();
    h.send('stt:text', { text: 'one two', eou: true, seq: 0 });
    at(52_000);
    h.send('session:stop', {});
    at(53_000);
    h.send('stt:text', { text: 'three', eou: false, seq: 1 }); // after the stop, before "ready"
    h.send('stt:status', { state: 'ready', message: null });
    await h.settle();
    expect(library()).toEqual([
      ['library_start_session', { kind: 'listen', source: 'USB Mic' }],
      ['library_add_line', { session: 9, at: 50_000, speaker: null, text: 'one two' }],
      ['library_add_line', { session: 9, at: 53_000, speaker: null, text: 'three' }],
      ['library_end_session', { session: 9, durationMs: 2000, words: 3 }],
    ]);
    expect(h.state.lines.map((l) => l.dbId)).toEqual([100, 101]);
    expect(h.state.libSessionId).toBe(9);
  });

  it('finalises once after 4 s without "ready"; a second stop restarts the wait', async () => {
    h = await startedPage({ library_start_session: 3 });
    h.send('session:start', { kind: 'listen', device: null });
    await h.settle();
    h.send('session:stop', {});
    vi.advanceTimersByTime(3000);
    h.send('session:stop', {});
    vi.advanceTimersByTime(3999);
    await h.settle();
    expect(h.fake.commands('library_end_session')).toEqual([]);
    vi.advanceTimersByTime(1);
    vi.advanceTimersByTime(10_000);
    await h.settle();
    expect(h.fake.commands('library_end_session')).toHaveLength(1);
  });

  it('a new start finalises the stopped session first', async () => {
    const ids = [1, 2];
    h = await startedPage({ library_start_session: () => ids.shift() });
    h.send('session:start', { kind: 'listen', device: null });
    await h.settle();
    h.send('session:stop', {});
    h.send('session:start', { kind: 'dictation', device: null });
    await h.settle();
    expect(library().map(([c, a]) => [c, a.session ?? a.kind])).toEqual([
      ['library_start_session', 'listen'],
      ['library_end_session', 1],
      ['library_start_session', 'dictation'],
    ]);
  });

  it('a stop with no recorded session changes nothing', async () => {
    h = await startedPage();
    h.send('session:stop', {});
    expect(h.state.sessionEndAt).toBe(null);
    expect(library()).toEqual([]);
  });

  it('lines of a new session wait for its id and never land in the previous session', async () => {
    const second = defer();
    const starts = [11, second];
    h = await startedPage({ library_start_session: () => starts.shift(), library_add_line: 500 });
    h.send('session:start', { kind: 'listen', device: null });
    await h.settle();
    h.send('session:stop', {});
    h.send('stt:status', { state: 'ready', message: null });
    h.send('session:start', { kind: 'listen', device: null });
    h.send('stt:text', { text: 'early line', eou: true, seq: 0 });
    h.send('session:stop', {});
    h.send('stt:status', { state: 'ready', message: null });
    await h.settle();
    expect(h.fake.commands('library_add_line')).toEqual([]);
    expect(h.state.libSessionId).toBe(11);
    second.resolve(12);
    await h.settle();
    expect(library().slice(-2)).toEqual([
      ['library_add_line', { session: 12, at: 50_000, speaker: null, text: 'early line' }],
      ['library_end_session', { session: 12, durationMs: 0, words: 2 }],
    ]);
    expect(h.state.libSessionId).toBe(12);
  });

  it('a refused start leaves the session shown but unstored', async () => {
    h = await startedPage({ library_start_session: reject('database is locked') });
    h.send('session:start', { kind: 'listen', device: null });
    await h.settle();
    h.send('stt:text', { text: 'kept on screen', eou: true, seq: 0 });
    h.send('session:stop', {});
    h.send('stt:status', { state: 'ready', message: null });
    await h.settle();
    expect(library()).toEqual([['library_start_session', { kind: 'listen', source: 'Microphone' }]]);
    expect(h.state.lines).toHaveLength(1);
  });
});

describe('source label', () => {
  const devices = [
    { id: 'alsa.usb', label: 'USB Mic' },
    { id: 'alsa.out.monitor', label: 'Monitor of Speakers' },
  ];
  it.each([
    [null, 'Microphone'],
    ['', 'Microphone'],
    ['sys:default', 'System audio'],
    ['alsa.out.monitor', 'System audio'],
    ['alsa.usb', 'USB Mic'],
    ['gone', 'Microphone'],
  ])('%j → %s', (device, label) => expect(sourceLabel(devices, device)).toBe(label));
});
