// Models, downloads and updates from the page. The back end downloads and activates on request;
// the page decides what to fetch (one download at a time, the rest queued), when a downloaded
// speech model becomes the active one, and keeps the model lists and the assistant's availability
// current.
import {
  aiEngineId,
  speakersModelId,
  speechModelTiers,
} from './constants.js';

export const NO_UPDATE_URL = 'The update check gave no download address.';

export function createModels(page) {
  const { state } = page;

  const needsSpeechModel = () =>
    state.status === 'error' && state.models.length > 0 && !state.models.some((m) => m.installed);
  const selectedTierModel = () =>
    state.models.find((m) => m.quant === speechModelTiers[state.tierIdx]?.quant);
  const activeTierIndex = () =>
    speechModelTiers.findIndex((t) => state.models.some((m) => m.active && m.quant === t.quant));
  const activeModelId = () => state.models.find((m) => m.active)?.quant ?? null;
  const aiModelEntry = (quant) => state.aiModels.find((m) => m.quant === quant);
  const isDownloadPending = (quant) =>
    state.downloading === quant || state.dlQueue.includes(quant);
  const speechDownloadPending = () => speechModelTiers.some((t) => isDownloadPending(t.quant));

  function refreshModels() {
    return page.invokeWithRetry('list_models').then(
      (models) => {
        if (Array.isArray(models)) state.models = models;
      },
      () => {},
    );
  }

  function refreshAi() {
    return Promise.all([
      page.invokeWithRetry('ai_status').then(
        (ai) => {
          if (ai && typeof ai === 'object') state.ai = ai;
        },
        () => {},
      ),
      page.invokeWithRetry('ai_models').then(
        (models) => {
          if (Array.isArray(models)) state.aiModels = models;
        },
        () => {},
      ),
    ]);
  }

  function refreshEngineInfo() {
    return page.invokeWithRetry('engine_info').then(
      (info) => {
        state.engine = info ?? null;
      },
      () => {},
    );
  }

  // A press of Listen with no speech model waits for one (`state.autoListen`); the wait ends with
  // every failure on the way, which is shown where the user looks.
  function failFirstUse(message) {
    if (state.autoListen) {
      state.autoListen = false;
      page.reportFailure(message);
    }
  }

  // A refused start is a failed download: the queue behind it is dropped, as after "model:error",
  // and the reason is shown (the settings note and the toast).
  function downloadModel(quant) {
    state.settingsNote = '';
    state.downloading = quant;
    state.dlReceived = 0;
    state.dlTotal = 0;
    return page.call('download_model', { quant }).catch((e) => {
      const text = page.errorText(e);
      if (state.downloading === quant) state.downloading = null;
      state.settingsNote = text;
      state.dlQueue = [];
      if (state.autoListen) failFirstUse(text);
      else page.showToast(text);
    });
  }

  // Cancelling also gives up the listening that waited for the download.
  function cancelDownload() {
    state.autoListen = false;
    return page.call('cancel_download').catch(() => {});
  }

  // The user picked a model: a listening start that waited for another one is given up.
  async function activateModel(entry) {
    state.autoListen = false;
    state.settingsNote = '';
    try {
      await page.call('set_active_model', { quant: entry.quant });
    } catch (e) {
      state.settingsNote = page.errorText(e);
      return;
    }
    state.modelPath = entry.path || '';
    refreshEngineInfo();
    refreshModels();
    const tier = speechModelTiers.find((t) => t.quant === entry.quant);
    state.settingsNote = tier ? `Switched to the "${tier.accuracy}" model.` : 'Model switched.';
  }

  function chooseTier(index) {
    state.tierIdx = index;
    state.settingsNote = '';
    const entry = selectedTierModel();
    if (entry && !entry.active && state.downloading === null && entry.installed) {
      return activateModel(entry);
    }
  }

  function downloadSelectedTier() {
    const tier = speechModelTiers[state.tierIdx];
    if (!tier) return;
    state.autoListen = false;
    state.wantQuant = tier.quant;
    return downloadModel(tier.quant);
  }

  // Starts `quant` now, or queues it behind the running download.
  function fetchOrQueue(quant) {
    if (state.downloading !== null) state.dlQueue.push(quant);
    else downloadModel(quant);
  }

  function installAiFeature(quant) {
    if (!state.ai.engine && !isDownloadPending(aiEngineId)) fetchOrQueue(aiEngineId);
    if (!aiModelEntry(quant)?.installed && !isDownloadPending(quant)) fetchOrQueue(quant);
  }

  function startNextDownload() {
    if (state.downloading !== null || state.dlQueue.length === 0) return;
    const next = state.dlQueue.shift();
    downloadModel(next);
  }

  function onProgress(p) {
    if (typeof p?.quant !== 'string') return;
    state.downloading = p.quant;
    state.dlReceived = Number(p.received) || 0;
    state.dlTotal = Number(p.total) || 0;
  }

  async function onDone(p) {
    const quant = p?.quant;
    state.downloading = null;
    if (quant === speakersModelId) {
      state.diarAvailable = true;
      state.settingsNote = 'Speaker model installed.';
      startNextDownload();
      return;
    }
    if (quant === aiEngineId || state.aiModels.some((m) => m.quant === quant)) {
      refreshAi();
      state.settingsNote = quant === aiEngineId ? 'AI engine installed.' : 'AI model installed.';
      startNextDownload();
      return;
    }
    if (quant === state.wantQuant || state.status === 'error' || state.status === 'loading') {
      state.wantQuant = null;
      try {
        await page.call('set_active_model', { quant });
        state.modelPath = typeof p.path === 'string' ? p.path : '';
        refreshEngineInfo();
        state.settingsNote = 'Model downloaded and switched.';
      } catch (e) {
        // The model is in but not in use: nothing is left to listen with.
        const text = page.errorText(e);
        state.settingsNote = text;
        state.autoListen = false;
        page.reportFailure(text);
      }
    } else {
      state.settingsNote = 'Model downloaded.';
    }
    refreshModels();
    startNextDownload();
  }

  function onError(p) {
    const message = typeof p?.message === 'string' ? p.message : '';
    state.downloading = null;
    state.settingsNote = message;
    failFirstUse(message);
    state.dlQueue = [];
  }

  function checkForUpdates() {
    return page.invokeWithRetry('check_updates').then(
      (update) => {
        state.update = update && typeof update === 'object' ? update : null;
      },
      () => {},
    );
  }

  // The reason a download button did nothing stays in `state.updateError`. The blocking card
  // shows it itself, as a toast would sit under the card; beside the bar the toast shows it.
  async function openUpdate() {
    state.updateError = null;
    const url = state.update?.url;
    let text = null;
    if (typeof url !== 'string' || !url) {
      text = NO_UPDATE_URL;
    } else {
      try {
        await page.call('open_update_url', { url });
      } catch (e) {
        text = page.errorText(e);
      }
    }
    if (text === null) return;
    state.updateError = text;
    if (state.update?.updateRequired !== true) page.showToast(text);
  }

  // After "delete_models" succeeded.
  function modelsDeleted() {
    state.modelPath = '';
    state.diarAvailable = false;
    refreshModels();
    refreshAi();
  }

  return {
    needsSpeechModel,
    selectedTierModel,
    activeTierIndex,
    activeModelId,
    aiModelEntry,
    isDownloadPending,
    speechDownloadPending,
    fetchOrQueue,
    refreshModels,
    refreshAi,
    refreshEngineInfo,
    downloadModel,
    cancelDownload,
    activateModel,
    chooseTier,
    downloadSelectedTier,
    installAiFeature,
    startNextDownload,
    onModelProgress: onProgress,
    onModelDone: onDone,
    onModelError: onError,
    checkForUpdates,
    openUpdate,
    modelsDeleted,
  };
}
