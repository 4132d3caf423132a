import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { parseFileResult } from '../../src/main/logic/files.js';
import {
  baseName,
  buildSrt,
  plainText,
  docxParagraphs,
  speakerTurns,
  srtTime,
  stripLangTags,
} from '../../src/main/logic/transcript.js';
import { startedPage } from './harness.js';
import { reject } from '../fake-backend.js';

const w = (word, start, end, speaker) => ({ w: word, start, end, ...(speaker === undefined ? {} : { speaker }) });

describe('transcript helpers', () => {
  it.each([
    ['<en-US> hello   world', 'hello world'],
    ['<de>Hallo <en>there', 'Hallo there'],
    ['a <b> c', 'a <b> c'], // one letter is no tag
    ['keep <this is not a tag>', 'keep <this is not a tag>'],
  ])('stripLangTags(%j)', (text, out) => expect(stripLangTags(text)).toBe(out));

  it.each([
    [3725.5, '01:02:05,500'],
    [0, '00:00:00,000'],
    [-1, '00:00:00,000'],
    [0.0004, '00:00:00,000'],
    [360000, '100:00:00,000'],
  ])('srtTime(%d)', (s, t) => expect(srtTime(s)).toBe(t));

  it.each([
    ['talk.final.mp3', 'talk.final'],
    ['noext', 'noext'],
    ['.hidden', ''],
  ])('baseName(%j)', (n, b) => expect(baseName(n)).toBe(b));

  it('turns follow speakers; no speaker at all gives none', () => {
    const words = [w('a', 0, 1, 0), w('b', 1, 2, 0), w('c', 2, 3, 1), w('d', 3, 4, 0)];
    expect(speakerTurns(words)).toEqual([
      { speaker: 0, text: 'a b' },
      { speaker: 1, text: 'c' },
      { speaker: 0, text: 'd' },
    ]);
    expect(speakerTurns([w('a', 0, 1)])).toBe(undefined);
    const job = { text: 'a b c d', turns: speakerTurns(words) };
    expect(plainText(job)).toBe('Speaker 1: a b\nSpeaker 2: c\nSpeaker 1: d');
    expect(docxParagraphs({ text: 'whole' })).toEqual([{ label: null, text: 'whole' }]);
  });

  it('builds SubRip cues at gaps, spans, lengths and speaker changes', () => {
    const gap = [w('one', 0, 0.5), w('two', 1.3, 1.6)];
    expect(buildSrt(gap)).toBe(
      '1\n00:00:00,000 --> 00:00:00,500\none\n\n2\n00:00:01,300 --> 00:00:01,600\ntwo\n',
    );
    const run = Array.from({ length: 6 }, (_, i) => w(`w${i}`, i, i + 1));
    expect(buildSrt(run).split('\n\n').map((c) => c.split('\n')[2])).toEqual([
      'w0 w1 w2 w3',
      'w4 w5',
    ]);
    const long = Array.from({ length: 18 }, (_, i) => w('abcd', i * 0.1, i * 0.1 + 0.1)); // 5 units each
    expect(buildSrt(long).split('\n\n')[0].split('\n')[2].split(' ')).toHaveLength(17);
    const speakers = [w('hi', 0, 0.2, 0), w('yo', 0.2, 0.4, 1)];
    expect(buildSrt(speakers)).toBe(
      '1\n00:00:00,000 --> 00:00:00,200\nSpeaker 1: hi\n\n2\n00:00:00,200 --> 00:00:00,400\nSpeaker 2: yo\n',
    );
    expect(buildSrt([])).toBe('');
  });

  it('reads a result: tags removed from text and words', () => {
    const json = JSON.stringify([
      { text: '<en-US> two   words', words: [w('<en-US>', 0, 0), w('two', 0, 0.4), w('words', 0.5, 0.9)] },
    ]);
    expect(parseFileResult(json)).toEqual({
      text: 'two words',
      words: [w('two', 0, 0.4), w('words', 0.5, 0.9)],
      turns: undefined,
    });
    expect(parseFileResult('')).toEqual({ text: '', words: [], turns: undefined });
    expect(() => parseFileResult('{not json')).toThrow();
  });
});

