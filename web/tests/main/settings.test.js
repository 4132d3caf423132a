import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  customWordsList,
  normalizeTranslateLang,
  readSettings,
  settingsPayload,
} from '../../src/main/logic/settings.js';
import { PageState } from '../../src/main/logic/state.svelte.js';
import { langAliases, recognitionLanguages, translateLanguages } from '../../src/main/logic/constants.js';
import { makePage, SETTINGS_NULL, startedPage } from './harness.js';
import { defer, hotkeyRule, reject } from '../fake-backend.js';

const RECOGNITION = [
  ["auto", "Auto-detect"],
  ["en-US", "English (US)"],
  ["en-GB", "English (UK)"],
  ["es-ES", "Español"],
  ["es-US", "Español (US)"],
  ["fr-FR", "Français"],
  ["fr-CA", "Français (Canada)"],
  ["de-DE", "Deutsch"],
  ["it-IT", "Italiano"],
  ["pt-PT", "Português"],
  ["pt-BR", "Português (Brasil)"],
  ["nl-NL", "Nederlands"],
  ["ru-RU", "Русский"],
  ["ja-JP", "日本語"],
  ["ko-KR", "한국어"],
  ["zh-CN", "中文"],
  ["hi-IN", "हिन्दी"],
  ["ar-AR", "العربية"],
  ["bg-BG", "Български"],
  ["cs-CZ", "Čeština"],
  ["da-DK", "Dansk"],
  ["el-GR", "Ελληνικά"],
  ["et-EE", "Eesti"],
  ["fi-FI", "Suomi"],
  ["he-IL", "עברית"],
  ["hr-HR", "Hrvatski"],
  ["hu-HU", "Magyar"],
  ["lt-LT", "Lietuvių"],
  ["lv-LV", "Latviešu"],
  ["nb-NO", "Norsk (bokmål)"],
  ["nn-NO", "Norsk (nynorsk)"],
  ["pl-PL", "Polski"],
  ["ro-RO", "Română"],
  ["sk-SK", "Slovenčina"],
  ["sl-SI", "Slovenščina"],
  ["sv-SE", "Svenska"],
  ["th-TH", "ไทย"],
  ["tr-TR", "Türkçe"],
  ["uk-UA", "Українська"],
  ["vi-VN", "Tiếng Việt"],
];
const ALIASES = [
  ["ar", "ar-AR"],
  ["de", "de-DE"],
  ["en", "en-US"],
  ["es", "es-ES"],
  ["fr", "fr-FR"],
  ["hi", "hi-IN"],
  ["it", "it-IT"],
  ["ja", "ja-JP"],
  ["ko", "ko-KR"],
  ["nl", "nl-NL"],
  ["pt", "pt-PT"],
  ["ru", "ru-RU"],
];
const TRANSLATION = [
  ["ar", "Arabic"],
  ["bn", "Bengali"],
  ["bg", "Bulgarian"],
  ["ca", "Catalan"],
  ["zh", "Chinese"],
  ["zh-TW", "Chinese (Traditional)"],
  ["hr", "Croatian"],
  ["cs", "Czech"],
  ["da", "Danish"],
  ["nl", "Dutch"],
  ["en", "English"],
  ["et", "Estonian"],
  ["fi", "Finnish"],
  ["fr", "French"],
  ["de", "German"],
  ["el", "Greek"],
  ["gu", "Gujarati"],
  ["he", "Hebrew"],
  ["hi", "Hindi"],
  ["hu", "Hungarian"],
  ["is", "Icelandic"],
  ["id", "Indonesian"],
  ["it", "Italian"],
  ["ja", "Japanese"],
  ["kn", "Kannada"],
  ["ko", "Korean"],
  ["lv", "Latvian"],
  ["lt", "Lithuanian"],
  ["ms", "Malay"],
  ["ml", "Malayalam"],
  ["mr", "Marathi"],
  ["no", "Norwegian"],
  ["fa", "Persian"],
  ["pl", "Polish"],
  ["pt", "Portuguese"],
  ["pa", "Punjabi"],
  ["ro", "Romanian"],
  ["ru", "Russian"],
  ["sr", "Serbian"],
  ["sk", "Slovak"],
  ["sl", "Slovenian"],
  ["es", "Spanish"],
  ["sw", "Swahili"],
  ["sv", "Swedish"],
  ["tl", "Tagalog"],
  ["ta", "Tamil"],
  ["te", "Telugu"],
  ["th", "Thai"],
  ["tr", "Turkish"],
  ["uk", "Ukrainian"],
  ["ur", "Urdu"],
  ["vi", "Vietnamese"],
  ["zu", "Zulu"],
];

