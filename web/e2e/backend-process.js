// `murmurline-headless` as a child process speaking JSON lines: each command goes to its standard
// input with an id and resolves (or rejects with the error text) when the reply with that id comes
// back; every event line is recorded and handed to `onEvent`. Shared by the shell stand-in for the
// page logic (headless-shell.js) and the bridge for the built page in Chromium (page-bridge.js).
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export function spawnBackend(exe, env, onEvent = () => {}) {
  const proc = spawn(exe, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  const pending = new Map();
  const events = [];
  const waiters = new Set();
  let nextId = 1;

  createInterface({ input: proc.stdout }).on('line', (line) => {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    if (msg.event !== undefined) {
      events.push([msg.event, msg.payload]);
      for (const w of [...waiters]) w(msg.event, msg.payload);
      onEvent(msg.event, msg.payload);
      return;
    }
    const p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if (msg.ok) p.resolve(msg.result ?? null);
    else p.reject(msg.error);
  });

  // A back-end command: resolves with its result, rejects with its text.
  const invoke = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      proc.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });

  // Resolves with the first event `name` (seen from now on) whose payload passes `pred`.
  const waitEvent = (name, pred = () => true, timeoutMs = 30_000) =>
    new Promise((resolve, reject) => {
      const w = (n, p) => {
        if (n !== name || !pred(p)) return;
        waiters.delete(w);
        clearTimeout(timer);
        resolve(p);
      };
      const timer = setTimeout(() => {
        waiters.delete(w);
        reject(new Error(`no ${name} within ${timeoutMs} ms; back end said:\n${stderr.slice(-2000)}`));
      }, timeoutMs);
      waiters.add(w);
    });

  return {
    invoke,
    events,
    waitEvent,
    stderr: () => stderr,
    // Ends input (the shell's Quit) and resolves with the exit code.
    close: async () => {
      proc.stdin.end();
      const timer = setTimeout(() => proc.kill('SIGKILL'), 20_000);
      const code = await exited;
      clearTimeout(timer);
      return code;
    },
  };
}