describe('file jobs', () => {
  let h;
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    h?.release();
    vi.useRealTimers();
  });

  it('adds audio files whatever the case of their extension, and switches to Files', async () => {
    h = await startedPage({}, { lang: 'de-DE' });
    h.page.addFiles(['/tmp/notes.txt']);
    expect(h.state.jobs).toEqual([]);
    expect(h.state.view).toBe('listen');
    h.page.addFiles(['/tmp/notes.txt', 'C:\\rec\\Talk.MP3']);
    expect(h.state.jobs).toEqual([{ id: 1, path: 'C:\\rec\\Talk.MP3', name: 'Talk.MP3', status: 'queued' }]);
    expect(h.state.view).toBe('files');
    expect(h.fake.commands('transcribe_file')).toEqual([
      ['transcribe_file', { id: 1, path: 'C:\\rec\\Talk.MP3', lang: 'de-DE' }],
    ]);
  });

  it('takes dropped files and picked files', async () => {
    h = await startedPage({ 'shell:open_dialog': '/a/one.wav' });
    h.send('shell:drag-over', { active: true });
    expect(h.state.dragOver).toBe(true);
    h.send('shell:drop', { paths: ['/a/two.flac'] });
    expect(h.state.dragOver).toBe(false);
    await h.page.pickFiles();
    expect(h.state.jobs.map((j) => j.name)).toEqual(['two.flac', 'one.wav']);
    expect(h.fake.ops('open_dialog')[0].filters).toEqual([
      { name: 'Audio', extensions: ['wav', 'mp3', 'm4a', 'aac', 'flac', 'ogg'] },
    ]);
  });

  it.each([
    ['refused job', { transcribe_file: reject('inference worker is not running') }, null, 'inference worker is not running'],
    ['failed result', {}, { ok: false, json: null, error: 'unsupported codec: x' }, 'unsupported codec: x'],
    ['failed without text', {}, { ok: false, json: null, error: null }, 'failed'],
    ['unreadable result', {}, { ok: true, json: '[{', error: null }, /JSON|Unexpected|Expected/],
  ])('%s ends in error', async (_name, answers, result, error) => {
    h = await startedPage(answers);
    h.page.addFiles(['/a/x.wav']);
    await h.settle();
    if (result) h.send('file:result', { id: 1, ...result });
    const job = h.state.jobs[0];
    expect(job.status).toBe('error');
    expect(job.error).toMatch(error);
  });

  it('records a transcript with speakers as one line per turn', async () => {
    h = await startedPage({ library_start_session: 40 });
    h.page.addFiles(['/a/meeting.m4a']);
    h.send('file:start', { id: 1 });
    expect(h.state.jobs[0].status).toBe('working');
    const words = [w('a', 0, 1, 0), w('b', 1, 2, 1), w('c', 2, 3.2004, 1)];
    h.send('file:result', { id: 1, ok: true, json: JSON.stringify([{ text: 'a b c', words }]), error: null });
    h.send('file:result', { id: 99, ok: true, json: '[]', error: null }); // unknown job
    await h.settle();
    expect(h.fake.commands('library_start_session', 'library_add_line', 'library_end_session')).toEqual([
      ['library_start_session', { kind: 'file', source: 'meeting.m4a' }],
      ['library_add_line', { session: 40, at: null, speaker: 0, text: 'a' }],
      ['library_add_line', { session: 40, at: null, speaker: 1, text: 'b c' }],
      ['library_end_session', { session: 40, durationMs: 3200, words: 3 }],
    ]);
    expect(h.state.jobs[0]).toMatchObject({ status: 'done', text: 'a b c', libId: 40 });
  });

  it('a refused line ends the recording there: no later line, no end, no new stamp', async () => {
    h = await startedPage({ library_start_session: 41, library_add_line: (a) => (a.speaker === 0 ? reject('database is locked') : 7) });
    h.page.addFiles(['/a/meeting.m4a']);
    const words = [w('a', 0, 1, 0), w('b', 1, 2, 1)];
    h.send('file:result', { id: 1, ok: true, json: JSON.stringify([{ text: 'a b', words }]), error: null });
    await h.settle();
    expect(h.fake.commands('library_add_line', 'library_end_session')).toEqual([
      ['library_add_line', { session: 41, at: null, speaker: 0, text: 'a' }],
    ]);
    expect(h.state.libraryStamp).toBe(0);
    expect(h.state.jobs[0]).toMatchObject({ status: 'done', libId: 41 });
  });

  it('an empty transcript is done but not recorded', async () => {
    h = await startedPage();
    h.page.addFiles(['/a/silence.wav']);
    h.send('file:result', { id: 1, ok: true, json: '[{"text":"  ","words":[]}]', error: null });
    await h.settle();
    expect(h.state.jobs[0].status).toBe('done');
    expect(h.fake.commands('library_start_session')).toEqual([]);
  });

  it('exports with the proposed names and shows a failed write', async () => {
    h = await startedPage({
      'shell:save_dialog': (args) => `/out/${args.defaultPath}`,
      save_docx: reject('cannot create /out/talk.docx: No space left on device'),
    });
    const job = { id: 1, name: 'talk.mp3', text: 'hi there', words: [w('hi', 0, 0.5), w('there', 0.5, 1)] };
    await h.page.exportJob(job, 'srt');
    await h.page.exportJob(job, 'txt');
    await h.page.exportJobDocx(job);
    expect(h.fake.ops('save_dialog').map((a) => [a.defaultPath, a.filters])).toEqual([
      ['talk.srt', [{ name: 'SRT', extensions: ['srt'] }]],
      ['talk.txt', [{ name: 'TXT', extensions: ['txt'] }]],
      ['talk.docx', [{ name: 'Word document', extensions: ['docx'] }]],
    ]);
    expect(h.fake.commands('save_text_file', 'save_docx')).toEqual([
      ['save_text_file', { path: '/out/talk.srt', contents: '1\n00:00:00,000 --> 00:00:01,000\nhi there\n' }],
      ['save_text_file', { path: '/out/talk.txt', contents: 'hi there' }],
      ['save_docx', { path: '/out/talk.docx', title: 'talk', paragraphs: [{ label: null, text: 'hi there' }] }],
    ]);
    expect(h.state.notice).toBe('cannot create /out/talk.docx: No space left on device');
  });
});
