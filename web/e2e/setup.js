// What every end-to-end file sets up the same way: where the built tree is (MM_BINARY_DIR, else
// the files skip), a private root folder with the stand-in speech model, the back end's
// environment, polling for a condition, and for the built page a Chromium context on
// `murmurline-headless` through the page bridge with the page loaded and ready.
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ORIGIN, launch, serveDist } from '../tests/browser/harness.js';
import { bridgePage } from './page-bridge.js';

export const build = process.env.MM_BINARY_DIR;
export const source = process.env.MM_SOURCE_DIR;
export const dist = process.env.MM_WEB_DIST ?? join(build ?? '', 'web', 'dist');
export const exe = join(build ?? '', 'bin', 'murmurline-headless');
export const engine = join(build ?? '', 'lib', 'libparakeet.so');

// The stand-in engine's script that only loads: enough for a back end that never transcribes.
export const IDLE_MODEL = 'parakeet-standin\n';

// The stand-in's script for the tests that transcribe: a live count every chunk, end of utterance
// every third chunk, "the end" when a session is finished, and one fixed text for every file.
export const SCRIPTED_MODEL = `parakeet-standin
every "{total} "
chunk 3 "" eou
finalize "the end"
batch "hello file world"
`;

// A fresh folder under the system's temp folder holding `standin.model` with `model`.
export function makeRoot(prefix, model = IDLE_MODEL) {
  const root = mkdtempSync(join(tmpdir(), prefix));
  writeFileSync(join(root, 'standin.model'), model);
  return root;
}

// Settings of a user who has been through the setup wizard, in the configuration folder `config`.
export function writeOnboarded(config, settings = '{"onboarded": true}') {
  mkdirSync(join(config, 'com.brookvale.stt'), { recursive: true });
  writeFileSync(join(config, 'com.brookvale.stt', 'settings.json'), settings);
}

// The back end's variables: the stand-in engine on `root`'s model and an assistant address where
// nothing listens.
export const standinEnv = (root) => ({
  STT_DLL: engine,
  STT_MODEL: join(root, 'standin.model'),
  BROOKVALE_API_BASE: 'http://127.0.0.1:9',
});

// Resolves with the first truthy value of `fn`, polled; throws after `timeoutMs`.
export async function until(fn, what, timeoutMs = 30_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// For a describe block of the built page: one Chromium for the block, and after each test the
// context closed, the back end ended (it must exit with 0) and the root removed. `open` makes a
// root (`prefix`, `model`; `prepare(root)` adds files before the back end starts), serves the
// built page to a new context, starts the back end behind it (`env` added to the stand-in's,
// `ops` answering shell operations, or a function of the root giving them), loads the page and
// waits until the status is ready; it returns { tab, backend, root }.
export function pageOnBackend() {
  let browser, root, context, backend;
  beforeAll(async () => {
    browser = await launch();
  });
  afterAll(() => browser?.close());
  afterEach(async () => {
    await context?.close();
    if (backend) expect(await backend.close()).toBe(0);
    backend = context = null;
    if (root) rmSync(root, { recursive: true, force: true });
    root = null;
  });

  return async function open({ prefix, model = IDLE_MODEL, prepare, env = {}, ops = {} }) {
    root = makeRoot(prefix, model);
    writeOnboarded(join(root, 'config'));
    prepare?.(root);
    context = await browser.newContext({ viewport: { width: 1100, height: 720 }, locale: 'en-US', timezoneId: 'UTC' });
    await serveDist(context, dist);
    const tab = await context.newPage();
    backend = await bridgePage(tab, {
      exe,
      root,
      env: { ...standinEnv(root), ...env },
      ops: typeof ops === 'function' ? ops(root) : ops,
    });
    await tab.goto(`${ORIGIN}/`);
    await expect.poll(() => tab.locator('footer .status').textContent(), { timeout: 30_000 }).toMatch(/ready/i);
    return { tab, backend, root };
  };
}
