// The shell interface of the pages over `murmurline-headless`: each command goes to its standard
// input as a JSON line, replies come back by id, event lines reach the listeners. Shell
// operations (dialogs, clipboard, events to other windows) are answered by the test.
//
// Every command is recorded with the back end's answer, so a test can tell that the back end took
// the page's argument names ("invalid args …" is the dispatcher's text for a missing or mistyped
// one). Commands named in `queued` (assistant requests that the stand-in set-up has no model for)
// still go to the back end, which checks their arguments and refuses them; the page is told they
// were queued, and the test answers them by event with `deliver`.
import { spawnBackend } from './backend-process.js';

export const ARGUMENT_ERROR = /^invalid args /;

export function headlessShell(exe, env, { dialogs = {}, queued = [] } = {}) {
  const listeners = new Map();
  const emitted = [];
  const clipboard = [];
  const backend = spawnBackend(exe, env, (name, payload) => {
    for (const handler of listeners.get(name) ?? []) handler(payload, name);
  });
  const { events, waitEvent, stderr, close } = backend;
  // {cmd, args, error, done}: error is the back end's refusal text, or null; done once answered.
  const sent = [];

  const invoke = (cmd, args = {}) => {
    const entry = { cmd, args, error: null, done: false };
    sent.push(entry);
    const reply = backend.invoke(cmd, args);
    reply.then(
      () => (entry.done = true),
      (e) => {
        entry.error = String(e);
        entry.done = true;
      },
    );
    if (!queued.includes(cmd)) return reply;
    return reply.then(
      () => null,
      (e) => {
        if (ARGUMENT_ERROR.test(String(e))) throw e;
        return null;
      },
    );
  };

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
    sent,
    // The commands the back end refused for their arguments, as "cmd: text".
    argumentErrors: () => sent.filter((e) => ARGUMENT_ERROR.test(e.error ?? '')).map((e) => `${e.cmd}: ${e.error}`),
    // An event to the page's listeners only, as if the back end had sent it.
    deliver: (name, payload) => {
      for (const handler of listeners.get(name) ?? []) handler(payload, name);
    },
    events,
    emitted,
    clipboard,
    waitEvent,
    stderr,
    close,
  };
}