describe('translation target', () => {
  it.each([
    ['Spanish', 'es'],
    ['zh-tw', 'zh-TW'],
    ['ZH-TW', 'zh-TW'],
    ['es-ES', 'es'],
    ['pt_BR', 'pt'],
    ['  german ', 'de'],
    ['Klingon', ''],
    ['xx-YY', ''],
    ['', ''],
    [null, ''],
  ])('%j → %j', (stored, code) => expect(normalizeTranslateLang(stored)).toBe(code));

  // The tables written out in full: a dropped, renamed or reordered entry fails, not only a
  // changed count.
  it('has the page-wide tables', () => {
    expect(recognitionLanguages.map(([c, l]) => [c, l])).toEqual(RECOGNITION);
    expect(translateLanguages.map(([c, n]) => [c, n])).toEqual(TRANSLATION);
    expect(Object.entries(langAliases).sort()).toEqual(ALIASES);
  });
});

describe('custom words', () => {
  it.each([
    ['alpha, beta\n\ngamma, ', ['alpha', 'beta', 'gamma']],
    ['', []],
    [',,\n\n,', []],
  ])('%j', (text, list) => expect(customWordsList(text)).toEqual(list));
});

describe('settings round trip', () => {
  const cases = [
    // [stored, fields of state expected, payload keys expected to differ from null, rewrite]
    ['all unset', {}, { lang: 'auto', analyticsOn: true, onboarded: false }, {}, false],
    ['onboarded', { onboarded: true }, { onboarded: true }, { onboarded: true }, false],
    ['old two-letter language', { lang: 'en' }, { lang: 'en-US' }, { lang: 'en-US' }, true],
    ['full language', { lang: 'de-DE' }, { lang: 'de-DE' }, { lang: 'de-DE' }, false],
    ['target by name', { translateLang: 'Spanish' }, { translateLang: 'es' }, { translateLang: 'es' }, true],
    ['unknown target', { translateLang: 'xx-YY' }, { translateLang: '' }, {}, true],
    [
      'flags off',
      { gpu: false, dictationIndicator: false, analytics: false, translatePerSentence: false },
      { gpu: false, dictationIndicator: false, analyticsOn: false, translatePerSentence: false },
      { gpu: false, dictationIndicator: false, analytics: false, translatePerSentence: false },
      false,
    ],
    [
      'words and numbers',
      { customWords: ['Kubernetes', 'Ada'], autoDeleteDays: 30, hotkeyMode: 'ptt' },
      { customWords: 'Kubernetes\nAda', autoDeleteDays: 30, hotkeyMode: 'ptt' },
      { customWords: ['Kubernetes', 'Ada'], autoDeleteDays: 30, hotkeyMode: 'ptt' },
      false,
    ],
  ];
  it.each(cases)('%s', (_name, stored, fields, payload, rewrite) => {
    const state = new PageState();
    expect(readSettings(state, { ...SETTINGS_NULL, ...stored })).toBe(rewrite);
    for (const [k, v] of Object.entries(fields)) expect(state[k]).toEqual(v);
    const sent = settingsPayload(state);
    expect(Object.keys(sent)).toEqual(Object.keys(SETTINGS_NULL));
    expect(sent).toEqual({ ...SETTINGS_NULL, ...payload });
  });

  it('sends seventeen nulls for the defaults', () => {
    const state = new PageState();
    state.onboarded = false;
    expect(settingsPayload(state)).toEqual(SETTINGS_NULL);
  });
});

describe('start-up settings', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('writes a rewritten language back once the settings are read', async () => {
    const h = makePage({ get_settings: { ...SETTINGS_NULL, lang: 'en', onboarded: true } });
    h.page.loadInitialState();
    await h.settle();
    const saves = h.fake.commands('set_settings');
    expect(saves).toHaveLength(1);
    expect(saves[0][1].settings.lang).toBe('en-US');
  });

  it('never saves before the stored settings are read; an early overlay value follows them', async () => {
    const settings = defer();
    const h = makePage({ get_settings: settings });
    h.page.loadInitialState();
    // The setup step shows the overlay before the page has read the file.
    h.send('overlay:visible', true);
    await h.settle();
    expect(h.fake.commands('set_settings')).toEqual([]);
    settings.resolve({ ...SETTINGS_NULL, device: 'usb-mic', hotkey: 'Alt+D', onboarded: true });
    await h.settle();
    const saves = h.fake.commands('set_settings');
    expect(saves).toHaveLength(1);
    expect(saves[0][1].settings).toMatchObject({ device: 'usb-mic', hotkey: 'Alt+D', subtitles: true });
    expect(h.state.subtitles).toBe(true);
  });

  it('a rejected read keeps the wizard away and lets later saves through', async () => {
    const h = makePage({ get_settings: () => ({ promise: Promise.reject('unreadable') }) });
    h.page.loadInitialState();
    await h.settle();
    expect(h.state.onboarded).toBe(true);
    await h.page.setSpeakerLabels(true);
    expect(h.fake.commands('set_settings')[0][1].settings.speakerLabels).toBe(true);
  });

  it('shows a rejected save as the page error', async () => {
    const h = makePage({
      get_settings: { ...SETTINGS_NULL, onboarded: true },
      set_settings: () => ({ promise: Promise.reject('could not register "Ctrl+Q": taken') }),
    });
    h.page.loadInitialState();
    await h.settle();
    await h.page.saveSettings();
    expect(h.state.error).toBe('could not register "Ctrl+Q": taken');
  });
});

