// The Settings view's own state over the page logic and a fake back end: storage sizes and when
// they are asked for, the tier selection following the model in use, the two deletions, and the
// rules its rows draw by.
import { afterEach, describe, expect, it } from 'vitest';
import { flushSync } from 'svelte';
import { modelRow, startedPage } from './harness.js';
import { defer, reject } from '../fake-backend.js';
import {
  aiRow,
  createSettingsView,
  deletionsEnabled,
  downloadPercentText,
  tierAction,
  tierFacts,
} from '../../src/main/views/settings.svelte.js';

const row = modelRow;
const MODELS = [row('tiny', 78), row('q4_k', 480), row('q6_k', 700, true), row('q8_0', 938, true, true)];
const AI_MODELS = [row('aiengine', 40), row('translate', 2375), row('assistant', 3100)];
const SIZES = { modelsBytes: 1_300_000_000, libraryBytes: 2_400_000 };

let h;
let release;
afterEach(() => {
  release?.();
  release = null;
  h?.release();
});

async function settingsOn(answers = {}, stored = {}) {
  h = await startedPage({ list_models: MODELS, ai_models: AI_MODELS, storage_info: SIZES, ...answers }, stored);
  await h.page.refreshModels();
  h.fake.clear();
  const view = createSettingsView(h.page);
  return view;
}

describe('storage sizes and the tier selection', () => {
  it('asks once on showing, again on each catalogue change, and never after leaving', async () => {
    const view = await settingsOn();
    h.state.tierIdx = 0;
    expect(view.modelsSize()).toBe('…');
    release = view.watch();
    flushSync();
    await h.settle();
    expect(h.fake.commands('storage_info')).toHaveLength(1);
    expect([view.modelsSize(), view.librarySize()]).toEqual(['1.3 GB', '2 MB']);
    expect(h.state.tierIdx).toBe(3); // back to the model in use

    h.state.tierIdx = 1;
    h.state.models = MODELS.map((m) => ({ ...m, active: m.quant === 'q6_k' }));
    flushSync();
    await h.settle();
    expect(h.fake.commands('storage_info')).toHaveLength(2);
    expect(h.state.tierIdx).toBe(2);

    // Unrelated changes ask nothing; with no model active the selection stays.
    h.state.status = 'listening';
    h.state.tierIdx = 0;
    h.state.models = MODELS.map((m) => ({ ...m, active: false }));
    flushSync();
    await h.settle();
    expect(h.fake.commands('storage_info')).toHaveLength(3);
    expect(h.state.tierIdx).toBe(0);

    release();
    release = null;
    h.state.models = MODELS;
    flushSync();
    await h.settle();
    expect(h.fake.commands('storage_info')).toHaveLength(3);
  });

  it('keeps the last sizes when an answer is refused, and drops an answer overtaken by a newer ask', async () => {
    let answer = SIZES;
    const view = await settingsOn({ storage_info: () => answer });
    await view.refreshStorage();
    answer = reject('cannot read the models folder');
    await view.refreshStorage();
    expect(view.modelsSize()).toBe('1.3 GB');

    const slow = defer();
    answer = slow;
    const first = view.refreshStorage();
    answer = { modelsBytes: 0, libraryBytes: 5000 };
    await view.refreshStorage();
    slow.resolve({ modelsBytes: 9e9, libraryBytes: 9e9 });
    await first;
    expect([view.modelsSize(), view.librarySize()]).toEqual(['0 B', '5 KB']);
  });
});

