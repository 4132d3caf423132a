// The Settings view's own state for one showing (the storage sizes and the note of its two
// deletion buttons) and the rules its rows draw by. Everything else it shows lives in the page
// state and changes through the page's operations.
import { untrack } from 'svelte';
import { aiEngineId, speechModelTiers } from '../logic/constants.js';

const MIB = 1048576;

export const RETENTION_CHOICES = Object.freeze([
  { days: 0, label: 'Never (keep everything)' },
  { days: 90, label: 'After 90 days' },
  { days: 30, label: 'After 30 days' },
]);

// The percentage of the running download, "…" while its size is unknown.
export const downloadPercentText = (state) =>
  state.dlTotal ? `${Math.round((state.dlReceived / state.dlTotal) * 100)}%` : '…';

// Both deletions wait for a quiet back end: no session and no download.
export const deletionsEnabled = (page) => !page.isListening() && page.state.downloading === null;

// The tier facts line: { accuracy, speed, size }.
export function tierFacts(page) {
  const tier = speechModelTiers[page.state.tierIdx] ?? speechModelTiers[0];
  const row = page.selectedTierModel();
  return { accuracy: tier.accuracy, speed: tier.speed, size: row ? `${row.sizeMb} MB` : '…' };
}

// What stands under the tier facts: { kind: 'progress' | 'download' | 'active' | null, sizeMb }.
export function tierAction(page) {
  const { state } = page;
  const tier = speechModelTiers[state.tierIdx];
  const row = page.selectedTierModel();
  if (tier && state.downloading === tier.quant) return { kind: 'progress' };
  if (row && !row.installed) return { kind: 'download', sizeMb: row.sizeMb };
  if (row?.active) return { kind: 'active' };
  return { kind: null };
}

// A language-model row: its size and the first state that applies, one of 'progress', 'engine',
// 'queued', 'installed' or 'download'.
export function aiRow(page, quant) {
  const { state } = page;
  const entry = page.aiModelEntry(quant);
  const size = entry ? page.formatBytes(entry.sizeMb * MIB) : '…';
  let kind = 'download';
  if (state.downloading === quant) kind = 'progress';
  else if (state.downloading === aiEngineId && page.isDownloadPending(quant)) kind = 'engine';
  else if (state.dlQueue.includes(quant)) kind = 'queued';
  else if (entry?.installed) kind = 'installed';
  return { size, kind };
}

export function createSettingsView(page) {
  const { state } = page;
  let storageInfo = $state(null);
  let storageNote = $state('');
  // Only the latest "storage_info" answer counts: an earlier one may come back later.
  let asked = 0;

  function refreshStorage() {
    const mine = ++asked;
    return page.call('storage_info').then(
      (info) => {
        if (mine !== asked || !info || typeof info !== 'object') return;
        storageInfo = { modelsBytes: Number(info.modelsBytes) || 0, libraryBytes: Number(info.libraryBytes) || 0 };
      },
      () => {},
    );
  }

  // The slider and labels come back to the model in use; with none active they stay put.
  function syncTier() {
    const active = page.activeTierIndex();
    if (active >= 0) state.tierIdx = active;
  }

  const sizeText = (key) => (storageInfo ? page.formatBytes(storageInfo[key]) : '…');

  async function confirmDeleteModels() {
    const ok = await page.confirmDialog(
      `Delete all downloaded models (${sizeText('modelsBytes')})? Murmurline offers the download again the next time you press Listen.`,
      { title: 'Delete downloaded models', kind: 'warning' },
    );
    if (!ok) return;
    storageNote = '';
    try {
      await page.call('delete_models');
    } catch (e) {
      storageNote = page.errorText(e);
      return;
    }
    storageNote = 'Models deleted.';
    refreshStorage();
    page.modelsDeleted();
  }

  async function confirmDeleteAllData() {
    const ok = await page.confirmDialog(
      'Delete ALL Murmurline data on this PC? That removes downloaded models, every saved session in the Library, and all settings. Murmurline restarts afterwards. This cannot be undone.',
      { title: 'Delete all Murmurline data', kind: 'warning' },
    );
    if (!ok) return;
    storageNote = '';
    try {
      await page.call('delete_all_data');
      await page.call('restart_app');
    } catch (e) {
      storageNote = page.errorText(e);
    }
  }

  // Runs while the view is shown: sizes and tier now, and again whenever the speech-model
  // catalogue changes (a download, a switch, a deletion). Returns the release.
  function watch() {
    return $effect.root(() => {
      $effect(() => {
        void state.models;
        untrack(() => {
          refreshStorage();
          syncTier();
        });
      });
    });
  }

  return {
    get storageInfo() {
      return storageInfo;
    },
    get storageNote() {
      return storageNote;
    },
    modelsSize: () => sizeText('modelsBytes'),
    librarySize: () => sizeText('libraryBytes'),
    refreshStorage,
    syncTier,
    confirmDeleteModels,
    confirmDeleteAllData,
    watch,
  };
}
