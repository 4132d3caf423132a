// The round trip of the user settings between "settings.json" and the page's state: reading the
// stored record into state fields, and the record "set_settings" receives. Values equal to the
// back end's defaults travel as null, so the file keeps only what differs.
import { defaultHotkey, langAliases, translateLanguages } from './constants.js';

// A stored translation target as a code of `translateLanguages`, or '' (translation off).
export function normalizeTranslateLang(value) {
  const v = typeof value === 'string' ? value.trim() : '';
  if (v === '') return '';
  const lower = v.toLowerCase();
  for (const [code, name] of translateLanguages) {
    if (code.toLowerCase() === lower || name.toLowerCase() === lower) return code;
  }
  const head = lower.split(/[-_]/)[0];
  for (const [code] of translateLanguages) if (code === head) return code;
  return '';
}

// The custom words of the one-word-a-line text: cut at runs of line breaks and commas, trimmed,
// empty pieces dropped.
export function customWordsList(text) {
  return String(text ?? '')
    .split(/[\r\n,]+/)
    .map((w) => w.trim())
    .filter((w) => w !== '');
}

const orDefault = (v, d) => (v === null || v === undefined ? d : v);

// Writes the stored settings into `state`; returns true when the stored record must be written
// back (an old two-letter language or a translation target that is not a plain code).
export function readSettings(state, stored) {
  const s = stored && typeof stored === 'object' ? stored : {};
  const text = (v) => (typeof v === 'string' ? v : '');
  const flag = (v, d) => (typeof v === 'boolean' ? v : d);

  const storedLang = typeof s.lang === 'string' ? s.lang : null;
  const lang = storedLang === null ? 'auto' : orDefault(langAliases[storedLang], storedLang);
  const storedTarget = typeof s.translateLang === 'string' ? s.translateLang : '';
  const target = normalizeTranslateLang(storedTarget);

  state.device = text(s.device);
  state.lang = lang;
  state.modelPath = text(s.modelPath);
  state.hotkey = text(s.hotkey);
  state.hotkeyMode = typeof s.hotkeyMode === 'string' ? s.hotkeyMode : 'toggle';
  state.injection = typeof s.injection === 'string' ? s.injection : 'type';
  state.translateLang = target;
  state.translatePerSentence = flag(s.translatePerSentence, true);
  state.subtitles = flag(s.subtitles, false);
  state.speakerLabels = flag(s.speakerLabels, false);
  state.customWords = Array.isArray(s.customWords)
    ? s.customWords.filter((w) => typeof w === 'string').join('\n')
    : '';
  state.gpu = flag(s.gpu, true);
  state.muteWhileListening = flag(s.muteWhileListening, false);
  state.dictationIndicator = flag(s.dictationIndicator, true);
  state.analyticsOn = s.analytics !== false;
  state.onboarded = flag(s.onboarded, false);
  state.autoDeleteDays =
    typeof s.autoDeleteDays === 'number' && Number.isFinite(s.autoDeleteDays) ? s.autoDeleteDays : 0;

  return (storedLang !== null && lang !== storedLang) || target !== storedTarget;
}

// The key the back end registers for the page's hot-key text: the default when it is unset or
// blank, else the text as it is (the back end does not trim it).
export const registeredHotkey = (hotkey) =>
  typeof hotkey === 'string' && hotkey.trim() !== '' ? hotkey : defaultHotkey;

// The seventeen keys "set_settings" receives, in order.
export function settingsPayload(state) {
  const words = customWordsList(state.customWords);
  return {
    device: state.device || null,
    lang: state.lang === 'auto' ? null : state.lang,
    modelPath: state.modelPath || null,
    hotkey: state.hotkey || null,
    hotkeyMode: state.hotkeyMode === 'toggle' ? null : state.hotkeyMode,
    injection: state.injection === 'type' ? null : state.injection,
    translateLang: state.translateLang || null,
    translatePerSentence: state.translatePerSentence ? null : false,
    subtitles: state.subtitles ? true : null,
    speakerLabels: state.speakerLabels ? true : null,
    customWords: words.length ? words : null,
    gpu: state.gpu ? null : false,
    muteWhileListening: state.muteWhileListening ? true : null,
    dictationIndicator: state.dictationIndicator ? null : false,
    analytics: state.analyticsOn ? null : false,
    onboarded: state.onboarded ? true : null,
    autoDeleteDays: state.autoDeleteDays ? state.autoDeleteDays : null,
  };
}
