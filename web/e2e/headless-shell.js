// The shell interface of the pages over `murmurline-headless`: each command goes to its standard
// input as a JSON line, replies come back by id, event lines reach the listeners. Shell
// operations (dialogs, clipboard, events to other windows) are answered by the test.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export function headlessShell(exe, env, { dialogs = {} } = {}) {
  const proc = spawn(exe, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const pending = new Map();
  const listeners = new Map();
  const events = [];
  const emitted = [];
  const clipboard = [];
  let nextId = 1;
  const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));

  createInterface({ input: proc.stdout }).on('line', (line) => {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    if (msg.event !== undefined) {
      events.push([msg.event, msg.payload]);
      for (const handler of listeners.get(msg.event) ?? []) handler(msg.payload, msg.event);
      return;
    }
    const p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if (msg.ok) p.resolve(msg.result ?? null);
    else p.reject(msg.error);
  });

  const invoke = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      proc.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });

  const listen = (name, handler) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return () => listeners.get(name)?.delete(handler);
  };

  // Resolves with the first event `name` (seen from now on) whose payload passes `pred`.
  const waitEvent = (name, pred = () => true, timeoutMs = 30_000) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        off();
        reject(new Error(`no ${name} within ${timeoutMs} ms; stderr:\n${stderr}`));
      }, timeoutMs);
      const off = listen(name, (payload) => {
        if (!pred(payload)) return;
        clearTimeout(timer);
        off();
        resolve(payload);
      });
    });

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
    stderr: () => stderr,
    close: async () => {
      proc.stdin.end();
      const timer = setTimeout(() => proc.kill('SIGKILL'), 20_000);
      const code = await exited;
      clearTimeout(timer);
      return code;
    },
  };
}
