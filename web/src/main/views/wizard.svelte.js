// The setup wizard's own state for one showing (the step and the tier card picked last) and the
// rules its steps draw by. Every choice goes straight into the page state and is saved at once;
// downloads go through the page's queue, so they outlive the wizard.
import { aiEngineId, aiModelCatalog, defaultHotkey, speechModelTiers } from '../logic/constants.js';
import { firstSystemAudio, isSystemAudio } from '../logic/devices.js';
import { registeredHotkey } from '../logic/settings.js';

const MIB = 1048576;

export const wizardStepNames = Object.freeze(['Source', 'Speech model', 'AI features', 'Language', 'Hotkey', 'Ready']);
export const LAST_STEP = wizardStepNames.length - 1;

const tierOf = (quant) => speechModelTiers.find((t) => t.quant === quant);
const catalogEntry = (quant) => aiModelCatalog.find((m) => m.quant === quant);

// System audio: on this platform a PulseAudio monitor source (or a "sys:" device).
export const systemAudioOffered = (state) => state.devices.some((d) => isSystemAudio(d?.id));
export const systemAudioId = (state) => firstSystemAudio(state.devices)?.id ?? 'sys:';
export const systemAudioChosen = (state) => isSystemAudio(state.device);

export const speechDownloadPending = (state) =>
  speechModelTiers.some((t) => state.downloading === t.quant || state.dlQueue.includes(t.quant));

export const aiDownloadPending = (state) =>
  state.downloading === aiEngineId ||
  aiModelCatalog.some((m) => state.downloading === m.quant || state.dlQueue.includes(m.quant));

export const wizardPercent = (state) =>
  state.dlTotal ? Math.round((state.dlReceived / state.dlTotal) * 100) : 0;

export function downloadLabel(state) {
  const id = state.downloading;
  if (id === null || id === undefined) return '';
  if (id === aiEngineId) return 'AI engine';
  const entry = catalogEntry(id);
  if (entry) return entry.title;
  const tier = tierOf(id);
  if (tier) return `${tier.accuracy} speech model`;
  return 'model';
}

// A language-model card's size: the model plus the engine pack while the engine is missing.
export function aiCardSize(page, quant) {
  const row = page.aiModelEntry(quant);
  if (!row) return '…';
  const engine = page.state.ai.engine ? 0 : (page.aiModelEntry(aiEngineId)?.sizeMb ?? 0);
  return page.formatBytes((row.sizeMb + engine) * MIB);
}

// Step 2: a tier card's size line and state text.
export function tierCard(page, tier, pickedTier) {
  const { state } = page;
  const row = state.models.find((m) => m.quant === tier.quant);
  let status = '';
  if (row?.installed && row.active) status = 'Active';
  else if (row?.installed) status = 'Downloaded';
  else if (state.downloading === tier.quant) status = `${wizardPercent(state)}%`;
  else if (state.dlQueue.includes(tier.quant)) status = 'Queued';
  const selected = pickedTier === null ? Boolean(row?.active) : pickedTier === tier.quant;
  return {
    line: `${row ? `${row.sizeMb} MB` : '…'} · ${tier.hint}`,
    status,
    accent: Boolean(row?.installed),
    selected,
  };
}

// Step 3: a language-model card's state text; the card is locked while installed or pending.
export function aiCard(page, quant) {
  const { state } = page;
  const installed = Boolean(page.aiModelEntry(quant)?.installed);
  const pending = page.isDownloadPending(quant);
  let status;
  if (installed) status = 'Installed';
  else if (state.downloading === quant) status = `${wizardPercent(state)}%`;
  else if (pending) status = 'Queued';
  else status = `${aiCardSize(page, quant)} · click to download`;
  return { status, accent: installed, locked: installed || pending };
}

export const translationOffered = (page) => page.canTranslate() || page.isDownloadPending('translate');

export function primaryLabel(page, step) {
  if (step === LAST_STEP) return 'Start listening';
  const { ai } = page.state;
  if (step === 2 && !aiDownloadPending(page.state) && !ai.translateModel && !ai.assistantModel) return 'Skip for now';
  return 'Continue';
}

export const downloadRowText = (state) =>
  `${downloadLabel(state)} ${wizardPercent(state)}% · keeps downloading if you continue`;

// Step 6's line about the running download, or null.
export function readyDownloadText(state) {
  if (state.downloading === null) return null;
  const more = state.dlQueue.length > 0 ? `, ${state.dlQueue.length} more waiting` : '';
  return `Downloading the ${downloadLabel(state)}: ${wizardPercent(state)}%${more}. It keeps going after you close this.`;
}

export const hotkeyShown = (state) => state.hotkey.trim() || defaultHotkey;

// The hot key step 6 tells the user to press: only the one the back end holds, so none after a
// refusal, while the save of the field is still unanswered, or when the field shows a key whose
// save failed before it was registered.
export const readyHotkey = (state) =>
  state.hotkeyError === null &&
  state.hotkeySaving === 0 &&
  state.hotkeyHeld !== null &&
  registeredHotkey(state.hotkey) === state.hotkeyHeld
    ? hotkeyShown(state)
    : null;

// Why step 6 names no key, or null: the hot key's refusal, else the failed save's reason once
// nothing is being saved.
export const hotkeyRefusal = (state) =>
  state.hotkeyError ??
  (state.hotkeySaving === 0 && readyHotkey(state) === null ? state.hotkeySaveError : null);

export function createWizard(page) {
  const { state } = page;
  let step = $state(0);
  let pickedTier = $state(null);

  // The source step offers system audio only when a monitor source is there: the device list is
  // asked again whenever that step is shown (a device may have come since).
  function showStep(n) {
    step = n;
    if (n === 0) page.refreshDevices();
  }

  // Each showing starts at the first step with nothing picked, and without a translation target.
  function open() {
    showStep(0);
    pickedTier = null;
    if (state.translateLang) {
      state.translateLang = '';
      page.saveTranslateLang();
    }
  }

  const next = () => showStep(Math.min(LAST_STEP, step + 1));
  const back = () => {
    if (step > 0) showStep(step - 1);
  };

  function pickSource(systemAudio) {
    state.device = systemAudio ? systemAudioId(state) : '';
    return page.saveSettings();
  }

  function pickSpeechModel(quant) {
    const index = speechModelTiers.findIndex((t) => t.quant === quant);
    if (index < 0) return;
    // A listening start that waited for another model is given up ("Start listening" asks anew).
    state.autoListen = false;
    pickedTier = quant;
    state.tierIdx = index;
    const row = state.models.find((m) => m.quant === quant);
    if (!row) return;
    if (row.installed) {
      if (!row.active) page.activateModel(row);
      return;
    }
    if (page.isDownloadPending(quant)) return;
    state.wantQuant = quant;
    page.fetchOrQueue(quant);
  }

  async function finishWizard(listen) {
    if (!state.hotkey.trim()) state.hotkey = '';
    await page.saveHotkey();
    await page.finishOnboarding();
    if (!listen) return;
    if (speechDownloadPending(state)) state.autoListen = true;
    // "Start listening" never stops a session that already runs (a replay while listening).
    else if (!page.isListening()) page.toggleListening();
  }

  return {
    get step() {
      return step;
    },
    get pickedTier() {
      return pickedTier;
    },
    open,
    next,
    back,
    pickSource,
    pickSpeechModel,
    finishWizard,
  };
}