describe('the hot-key mark', () => {
  const SPACE = 'invalid hotkey "Space": "Space" types a character: add Ctrl, Alt or Super to it';
  const TAKEN = 'could not register "Alt+D": the combination is taken by another application';

  // The back end refuses every save while the key in it cannot be registered, and answers
  // "get_hotkey_error" with the reason; the mark goes only with a save that registers a key.
  it.each([
    // [name, stored key, refused at start, steps: [hot key typed (null: another field), answer = mark]]
    ['refused at start, saved again and again', 'Space', SPACE, [[null, SPACE], ['Space', SPACE], [null, SPACE], ['Alt+D', null], [null, null]]],
    ['refused at a save, then another key', 'Alt+D', null, [['Space', SPACE], ['Space', SPACE], [null, SPACE], ['', null]]],
    ['taken at start, free since: the next save registers it', 'Alt+D', TAKEN, [[null, null]]],
  ])('%s', async (_n, stored, atStart, steps) => {
    const h = await startedPage(hotkeyRule({ Space: SPACE }, atStart), { hotkey: stored });
    expect([h.state.hotkeyError, h.state.notice]).toEqual([atStart, atStart && `The dictation hotkey is off: ${atStart}`]);
    for (const [typed, answer] of steps) {
      if (typed === null) h.state.muteWhileListening = !h.state.muteWhileListening;
      else h.state.hotkey = typed;
      const result = typed === null ? await h.page.saveSettings() : await h.page.saveHotkey();
      await h.settle();
      expect([result, h.state.hotkeyError]).toEqual([answer, answer]);
      if (answer !== null) expect(h.state.notice).toBe(answer);
    }
    h.release();
  });

  it('a refusal that is not the hot key\'s leaves the mark as the back end tells it', async () => {
    const h = await startedPage({ set_settings: reject('disk full'), get_hotkey_error: null });
    h.state.hotkey = 'Alt+D';
    expect(await h.page.saveHotkey()).toBe('disk full');
    expect(h.state.hotkeyError).toBeNull();
    h.release();
  });

  it('a key lost while the page runs is marked and told at once, until a save registers a key', async () => {
    const LOST = '"Ctrl+Shift+Space" is no longer registered after a keyboard change: no key of this keyboard produces it';
    const startRead = defer();
    const h = makePage({ get_settings: { ...SETTINGS_NULL, onboarded: true }, get_hotkey_error: startRead, set_settings: null });
    h.page.loadInitialState();
    await h.settle();
    for (const payload of [null, {}, { message: 7 }]) h.send('hotkey:error', payload);
    expect([h.state.hotkeyError, h.state.notice]).toEqual([null, null]);
    h.send('hotkey:error', { message: LOST });
    expect([h.state.hotkeyError, h.state.notice, h.state.hotkeyHeld]).toEqual([LOST, `The dictation hotkey is off: ${LOST}`, null]);
    // The start-up read, asked before the loss, answers that all was well then.
    startRead.resolve(null);
    await h.settle();
    expect([h.state.hotkeyError, h.state.hotkeyHeld]).toEqual([LOST, null]);
    h.state.hotkey = 'Ctrl+Alt+D';
    expect(await h.page.saveHotkey()).toBeNull();
    expect([h.state.hotkeyError, h.state.hotkeyHeld]).toEqual([null, 'Ctrl+Alt+D']);
    h.release();
  });

  it('applies only the newest answer: a start-up reply after a save that went through is dropped', async () => {
    const late = defer();
    const h = makePage({ get_settings: { ...SETTINGS_NULL, onboarded: true }, get_hotkey_error: late });
    h.page.loadInitialState();
    await h.settle();
    await h.page.saveSettings();
    late.resolve(SPACE);
    await h.settle();
    expect(h.state.hotkeyError).toBeNull();
    h.release();
  });
});
