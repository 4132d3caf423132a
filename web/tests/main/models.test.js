import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startedPage } from './harness.js';
import { reject } from '../fake-backend.js';
import { NO_UPDATE_URL } from '../../src/main/logic/models.js';

const entry = (quant, installed = false, active = false) => ({ quant, sizeMb: 1, installed, path: installed ? `/m/${quant}` : '', active });

describe('downloads and models', () => {
  let h;
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    h?.release();
    vi.useRealTimers();
  });

  const downloads = () => h.fake.commands('download_model').map(([, a]) => a.quant);

  it('translation needs the engine first; the model follows when the engine is in', async () => {
    h = await startedPage({ ai_models: [entry('aiengine'), entry('translate'), entry('assistant')] });
    h.page.installAiFeature('translate');
    expect(downloads()).toEqual(['aiengine']);
    expect(h.state.dlQueue).toEqual(['translate']);
    h.page.installAiFeature('translate'); // both pending: nothing more
    expect(h.state.dlQueue).toEqual(['translate']);
    h.send('model:done', { quant: 'aiengine', path: '/llm/bin' });
    await h.settle();
    expect(downloads()).toEqual(['aiengine', 'translate']);
    expect(h.state.settingsNote).toBe('');
    h.send('model:done', { quant: 'translate', path: '/llm/t.gguf' });
    await h.settle();
    expect(h.state.settingsNote).toBe('AI model installed.');
  });

  it('a failed engine download drops what waited behind it', async () => {
    h = await startedPage({ ai_models: [entry('aiengine'), entry('translate')] });
    h.page.installAiFeature('translate');
    h.send('model:error', { quant: 'aiengine', message: 'download cancelled' });
    expect(h.state.dlQueue).toEqual([]);
    expect(h.state.settingsNote).toBe('download cancelled');
    expect(h.state.downloading).toBe(null);
  });

  it.each([
    ['wanted model while another is usable', 'ready', 'q6_k', 'q6_k', 'Model downloaded and switched.', true],
    ['other model while one is usable', 'ready', null, 'q6_k', 'Model downloaded.', false],
    ['any model while loading', 'loading', null, 'q4_k', 'Model downloaded and switched.', true],
  ])('%s', async (_n, status, want, quant, note, activated) => {
    h = await startedPage({ list_models: [entry('q8_0', true, true), entry(quant)] });
    h.send('stt:status', { state: status, message: null });
    h.state.wantQuant = want;
    h.send('model:done', { quant, path: `/m/${quant}` });
    await h.settle();
    expect(h.state.settingsNote).toBe(note);
    expect(h.fake.commands('set_active_model').length).toBe(activated ? 1 : 0);
    if (activated) expect(h.state.modelPath).toBe(`/m/${quant}`);
  });

  it('speakers: labels become available without refreshing the list', async () => {
    h = await startedPage();
    h.send('model:done', { quant: 'speakers', path: '/m/diar.onnx' });
    await h.settle();
    expect(h.state.diarAvailable).toBe(true);
    expect(h.state.settingsNote).toBe('Speaker model installed.');
    expect(h.fake.commands('list_models')).toEqual([]);
  });

  it('choosing a tier activates an installed model, never during a download', async () => {
    h = await startedPage({ list_models: [entry('tiny', true), entry('q8_0', true, true)] });
    await h.page.refreshModels();
    h.state.downloading = 'speakers';
    await h.page.chooseTier(0);
    expect(h.fake.commands('set_active_model')).toEqual([]);
    h.state.downloading = null;
    await h.page.chooseTier(0);
    await h.settle();
    expect(h.fake.commands('set_active_model')).toEqual([['set_active_model', { quant: 'tiny' }]]);
    expect(h.state.settingsNote).toBe('Switched to the "Tiny" model.');
    expect(h.state.modelPath).toBe('/m/tiny');
  });

  it('a refused download restores the state and ends the first-use flow', async () => {
    h = await startedPage({ download_model: reject('a download is already in progress') });
    h.state.autoListen = true;
    await h.page.downloadModel('q8_0');
    expect(h.state.downloading).toBe(null);
    expect(h.state.settingsNote).toBe('a download is already in progress');
    expect(h.state.error).toBe('a download is already in progress');
    expect(h.state.autoListen).toBe(false);
  });

  it('a refused start drops the queue behind it, says why, and the dropped model can be queued again', async () => {
    let refuse = true;
    h = await startedPage({
      ai_models: [entry('aiengine'), entry('translate')],
      download_model: (a) => (refuse && a.quant === 'aiengine' ? reject('another download is running') : null),
    });
    h.page.installAiFeature('translate');
    expect(h.state.dlQueue).toEqual(['translate']);
    await h.settle();
    expect([h.state.downloading, h.state.dlQueue]).toEqual([null, []]);
    expect([h.state.settingsNote, h.state.notice]).toEqual(['another download is running', 'another download is running']);
    refuse = false;
    h.page.installAiFeature('translate');
    expect([h.state.downloading, h.state.dlQueue]).toEqual(['aiengine', ['translate']]);
  });

  it('follows progress', async () => {
    h = await startedPage();
    h.send('model:progress', { quant: 'q8_0', received: 10, total: 100 });
    expect([h.state.downloading, h.state.dlReceived, h.state.dlTotal]).toEqual(['q8_0', 10, 100]);
  });

  it.each([
    // [case, url, the back end's refusal, required (the blocking card), reason, toast]
    ['opened from the bar', 'https://example.org/dl', null, false, null, null],
    ['refused beside the bar', 'http://example.org/dl', 'only https addresses are opened', false, 'only https addresses are opened', 'only https addresses are opened'],
    ['refused under the card', 'http://example.org/dl', 'only https addresses are opened', true, 'only https addresses are opened', null],
    ['no address under the card', '', null, true, NO_UPDATE_URL, null],
  ])('an update download button %s', async (_n, url, refusal, required, reason, toast) => {
    h = await startedPage({ open_update_url: refusal === null ? null : reject(refusal) });
    h.state.update = { latest: '2.0.0', url, notes: '', updateAvailable: true, updateRequired: required };
    h.state.updateError = 'an earlier reason';
    await h.page.openUpdate();
    expect(h.fake.commands('open_update_url')).toEqual(url ? [['open_update_url', { url }]] : []);
    expect([h.state.updateError, h.state.notice]).toEqual([reason, toast]);
  });
});
