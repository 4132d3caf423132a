// The Library on a 10,000-session library, the built main page in headless Chromium with
// `murmurline-headless` behind it (web/e2e/page-bridge.js): the list drawn on entering the view, a
// search from its timer firing to the painted rows, and a 5,000-line session's detail. Without a
// Library view in the page, the back end's part of each (list, search, get, through the bridge)
// is timed instead. Run from web/ after a build (see bench/README.md):
//   MM_BENCH=1 MM_BINARY_DIR=$PWD/../build npx vitest run ../bench/page_library.bench.js
import { afterAll, beforeAll, it } from 'vitest';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { ORIGIN, launch } from '../web/tests/browser/harness.js';
import { bridgePage, serveDist } from '../web/e2e/page-bridge.js';

const build = process.env.MM_BINARY_DIR ?? path.resolve('../build');
const dist = process.env.MM_WEB_DIST ?? path.join(build, 'web', 'dist');
const exe = path.join(build, 'bin', 'murmurline-headless');
const SESSIONS = Number(process.env.MM_BENCH_SESSIONS ?? 10_000);
const LONG_LINES = 5000;
const SEARCH_DELAY_MS = 200; // the Library view's search timer
const WORDS = ('budget review roadmap hiring launch customer invoice design sprint retro travel ' +
  'contract pricing onboarding support release backlog forecast vendor meeting').split(' ');

const sentence = (i, n = 12) => Array.from({ length: n }, (_, k) => WORDS[(i * 7 + k * 3) % WORDS.length]).join(' ');

// Pipelined: a few hundred calls in flight at a time.
async function inBatches(count, fn, batch = 400) {
  for (let i = 0; i < count; i += batch) {
    await Promise.all(Array.from({ length: Math.min(batch, count - i) }, (_, k) => fn(i + k)));
  }
}

// 10,000 sessions of three kinds with a few lines each, the last one started holding 5,000 lines
// and the word "zeppelin" (found in that session only).
export async function seedLibrary(invoke, sessions = SESSIONS) {
  const kinds = ['listen', 'dictation', 'file'];
  await inBatches(sessions - 1, async (i) => {
    const kind = kinds[i % 3];
    const session = await invoke('library_start_session', { kind, source: kind === 'file' ? `memo-${i}.wav` : null });
    for (let l = 0; l < 3; l++) {
      await invoke('library_add_line', { session, at: 1_790_000_000_000 + i * 60_000 + l * 1000, speaker: null, text: sentence(i + l) });
    }
    await invoke('library_end_session', { session, durationMs: 45_000, words: 36 });
  });
  const long = await invoke('library_start_session', { kind: 'listen', source: 'Microphone' });
  await inBatches(LONG_LINES, (l) =>
    invoke('library_add_line', { session: long, at: 1_800_000_000_000 + l * 4000, speaker: l % 3, text: `${sentence(l, 10)}${l === 4321 ? ' zeppelin' : ''}` }),
  );
  await invoke('library_end_session', { session: long, durationMs: LONG_LINES * 4000, words: LONG_LINES * 10 });
  return long;
}

let browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(() => browser?.close());

const ms = (v) => `${v.toFixed(1)} ms`;

// Page side: runs `act`, then waits (frame by frame) until `ready()` holds and one more frame is
// painted; answers the time from before `act`.
function installProbe() {
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  window.__bench = {
    async until(act, ready) {
      const t0 = performance.now();
      act();
      while (!ready()) await new Promise((r) => requestAnimationFrame(r));
      await frame();
      return performance.now() - t0;
    },
    // A back-end call through the bridge, as the page makes it.
    async call(cmd, args) {
      const t0 = performance.now();
      const text = await window.webkit.messageHandlers.murmurline.postMessage(JSON.stringify({ kind: 'invoke', cmd, args }));
      return { ms: performance.now() - t0, size: text.length };
    },
  };
}

it.skipIf(!existsSync(exe) || !existsSync(path.join(dist, 'index.html')))(
  'Library: 10,000 sessions, a search, a 5,000-line session',
  async () => {
    const root = mkdtempSync(path.join(tmpdir(), 'mm-library-bench-'));
    mkdirSync(path.join(root, 'config', 'com.brookvale.stt'), { recursive: true });
    writeFileSync(path.join(root, 'config', 'com.brookvale.stt', 'settings.json'), '{"onboarded": true}');
    const context = await browser.newContext({ viewport: { width: 1100, height: 720 }, locale: 'en-US', timezoneId: 'UTC' });
    await serveDist(context, dist);
    const tab = await context.newPage();
    const backend = await bridgePage(tab, { exe, root, env: { BROOKVALE_API_BASE: 'http://127.0.0.1:9' } });
    try {
      const t0 = performance.now();
      const long = await seedLibrary(backend.invoke);
      console.log(`seeded ${SESSIONS} sessions (one of ${LONG_LINES} lines) in ${((performance.now() - t0) / 1000).toFixed(1)} s`);
      await tab.goto(`${ORIGIN}/`);
      await tab.locator('h1').waitFor();
      await tab.evaluate(installProbe);
      await tab.waitForTimeout(500);

      const back = [];
      for (const [cmd, args] of [
        ['library_list', {}],
        ['library_search', { query: 'zeppelin' }],
        ['library_search', { query: 'budget' }],
        ['library_get', { session: long }],
      ]) {
        const r = await tab.evaluate(([c, a]) => window.__bench.call(c, a), [cmd, args]);
        back.push(`${cmd} ${JSON.stringify(args)} ${ms(r.ms)} (${(r.size / 1e3).toFixed(0)} kB)`);
      }
      console.log(`back end through the bridge: ${back.join('; ')}`);

      const hasView = await tab.evaluate(() => {
        [...document.querySelectorAll('nav .item')].find((e) => e.textContent.includes('Library'))?.click();
        return new Promise((r) => setTimeout(() => r(document.querySelector('input[type=search]') !== null), 500));
      });
      if (!hasView) {
        console.log('no Library view in this page: only the back end was timed');
        return;
      }
      const figures = await tab.evaluate(async () => {
        const b = window.__bench;
        const nav = (label) => [...document.querySelectorAll('nav .item')].find((e) => e.textContent.includes(label));
        const rows = () => document.querySelectorAll('[data-session]');
        nav('Dictate').click();
        await new Promise((r) => setTimeout(r, 300));
        const list = await b.until(() => nav('Library').click(), () => rows().length > 0);
        const shown = rows().length;
        const input = document.querySelector('input[type=search]');
        await new Promise((r) => setTimeout(r, 300));
        const search = await b.until(
          () => {
            input.value = 'zeppelin';
            input.dispatchEvent(new Event('input', { bubbles: true }));
          },
          () => rows().length === 1,
        );
        const detail = await b.until(() => rows()[0].click(), () => document.querySelectorAll('.scroll .line, .scroll [data-line]').length > 0 || document.querySelector('.scroll')?.textContent.includes('zeppelin'));
        return { list, shown, search, detail };
      });
      console.log(
        `Library view: list ${ms(figures.list)} (${figures.shown} rows; goal <= 200), search ${ms(figures.search - SEARCH_DELAY_MS)} ` +
          `after its ${SEARCH_DELAY_MS} ms timer (goal <= 100), 5,000-line detail ${ms(figures.detail)} (goal <= 1000)`,
      );
    } finally {
      await context.close();
      await backend.close();
      rmSync(root, { recursive: true, force: true });
    }
  },
  1_800_000,
);
