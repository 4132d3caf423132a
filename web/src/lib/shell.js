// The pages' one way to the desktop shell. Nothing else in `web/` touches `window.webkit` or
// `window.__murmurline`.
//
// Calls go through the script message handler "murmurline" as JSON text; its promise resolves
// with the result's JSON text and rejects with the shell's error text. Every promise this module
// returns rejects with a plain string, never an Error object, so pages can show it as it is.
// Events from the shell arrive through `window.__murmurline.dispatch(name, payloadText)`.
//
// `createShell(win)` builds the interface over one window object (tests pass a fake one); the
// named exports below are the interface of the page's own window, installed at import.

// Lone UTF-16 surrogates make JSON that the back end's parser rejects (a whole command would
// fail for one broken emoji), so every string and key is made well formed before it is sent.
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

export function toWellFormed(text) {
  return typeof text.toWellFormed === 'function'
    ? text.toWellFormed()
    : text.replace(LONE_SURROGATE, '\uFFFD');
}

function wellFormedReplacer(_key, value) {
  if (typeof value === 'string') return toWellFormed(value);
  if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
    const keys = Object.keys(value);
    if (keys.some((k) => toWellFormed(k) !== k)) {
      const copy = {};
      for (const k of keys) copy[toWellFormed(k)] = value[k];
      return copy;
    }
  }
  return value;
}

// JSON text of `value` with every string (values and keys) well formed.
export function toJson(value) {
  return JSON.stringify(value, wellFormedReplacer);
}

// The text of a rejection: WebKit may hand the reply's error text over as a string or wrapped in
// an Error; pages always see the plain text.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

export function createShell(win) {
  const listeners = new Map(); // event name -> Set of handlers
  let eventsReady = false;

  function post(message) {
    const handler = win?.webkit?.messageHandlers?.murmurline;
    if (!handler) return Promise.reject('The Murmurline shell is not available');
    let text;
    try {
      text = toJson(message);
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    let sent;
    try {
      sent = Promise.resolve(handler.postMessage(text));
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return sent.then(
      (reply) => {
        if (typeof reply !== 'string') return reply ?? null;
        if (reply === '') return null;
        try {
          return JSON.parse(reply);
        } catch {
          throw `The shell sent a reply that is not JSON: ${reply.slice(0, 80)}`;
        }
      },
      (error) => {
        throw errorText(error);
      },
    );
  }

  const op = (name, args = {}) => post({ kind: 'shell', op: name, args });

  // Called by the shell with the event's name and its payload as JSON text.
  function dispatch(name, payloadText) {
    const set = listeners.get(name);
    if (!set || set.size === 0) return;
    let payload = null;
    if (typeof payloadText === 'string' && payloadText !== '') {
      try {
        payload = JSON.parse(payloadText);
      } catch {
        console.warn(`murmurline: event ${name} carried a payload that is not JSON`);
        return;
      }
    } else if (payloadText !== undefined) {
      payload = payloadText;
    }
    // A copy: a handler may unlisten (itself or another) while the event is delivered.
    for (const handler of [...set]) {
      try {
        handler(payload, name);
      } catch (e) {
        console.error(`murmurline: a handler of ${name} failed`, e);
      }
    }
  }

  // Registers `handler(payload, name)` for the event `name`; returns the function that removes it
  // (calling it twice is harmless).
  function listen(name, handler) {
    // The shell holds events back until the page has listeners: told once, after the listeners
    // registered in the same turn are all in place.
    if (!eventsReady) {
      eventsReady = true;
      queueMicrotask(() => op('events_ready').catch(() => {}));
    }
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = (payload, n) => handler(payload, n);
    set.add(entry);
    return () => {
      set.delete(entry);
      if (set.size === 0 && listeners.get(name) === set) listeners.delete(name);
    };
  }

  // Pressing the primary button on an element marked `data-drag-region` (the pressed element
  // itself, not its ancestors: buttons inside a region stay buttons) moves the window with the
  // pointer. The shell takes the DOM button number (0 = primary) and the screen position.
  // Pressing it on an element marked `data-resize-edge="south-east"` (or another edge: north,
  // south, east, west and the four corners "north-west" ... "south-east") resizes the window
  // from that edge instead; the shell keeps the window's minimum size.
  function onPointerDown(event) {
    if (event.button !== 0 || event.detail > 1) return;
    const target = event.target;
    if (!target || typeof target.hasAttribute !== 'function') return;
    const edge = target.getAttribute?.('data-resize-edge');
    if (edge) {
      event.preventDefault();
      op('window_start_resize', { edge, button: event.button, x: event.screenX, y: event.screenY }).catch(() => {});
      return;
    }
    if (!target.hasAttribute('data-drag-region')) return;
    event.preventDefault();
    op('window_start_drag', { button: event.button, x: event.screenX, y: event.screenY }).catch(() => {});
  }

  function install() {
    win.__murmurline = Object.freeze({ dispatch });
    win.document?.addEventListener('mousedown', onPointerDown, true);
  }

  return {
    install,
    dispatch,
    listen,
    // A back-end command: resolves with its result, rejects with its error text.
    invoke: (cmd, args = {}) => post({ kind: 'invoke', cmd, args }),
    // An event to one window's page (`to` = its label) or, with `to` null, to every page.
    emitTo: (to, event, payload = null) => post({ kind: 'emit', to, event, payload }),
    emit: (event, payload = null) => post({ kind: 'emit', to: null, event, payload }),

    appInfo: () => op('app_info'),
    // {x, y, width, height, scale} of this window, physical pixels (outer frame).
    windowGeometry: () => op('window_geometry'),
    moveWindow: (x, y) => op('window_move', { x, y }),
    // {x, y, width, height, scale} of the primary monitor, physical pixels, or null.
    primaryMonitor: () => op('primary_monitor'),
    // `filters`: [{name, extensions: ['wav', ...]}]. Resolve with the chosen paths (an array), or
    // null when the dialog was cancelled.
    openDialog: ({ title = '', multiple = false, filters = [] } = {}) =>
      op('open_dialog', { title, multiple, filters }),
    saveDialog: ({ title = '', defaultPath = '', filters = [] } = {}) =>
      op('save_dialog', { title, defaultPath, filters }),
    // A modal OK/Cancel box on this window: resolves true when the user chose OK, else false.
    confirmDialog: (message, { title = '', kind = 'warning', okLabel = 'OK', cancelLabel = 'Cancel' } = {}) =>
      op('message_dialog', { title, message, kind, okLabel, cancelLabel }).then((ok) => ok === true),
    clipboardWrite: (text) => op('clipboard_write', { text }),
    clipboardRead: () => op('clipboard_read'),
    openUrl: (url) => op('open_url', { url }),

    // "shell:moved" {x, y}: this window's new outer position.
    onMoved: (handler) => listen('shell:moved', (p) => handler(p)),
    // Files dropped on this window: `handler(paths)`.
    onFileDrop: (handler) => listen('shell:drop', (p) => handler(Array.isArray(p?.paths) ? p.paths : [])),
    // Files dragged over this window or away from it: `handler(active)`.
    onDragOver: (handler) => listen('shell:drag-over', (p) => handler(p?.active === true)),
  };
}

export const shell = createShell(globalThis.window);
if (globalThis.window) shell.install();

export const {
  invoke,
  listen,
  emit,
  emitTo,
  appInfo,
  windowGeometry,
  moveWindow,
  primaryMonitor,
  openDialog,
  saveDialog,
  confirmDialog,
  clipboardWrite,
  clipboardRead,
  openUrl,
  onMoved,
  onFileDrop,
  onDragOver,
} = shell;
