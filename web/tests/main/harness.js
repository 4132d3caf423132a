// Builds the main page's logic over a fake back end, with its events registered.
import { flushSync } from 'svelte';
import { createPage } from '../../src/main/logic/page.svelte.js';
import { fakeBackend, settle } from '../fake-backend.js';

// One row of the back end's model list ("list_models", "ai_models").
export const modelRow = (quant, sizeMb, installed = false, active = false) => ({
  quant,
  sizeMb,
  installed,
  path: installed ? `/m/${quant}` : '',
  active,
});

export const SETTINGS_NULL = Object.freeze({
  device: null,
  lang: null,
  modelPath: null,
  hotkey: null,
  hotkeyMode: null,
  injection: null,
  translateLang: null,
  translatePerSentence: null,
  subtitles: null,
  speakerLabels: null,
  customWords: null,
  gpu: null,
  muteWhileListening: null,
  dictationIndicator: null,
  analytics: null,
  onboarded: null,
  autoDeleteDays: null,
});

export function makePage(answers = {}, { settingsLoaded = true, userAgent = 'X11; Linux' } = {}) {
  const fake = fakeBackend(answers);
  const page = createPage(fake.shell, { userAgent });
  const releases = page.registerEvents();
  const harness = {
    page,
    fake,
    state: page.state,
    // Delivers an event and runs the effects it caused.
    send(name, payload) {
      fake.send(name, payload);
      flushSync();
    },
    release: () => releases.forEach((r) => r()),
    settle: async () => {
      await settle();
      flushSync();
    },
  };
  return harness;
}

// A page whose settings have been read (so saves go out), as after start-up.
export async function startedPage(answers = {}, stored = {}) {
  const h = makePage({ get_settings: { ...SETTINGS_NULL, onboarded: true, ...stored }, ...answers });
  h.page.loadInitialState();
  await h.settle();
  h.fake.clear();
  return h;
}
