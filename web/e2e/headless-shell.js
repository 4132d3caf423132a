// The shell interface of the pages over `murmurline-headless`: each command goes to its standard
// input as a JSON line, replies come back by id, event lines reach the listeners. Shell
// operations (dialogs, clipboard, events to other windows) are answered by the test.
import { spawnBackend } from './backend-process.js';

export function headlessShell(exe, env, { dialogs = {} } = {}) {
  const listeners = new Map();
  const emitted = [];
  const clipboard = [];
  const backend = spawnBackend(exe, env, (name, payload) => {
    for (const handler of listeners.get(name) ?? []) handler(payload, name);
  });
  const { invoke, events, waitEvent, stderr, close } = backend;

  const listen = (name, handler) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return () => listeners.get(name)?.delete(handler);
  };

  const shell = {
    invoke,
    listen,
    emitTo: (to, event, payload) => {
      emitted.push([to, event, payload]);
      return Promise.resolve(null);
    },
    clipboardWrite: (text) => {
      clipboard.push(text);
      return Promise.resolve(null);
    },
    openDialog: (opts) => Promise.resolve(dialogs.open?.(opts) ?? null),
    saveDialog: (opts) => Promise.resolve(dialogs.save?.(opts) ?? null),
    confirmDialog: (message, opts) => Promise.resolve(dialogs.confirm?.(message, opts) === true),
    openUrl: () => Promise.resolve(null),
    onDragOver: () => () => {},
    onFileDrop: () => () => {},
  };

  return {
    shell,
    events,
    emitted,
    clipboard,
    waitEvent,
    stderr,
    close,
  };
}