describe('deletions', () => {
  const dialogs = () => h.fake.ops('message_dialog');

  it.each([
    {
      name: 'models, cancelled',
      run: 'confirmDeleteModels',
      ok: false,
      answers: {},
      sent: [],
      note: '',
    },
    {
      name: 'models, done',
      run: 'confirmDeleteModels',
      ok: true,
      answers: {},
      sent: ['delete_models'],
      note: 'Models deleted.',
    },
    {
      name: 'models, refused while the assistant works',
      run: 'confirmDeleteModels',
      ok: true,
      answers: { delete_models: reject('the AI model is still busy; try again in a moment') },
      sent: ['delete_models'],
      note: 'the AI model is still busy; try again in a moment',
    },
    {
      name: 'all data, cancelled',
      run: 'confirmDeleteAllData',
      ok: false,
      answers: {},
      sent: [],
      note: '',
    },
    {
      name: 'all data, done: the application restarts',
      run: 'confirmDeleteAllData',
      ok: true,
      answers: {},
      sent: ['delete_all_data', 'restart_app'],
      note: '',
    },
    {
      name: 'all data, refused: no restart',
      run: 'confirmDeleteAllData',
      ok: true,
      answers: { delete_all_data: reject('a session is running') },
      sent: ['delete_all_data'],
      note: 'a session is running',
    },
    {
      name: 'all data deleted, restart refused',
      run: 'confirmDeleteAllData',
      ok: true,
      answers: { restart_app: reject('cannot start a new instance') },
      sent: ['delete_all_data', 'restart_app'],
      note: 'cannot start a new instance',
    },
  ])('$name', async ({ run, ok, answers, sent, note }) => {
    const view = await settingsOn({ 'shell:message_dialog': ok, ...answers });
    h.state.modelPath = '/m/q8_0';
    h.state.diarAvailable = true;
    await view.refreshStorage();
    h.fake.clear();
    await view[run]();
    await h.settle();
    expect(h.fake.commands('delete_models', 'delete_all_data', 'restart_app').map(([c]) => c)).toEqual(sent);
    expect(view.storageNote).toBe(note);
    const deleted = note === 'Models deleted.';
    expect(h.state.modelPath).toBe(deleted ? '' : '/m/q8_0');
    expect(h.state.diarAvailable).toBe(!deleted);
    // After the models went, sizes, the catalogue and the assistant's state are asked again.
    const asked = h.fake.commands('storage_info', 'list_models', 'ai_status', 'ai_models').map(([c]) => c).sort();
    expect(asked).toEqual(deleted ? ['ai_models', 'ai_status', 'list_models', 'storage_info'] : []);
  });

  it('asks before deleting, with the sizes it knows', async () => {
    const view = await settingsOn({ 'shell:message_dialog': false });
    await view.confirmDeleteModels();
    await view.refreshStorage();
    await view.confirmDeleteModels();
    await view.confirmDeleteAllData();
    expect(dialogs()).toEqual([
      {
        title: 'Delete downloaded models',
        kind: 'warning',
        message:
          'Delete all downloaded models (…)? Murmurline offers the download again the next time you press Listen.',
        okLabel: 'OK',
        cancelLabel: 'Cancel',
      },
      expect.objectContaining({
        message:
          'Delete all downloaded models (1.3 GB)? Murmurline offers the download again the next time you press Listen.',
      }),
      {
        title: 'Delete all Murmurline data',
        kind: 'warning',
        message:
          'Delete ALL Murmurline data on this PC? That removes downloaded models, every saved session in the Library, and all settings. Murmurline restarts afterwards. This cannot be undone.',
        okLabel: 'OK',
        cancelLabel: 'Cancel',
      },
    ]);
  });

  it('empties the old note when the next deletion is confirmed', async () => {
    const answer = { value: reject('busy') };
    const view = await settingsOn({ 'shell:message_dialog': true, delete_models: () => answer.value });
    await view.confirmDeleteModels();
    expect(view.storageNote).toBe('busy');
    const later = defer();
    answer.value = later;
    const running = view.confirmDeleteModels();
    await h.settle();
    expect(view.storageNote).toBe('');
    later.resolve(null);
    await running;
    expect(view.storageNote).toBe('Models deleted.');
  });

  it.each([
    ['ready', null, true],
    ['listening', null, false],
    ['ready', 'q4_k', false],
    ['transcribing', null, true],
  ])('status %s, downloading %s: deletions enabled %s', async (status, downloading, enabled) => {
    await settingsOn();
    h.state.status = status;
    h.state.downloading = downloading;
    expect(deletionsEnabled(h.page)).toBe(enabled);
  });
});

describe('rows', () => {
  it.each([
    // [name, tierIdx, models, downloading, facts, action]
    ['Best, active', 3, MODELS, null, { accuracy: 'Best', speed: 'Fast', size: '938 MB' }, { kind: 'active' }],
    ['Great, installed, not active', 2, MODELS, null, { accuracy: 'Great', speed: 'Fast', size: '700 MB' }, { kind: null }],
    ['Good, not installed', 1, MODELS, null, { accuracy: 'Good', speed: 'Fast', size: '480 MB' }, { kind: 'download', sizeMb: 480 }],
    ['Good, downloading', 1, MODELS, 'q4_k', { accuracy: 'Good', speed: 'Fast', size: '480 MB' }, { kind: 'progress' }],
    ['Tiny, another downloading', 0, MODELS, 'q4_k', { accuracy: 'Tiny', speed: 'Fastest', size: '78 MB' }, { kind: 'download', sizeMb: 78 }],
    ['no catalogue yet', 3, [], null, { accuracy: 'Best', speed: 'Fast', size: '…' }, { kind: null }],
  ])('tier: %s', async (_n, tierIdx, models, downloading, facts, action) => {
    await settingsOn({ list_models: models });
    h.state.tierIdx = tierIdx;
    h.state.downloading = downloading;
    expect(tierFacts(h.page)).toEqual(facts);
    expect(tierAction(h.page)).toEqual(action);
  });

  it.each([
    // [name, quant, aiModels, downloading, queue, expected]
    ['not installed', 'translate', AI_MODELS, null, [], { size: '2.5 GB', kind: 'download' }],
    ['no rows yet', 'assistant', [], null, [], { size: '…', kind: 'download' }],
    ['engine first', 'translate', AI_MODELS, 'aiengine', ['translate'], { size: '2.5 GB', kind: 'engine' }],
    ['engine for the other model', 'assistant', AI_MODELS, 'aiengine', ['translate'], { size: '3.3 GB', kind: 'download' }],
    ['its own download', 'translate', AI_MODELS, 'translate', [], { size: '2.5 GB', kind: 'progress' }],
    ['queued behind a speech model', 'assistant', AI_MODELS, 'q4_k', ['assistant'], { size: '3.3 GB', kind: 'queued' }],
    ['installed', 'assistant', [row('assistant', 3100, true)], null, [], { size: '3.3 GB', kind: 'installed' }],
  ])('language model: %s', async (_n, quant, aiModels, downloading, queue, expected) => {
    await settingsOn({ ai_models: aiModels });
    await h.page.refreshAi();
    h.state.downloading = downloading;
    h.state.dlQueue = queue;
    expect(aiRow(h.page, quant)).toEqual(expected);
  });

  it.each([
    [37, 100, '37%'],
    [2, 3, '67%'],
    [10, 0, '…'],
  ])('%i of %i reads %s', (dlReceived, dlTotal, text) => {
    expect(downloadPercentText({ dlReceived, dlTotal })).toBe(text);
  });
});
