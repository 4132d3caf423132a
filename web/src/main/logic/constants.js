// The main page's fixed vocabulary: languages, file types, model tiers, the default hot key.

// Recognition languages as [code, label]; the first is the detect choice.
export const recognitionLanguages = Object.freeze([
  ['auto', 'Auto-detect'],
  ['en-US', 'English (US)'],
  ['en-GB', 'English (UK)'],
  ['es-ES', 'Español'],
  ['es-US', 'Español (US)'],
  ['fr-FR', 'Français'],
  ['fr-CA', 'Français (Canada)'],
  ['de-DE', 'Deutsch'],
  ['it-IT', 'Italiano'],
  ['pt-PT', 'Português'],
  ['pt-BR', 'Português (Brasil)'],
  ['nl-NL', 'Nederlands'],
  ['ru-RU', 'Русский'],
  ['ja-JP', '日本語'],
  ['ko-KR', '한국어'],
  ['zh-CN', '中文'],
  ['hi-IN', 'हिन्दी'],
  ['ar-AR', 'العربية'],
  ['bg-BG', 'Български'],
  ['cs-CZ', 'Čeština'],
  ['da-DK', 'Dansk'],
  ['el-GR', 'Ελληνικά'],
  ['et-EE', 'Eesti'],
  ['fi-FI', 'Suomi'],
  ['he-IL', 'עברית'],
  ['hr-HR', 'Hrvatski'],
  ['hu-HU', 'Magyar'],
  ['lt-LT', 'Lietuvių'],
  ['lv-LV', 'Latviešu'],
  ['nb-NO', 'Norsk (bokmål)'],
  ['nn-NO', 'Norsk (nynorsk)'],
  ['pl-PL', 'Polski'],
  ['ro-RO', 'Română'],
  ['sk-SK', 'Slovenčina'],
  ['sl-SI', 'Slovenščina'],
  ['sv-SE', 'Svenska'],
  ['th-TH', 'ไทย'],
  ['tr-TR', 'Türkçe'],
  ['uk-UA', 'Українська'],
  ['vi-VN', 'Tiếng Việt'],
]);

// Two-letter values an older settings file may hold for "lang".
export const langAliases = Object.freeze({
  en: 'en-US',
  es: 'es-ES',
  fr: 'fr-FR',
  de: 'de-DE',
  it: 'it-IT',
  pt: 'pt-PT',
  nl: 'nl-NL',
  ru: 'ru-RU',
  ja: 'ja-JP',
  ko: 'ko-KR',
  hi: 'hi-IN',
  ar: 'ar-AR',
});

// Translation targets as [code, English name]; the same table the back end's prompts use.
export const translateLanguages = Object.freeze([
  ['ar', 'Arabic'],
  ['bn', 'Bengali'],
  ['bg', 'Bulgarian'],
  ['ca', 'Catalan'],
  ['zh', 'Chinese'],
  ['zh-TW', 'Chinese (Traditional)'],
  ['hr', 'Croatian'],
  ['cs', 'Czech'],
  ['da', 'Danish'],
  ['nl', 'Dutch'],
  ['en', 'English'],
  ['et', 'Estonian'],
  ['fi', 'Finnish'],
  ['fr', 'French'],
  ['de', 'German'],
  ['el', 'Greek'],
  ['gu', 'Gujarati'],
  ['he', 'Hebrew'],
  ['hi', 'Hindi'],
  ['hu', 'Hungarian'],
  ['is', 'Icelandic'],
  ['id', 'Indonesian'],
  ['it', 'Italian'],
  ['ja', 'Japanese'],
  ['kn', 'Kannada'],
  ['ko', 'Korean'],
  ['lv', 'Latvian'],
  ['lt', 'Lithuanian'],
  ['ms', 'Malay'],
  ['ml', 'Malayalam'],
  ['mr', 'Marathi'],
  ['no', 'Norwegian'],
  ['fa', 'Persian'],
  ['pl', 'Polish'],
  ['pt', 'Portuguese'],
  ['pa', 'Punjabi'],
  ['ro', 'Romanian'],
  ['ru', 'Russian'],
  ['sr', 'Serbian'],
  ['sk', 'Slovak'],
  ['sl', 'Slovenian'],
  ['es', 'Spanish'],
  ['sw', 'Swahili'],
  ['sv', 'Swedish'],
  ['tl', 'Tagalog'],
  ['ta', 'Tamil'],
  ['te', 'Telugu'],
  ['th', 'Thai'],
  ['tr', 'Turkish'],
  ['uk', 'Ukrainian'],
  ['ur', 'Urdu'],
  ['vi', 'Vietnamese'],
  ['zu', 'Zulu'],
]);

export const audioExtensions = Object.freeze(['wav', 'mp3', 'm4a', 'aac', 'flac', 'ogg']);

export const defaultHotkey = 'Ctrl+Shift+Space';

// Speech models offered to the user, from fastest to most accurate.
export const speechModelTiers = Object.freeze([
  { quant: 'tiny', accuracy: 'Tiny', speed: 'Fastest', hint: 'Starts in seconds' },
  { quant: 'q4_k', accuracy: 'Good', speed: 'Fast', hint: 'Smallest full model' },
  { quant: 'q6_k', accuracy: 'Great', speed: 'Fast', hint: 'Middle ground' },
  { quant: 'q8_0', accuracy: 'Best', speed: 'Fast', hint: 'Recommended' },
]);

// The model fetched by the first press of Listen.
export const firstUseModel = 'q8_0';

export const aiModelCatalog = Object.freeze([
  {
    quant: 'translate',
    title: 'Translation',
    blurb: 'Live transcript translation into 53 languages (TranslateGemma).',
  },
  {
    quant: 'assistant',
    title: 'Summaries and explanations',
    blurb: 'Meeting summaries and per-line explanations (Gemma 4).',
  },
]);

export const aiEngineId = 'aiengine';
export const translateModelId = 'translate';
export const assistantModelId = 'assistant';
export const speakersModelId = 'speakers';

export const localModelPhrase = 'the local AI model';
