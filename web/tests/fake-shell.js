// A shell interface for the logic tests: records every call, delivers events on demand.
import { createShell } from '../src/lib/shell.js';

export function fakeShell({ monitor = null, geometry = { x: 0, y: 0, width: 780, height: 170, scale: 1 } } = {}) {
  const calls = [];
  const win = {
    webkit: {
      messageHandlers: {
        murmurline: {
          postMessage(text) {
            const msg = JSON.parse(text);
            calls.push(msg);
            if (msg.kind === 'shell' && msg.op === 'primary_monitor') return Promise.resolve(JSON.stringify(monitor));
            if (msg.kind === 'shell' && msg.op === 'window_geometry') return Promise.resolve(JSON.stringify(geometry));
            if (msg.kind === 'invoke' && msg.cmd === 'fail') return Promise.reject('it failed');
            return Promise.resolve('null');
          },
        },
      },
    },
  };
  const shell = createShell(win);
  return {
    shell,
    calls,
    // Delivers an event as the shell does: name and JSON text.
    send: (name, payload) => shell.dispatch(name, JSON.stringify(payload)),
    moves: () => calls.filter((c) => c.op === 'window_move').map((c) => c.args),
    commands: () => calls.filter((c) => c.kind === 'invoke').map((c) => [c.cmd, c.args]),
  };
}

export function memoryStorage(initial = {}) {
  const map = new Map(Object.entries(initial));
  return {
    map,
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => map.set(k, String(v)),
  };
}

// Lets every pending promise callback run.
export const settle = () => new Promise((r) => setTimeout(r, 0));
