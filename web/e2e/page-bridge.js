// The built main page in Chromium with `murmurline-headless` behind it instead of the shell: the
// page's `window.webkit.messageHandlers.murmurline` hands each call's JSON to an exposed function;
// commands go to the back end's standard input and resolve by id, shell operations are answered
// by `ops` (dialogs, clipboard; the test plays the user), and every event line is dispatched into
// the page, queued until the page has loaded. Each run gets private XDG folders under `root`.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { spawnBackend } from './backend-process.js';

// The built pages are served as the browser tests serve them (the benchmark takes it from here).
export { serveDist } from '../tests/browser/harness.js';

const DEFAULT_OPS = {
  app_info: () => ({ name: 'Murmurline', version: '0.0.0-e2e', label: 'main' }),
  window_geometry: () => ({ x: 0, y: 0, width: 1100, height: 720, scale: 1 }),
  primary_monitor: () => null,
  message_dialog: () => true, // the user answers OK
};

// `tab`: a Playwright page not yet navigated. Returns the back end's handle for the test.
export async function bridgePage(tab, { exe, root, env = {}, ops = {} }) {
  const dirs = Object.fromEntries(['CONFIG', 'DATA', 'CACHE', 'STATE'].map((k) => [`XDG_${k}_HOME`, join(root, k.toLowerCase())]));
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
  const calls = [];
  let queue = []; // events held until the page has loaded; null once delivered straight away

  const deliver = (name, payload) =>
    tab.evaluate(([n, p]) => window.__murmurline?.dispatch(n, p), [name, JSON.stringify(payload)]).catch(() => {});
  tab.on('framenavigated', (frame) => {
    if (frame === tab.mainFrame()) queue ??= [];
  });
  tab.on('load', () => {
    const held = queue ?? [];
    queue = null;
    for (const [n, p] of held) deliver(n, p);
  });

  const backend = spawnBackend(exe, { ...process.env, ...dirs, ...env }, (name, payload) => {
    if (queue) queue.push([name, payload]);
    else deliver(name, payload);
  });
  const { invoke } = backend;

  // The page's calls; the answer is {ok, text} so that a rejection reaches the page as plain text.
  await tab.exposeFunction('__mmBridge', async (text) => {
    const msg = JSON.parse(text);
    calls.push(msg);
    try {
      let result = null;
      if (msg.kind === 'invoke') result = await invoke(msg.cmd, msg.args);
      else if (msg.kind === 'shell') result = await (ops[msg.op] ?? DEFAULT_OPS[msg.op])?.(msg.args);
      return { ok: true, text: JSON.stringify(result ?? null) };
    } catch (e) {
      return { ok: false, text: typeof e === 'string' ? e : String(e?.message ?? e) };
    }
  });
  await tab.addInitScript(() => {
    const postMessage = (text) => window.__mmBridge(text).then((r) => (r.ok ? r.text : Promise.reject(r.text)));
    window.webkit = { messageHandlers: { murmurline: { postMessage } } };
  });

  return {
    invoke,
    // A shell-originated event ("shell:drop" {paths}, "shell:drag-over" {active}) to the page.
    shellEvent: (name, payload) => deliver(name, payload),
    events: backend.events,
    calls,
    waitEvent: backend.waitEvent,
    stderr: backend.stderr,
    // Ends input (the shell's Quit) and resolves with the exit code.
    close: backend.close,
  };
}
