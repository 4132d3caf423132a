// The main page's logic: one `state` record and every operation the views call. Built once by the
// root component from the shell's script interface (lib/shell.js); tests build it from a fake.
// Nothing here touches the DOM. Everything runs on the page's one script thread: command replies,
// events and timers interleave in any order, and every handler copes with payloads that lack
// fields (one bad event must not stop the next).
import { errorText } from '../../lib/shell.js';
import { PageState } from './state.svelte.js';
import { readSettings, registeredHotkey, settingsPayload } from './settings.js';
import { firstUseModel, speechModelTiers } from './constants.js';
import { formatBytes, formatClock, formatDateTime, formatDuration, countWords } from './format.js';
import { createLive } from './live.svelte.js';
import { createSessions } from './sessions.js';
import { createFiles } from './files.js';
import { createModels } from './models.js';
import { createAssistant } from './assistant.js';

export const TOAST_MS = 15000;
export const RETRY_MS = 100;
export const RETRY_LIMIT = 50; // calls after the first
const NOT_READY = 'state not managed';

export function createPage(shell, { userAgent = globalThis.navigator?.userAgent ?? '' } = {}) {
  const state = new PageState();
  const page = {
    state,
    shell,
    isMac: userAgent.includes('Mac'),
    firstUseModel,
    speechModelTiers,
    errorText,
    now: () => Date.now(),
    call: (cmd, args) => shell.invoke(cmd, args ?? {}),
    formatClock,
    formatDateTime,
    formatDuration,
    formatBytes,
    countWords,
  };

  // Early commands are refused until the back end has registered its state.
  page.invokeWithRetry = async (cmd, args) => {
    for (let attempt = 0; ; attempt++) {
      try {
        return await page.call(cmd, args);
      } catch (e) {
        if (attempt >= RETRY_LIMIT || !errorText(e).includes(NOT_READY)) throw e;
        await new Promise((resolve) => setTimeout(resolve, RETRY_MS));
      }
    }
  };

  page.isListening = () => state.status === 'listening';
  page.isLoading = () => state.status === 'starting' || state.status === 'loading';
  page.sourceLang = () => (state.lang && state.lang !== 'auto' ? state.lang : null);

  // Settings. Nothing is saved before the stored settings have been read: a save built from the
  // initial values would replace the user's file.
  let settingsRead = false;
  let resolveRead;
  const settingsReadDone = new Promise((resolve) => (resolveRead = resolve));
  let overlayBeforeRead = null;

  // The hot-key mark (`state.hotkeyError`) is the back end's own account: a refused hot key
  // leaves the desktop with no hot key at all, and every save is refused again, with the same
  // reason, until one registers a key. Only the newest answer about it is applied.
  //
  // The key held (`state.hotkeyHeld`) follows the same answers: a save that was taken registered
  // its key; a save that failed while "get_hotkey_error" finds nothing wrong failed before it
  // reached the hot key (the settings file could not be written), so the key held before still
  // holds, and the typed one was never registered.
  let hotkeyAsked = 0;
  // Said with what it means: no key starts dictation until one is saved that works.
  const announceHotkeyOff = (reason) => page.showToast(`The dictation hotkey is off: ${reason}`);

  // At start the back end holds the stored key unless it refused it; the page knows that key once
  // the settings are read, which may come before or after the start-up answer.
  let storedHotkey = null;
  let startKeyFree = -1; // the start-up read that found no refusal, while nothing newer came
  const holdStoredKey = () => {
    if (storedHotkey !== null && startKeyFree === hotkeyAsked) state.hotkeyHeld = storedHotkey;
  };

  // `atStart`: the start-up read, whose refusal no save of the user's has shown yet (so it goes
  // in the toast too). `failedSave`: the reason of the failed save that asks.
  const readHotkeyError = async ({ atStart = false, failedSave = null } = {}) => {
    const asked = ++hotkeyAsked;
    try {
      const text = await page.invokeWithRetry('get_hotkey_error');
      if (asked !== hotkeyAsked) return;
      state.hotkeyError = typeof text === 'string' ? text : null;
      if (state.hotkeyError !== null) {
        state.hotkeyHeld = null;
        state.hotkeySaveError = null;
        if (atStart) announceHotkeyOff(state.hotkeyError);
      } else if (failedSave !== null) {
        state.hotkeySaveError = failedSave;
      } else if (atStart) {
        startKeyFree = asked;
        holdStoredKey();
      }
    } catch {
      // Not known: the mark stays as it was.
    }
  };

  // The registered key was lost while the page runs (a keyboard change left no key for it, or
  // another program took the combination). An answer asked before this one is out of date.
  function onHotkeyLost(reason) {
    hotkeyAsked += 1;
    state.hotkeyError = reason;
    state.hotkeyHeld = null;
    announceHotkeyOff(reason);
  }

  page.settingsPayload = () => settingsPayload(state);
  // Resolves with null when the back end took the settings, else with its error text (also shown
  // in the toast: the footer shows `state.error` only while the speech status is "error").
  page.saveSettings = async () => {
    if (!settingsRead) await settingsReadDone;
    const asked = ++hotkeyAsked;
    const settings = settingsPayload(state);
    try {
      await page.call('set_settings', { settings });
      // Taken only with the settings' hot key registered.
      if (asked === hotkeyAsked) {
        state.hotkeyError = null;
        state.hotkeyHeld = registeredHotkey(settings.hotkey);
        state.hotkeySaveError = null;
      }
      return null;
    } catch (e) {
      const text = errorText(e);
      page.reportFailure(text);
      // The refusal may be the hot key's, or another one while the hot key stays refused, or one
      // that came before the hot key. A save made since has the newer account.
      if (asked === hotkeyAsked) await readHotkeyError({ failedSave: text });
      return text;
    }
  };

  // A save of the hot-key field. Until it is answered nobody can tell whether the key works, so
  // the wizard names no key meanwhile.
  page.saveHotkey = async () => {
    state.hotkeySaving += 1;
    try {
      return await page.saveSettings();
    } finally {
      state.hotkeySaving -= 1;
    }
  };

  function settingsArrived(stored) {
    const rewrite = readSettings(state, stored);
    storedHotkey = registeredHotkey(state.hotkey);
    holdStoredKey();
    settingsRead = true;
    resolveRead();
    page.checkOnboarding();
    let save = rewrite;
    if (overlayBeforeRead !== null && overlayBeforeRead !== state.subtitles) {
      state.subtitles = overlayBeforeRead;
      save = true;
    }
    overlayBeforeRead = null;
    if (save) page.saveSettings();
  }

  function settingsFailed() {
    // The file could not be read: saves go ahead with what the user sets.
    settingsRead = true;
    resolveRead();
    if (overlayBeforeRead !== null) onOverlayVisible(overlayBeforeRead);
    overlayBeforeRead = null;
  }

  function onOverlayVisible(visible) {
    if (typeof visible !== 'boolean') return;
    if (!settingsRead) {
      overlayBeforeRead = visible;
      return;
    }
    if (visible !== state.subtitles) {
      state.subtitles = visible;
      page.saveSettings();
    }
  }

  let toastTimer = null;
  page.showToast = (text) => {
    state.notice = text;
    if (toastTimer !== null) clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      toastTimer = null;
      if (state.notice === text) state.notice = null;
    }, TOAST_MS);
  };
  page.closeToast = () => {
    state.notice = null;
  };

  // A user's action that the back end refused: the error text goes where the user looks.
  page.reportFailure = (text) => {
    state.error = text;
    page.showToast(text);
  };

  // Input devices come and go while the page runs: asked again whenever a picker is shown. The
  // same list again changes nothing (the pickers are not drawn anew).
  const sameDevices = (a, b) => a.length === b.length && a.every((d, i) => d?.id === b[i]?.id && d?.label === b[i]?.label);
  page.refreshDevices = () =>
    page.call('list_devices').then(
      (d) => {
        if (Array.isArray(d) && !sameDevices(d, state.devices)) state.devices = d;
      },
      () => {},
    );

  let modelsArrived = false;
  page.checkOnboarding = () => {
    if (state.onboarded || state.showOnboarding || state.models.length === 0) return;
    if (state.models.some((m) => m.installed)) {
      state.onboarded = true;
      page.saveSettings();
    } else {
      state.showOnboarding = true;
    }
  };

  page.finishOnboarding = async () => {
    state.showOnboarding = false;
    if (!state.onboarded) {
      state.onboarded = true;
      await page.saveSettings();
    }
  };

  page.saveAutostart = async () => {
    const wanted = state.autostart;
    try {
      await page.call('set_autostart', { enabled: wanted });
    } catch (e) {
      state.settingsNote = errorText(e);
      state.autostart = !wanted;
    }
  };

  page.setSpeakerLabels = async (on) => {
    state.speakerLabels = on;
    await page.saveSettings();
  };

  page.openExternal = (url) => shell.openUrl(url).catch((e) => page.showToast(errorText(e)));

  // An OK/Cancel question; true when the user chose OK. When one label is given, the other is
  // "Ok" or "Cancel".
  page.confirmDialog = (message, { title, kind, okLabel, cancelLabel } = {}) => {
    const labels =
      okLabel || cancelLabel ? { okLabel: okLabel ?? 'Ok', cancelLabel: cancelLabel ?? 'Cancel' } : {};
    const options = { ...(title ? { title } : {}), ...(kind ? { kind } : {}), ...labels };
    return shell.confirmDialog(message, options).then(
      (ok) => ok === true,
      () => false,
    );
  };

  Object.assign(page, createLive(page));
  Object.assign(page, createSessions(page));
  Object.assign(page, createFiles(page));
  Object.assign(page, createModels(page));
  Object.assign(page, createAssistant(page));
  const liveLineStored = page.lineStored;
  page.lineStored = (i) => {
    liveLineStored(i);
    page.lineStoredForTranslation(i);
  };

  page.loadInitialState = () => {
    const ignore = () => {};
    page.refreshDevices();
    page.invokeWithRetry('get_status').then((s) => {
      if (state.status !== 'starting' || !s || typeof s.state !== 'string') return;
      state.status = s.state;
      state.error = typeof s.message === 'string' ? s.message : null;
    }, ignore);
    page.call('get_settings').then(settingsArrived, settingsFailed);
    // A stored hot key that could not be registered at start is shown as a refused save is.
    readHotkeyError({ atStart: true });
    page.refreshAi();
    page.call('diar_available').then((v) => {
      state.diarAvailable = v === true;
    }, ignore);
    page.checkForUpdates();
    page.refreshEngineInfo();
    page.refreshModels().then(() => {
      modelsArrived = true;
      page.checkOnboarding();
    });
    page.call('get_autostart').then((v) => {
      state.autostart = v === true;
    }, ignore);
  };

  function onStatus(p) {
    const next = typeof p?.state === 'string' ? p.state : null;
    if (next === null) return;
    const previous = state.status;
    if (next === 'ready' || next === 'error') page.onSessionStatusEnd();
    page.onLiveStatus(next, previous);
    state.status = next;
    state.error = typeof p.message === 'string' ? p.message : null;
    if (next !== 'listening') state.level = 0;
    if (state.autoListen) autoListenStatus(next, previous, state.error);
  }

  // The microphone opens by itself only for a press of Listen that waits for a speech model, and
  // only once that model has loaded. An engine error ends the wait (the "error" of having no model
  // yet, repeated when the hot key is pressed meanwhile, does not), and so does a stop: a "ready"
  // after a session. A "ready" after a file job leaves it waiting.
  function autoListenStatus(next, previous, message) {
    if (next === 'error' && previous !== 'error') {
      state.autoListen = false;
      page.reportFailure(message ?? 'The speech engine reported an error.');
    } else if (next === 'ready' && previous === 'listening') {
      state.autoListen = false;
    } else if (next === 'ready' && previous === 'loading') {
      state.autoListen = false;
      page.toggleListening();
    }
  }

  const handlers = {
    'stt:status': onStatus,
    'session:start': (p) => page.onSessionStart(p),
    'session:stop': () => page.onSessionStop(),
    'stt:session-crashed': () => page.onSessionCrashed(),
    'stt:text': (p) => page.onText(p),
    'stt:speaker': (p) => page.onSpeaker(p),
    'stt:level': (p) => {
      if (typeof p?.peak === 'number') state.level = p.peak;
    },
    'stt:notice': (p) => {
      if (typeof p?.message === 'string') page.showToast(p.message);
    },
    'hotkey:error': (p) => {
      if (typeof p?.message === 'string') onHotkeyLost(p.message);
    },
    'inject:error': (p) => {
      if (typeof p?.message === 'string') page.showToast(p.message);
    },
    'file:start': (p) => page.onFileStart(p),
    'file:result': (p) => page.onFileResult(p),
    'model:progress': (p) => page.onModelProgress(p),
    'model:done': (p) => page.onModelDone(p),
    'model:error': (p) => page.onModelError(p),
    'llm:status': (p) => page.onLlmStatus(p),
    'llm:translated': (p) => page.onLlmAnswer(p),
    'llm:explained': (p) => page.onLlmAnswer(p),
    'llm:summary': (p) => page.onLlmAnswer(p),
    'overlay:visible': onOverlayVisible,
    'overlay:pin': (p) => {
      if (typeof p === 'boolean') state.overlayPinned = p;
    },
  };

  // Listens to every event of the page and starts the captions feed; returns the releases.
  page.registerEvents = () => {
    const releases = Object.entries(handlers).map(([name, handler]) =>
      shell.listen(name, (payload) => {
        try {
          handler(payload);
        } catch (e) {
          console.error(`murmurline: ${name} could not be handled`, e);
        }
      }),
    );
    releases.push(
      shell.onDragOver((active) => {
        state.dragOver = active;
      }),
      shell.onFileDrop((paths) => {
        state.dragOver = false;
        page.addFiles(paths);
      }),
    );
    releases.push(
      $effect.root(() => {
        $effect(() => {
          page.feedCaptions();
        });
      }),
    );
    return releases;
  };

  page.modelsArrived = () => modelsArrived;
  return page;
}
