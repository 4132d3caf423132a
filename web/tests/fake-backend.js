// A fake back end behind the real shell interface: scripted answers per command, every call
// recorded (arguments as JSON), events delivered on demand.
//
// An answer is a value, `reject(text)`, `defer()` (settled by the test), or a function of the
// arguments returning one of those. Commands without an answer resolve with null.
import { createShell } from '../src/lib/shell.js';

const REJECT = Symbol('reject');
export const reject = (text) => ({ [REJECT]: text });

export function defer() {
  let resolve, rejectFn;
  const promise = new Promise((res, rej) => {
    resolve = res;
    rejectFn = rej;
  });
  return { promise, resolve: (v) => resolve(JSON.stringify(v ?? null)), reject: (t) => rejectFn(t) };
}

export function fakeBackend(answers = {}) {
  const calls = [];
  const win = {
    webkit: {
      messageHandlers: {
        murmurline: {
          postMessage(text) {
            const msg = JSON.parse(text);
            calls.push(msg);
            const key = msg.kind === 'invoke' ? msg.cmd : `${msg.kind}:${msg.op ?? msg.event}`;
            let answer = answers[key];
            if (typeof answer === 'function') answer = answer(msg.args ?? msg.payload, msg);
            if (answer && answer.promise) return answer.promise;
            if (answer && Object.hasOwn(answer, REJECT)) return Promise.reject(answer[REJECT]);
            return Promise.resolve(JSON.stringify(answer ?? null));
          },
        },
      },
    },
  };
  const shell = createShell(win);
  return {
    shell,
    answers,
    calls,
    send: (name, payload) => shell.dispatch(name, JSON.stringify(payload)),
    // [cmd, args] of every back-end command, optionally only those named.
    commands: (...names) =>
      calls
        .filter((c) => c.kind === 'invoke' && (names.length === 0 || names.includes(c.cmd)))
        .map((c) => [c.cmd, c.args]),
    emits: () => calls.filter((c) => c.kind === 'emit').map((c) => [c.to, c.event, c.payload]),
    ops: (op) => calls.filter((c) => c.kind === 'shell' && c.op === op).map((c) => c.args),
    clear: () => calls.splice(0),
  };
}

// Lets pending promise callbacks (several hops deep) run.
export async function settle(rounds = 10) {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

// Answers for "set_settings" and "get_hotkey_error" that keep the back end's hot-key rule: a
// save is refused while its hot key cannot be registered (every save of it, again and again,
// since no key is left registered), and "get_hotkey_error" gives the reason until a save
// registers a key. `refused` maps hot-key texts to their reasons; `atStart` is the reason a
// stored key was refused at start-up.
export function hotkeyRule(refused, atStart = null) {
  let error = atStart;
  return {
    set_settings: (args) => {
      const stored = args?.settings?.hotkey;
      const key = typeof stored === 'string' && stored.trim() ? stored : 'Ctrl+Shift+Space';
      error = Object.hasOwn(refused, key) ? refused[key] : null;
      return error === null ? null : reject(error);
    },
    get_hotkey_error: () => error,
  };
}
