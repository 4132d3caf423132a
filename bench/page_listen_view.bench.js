// The Listen view in headless Chromium (the built pages, a fake shell) with 50 and with 5,000
// finished lines: the first render on entering the view, a finished line and a single piece from
// their "stt:text" to the next painted frame (p50/p95), and the JS heap after garbage collection
// against the empty page. Run from web/ after a build (see bench/README.md):
//   MM_BENCH=1 MM_WEB_DIST=../build/web/dist npx vitest run ../bench/page_listen_view.bench.js
import { afterAll, beforeAll, it } from 'vitest';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { launch, openPage } from '../web/tests/browser/harness.js';

const dist = process.env.MM_WEB_DIST ?? path.resolve('../build/web/dist');
const SAMPLES = Number(process.env.MM_BENCH_SAMPLES ?? 40);
const WORDS = 'so the plan for next week is to ship the export and then look at the numbers again together'.split(' ');
const ANSWERS = {
  invoke: {
    get_status: { state: 'ready' },
    list_models: [{ quant: 'q8_0', installed: true, active: true, size: 938e6 }],
    list_devices: [],
    get_settings: { onboarded: true },
    ai_status: { engine: false, translate: false, assistant: false },
    ai_models: [],
    check_updates: null,
    library_start_session: 1,
    library_add_line: 1,
  },
};

let browser;
beforeAll(async () => {
  process.env.MM_WEB_DIST = dist;
  browser = await launch();
});
afterAll(() => browser?.close());

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { p50: pct(s, 0.5), p95: pct(s, 0.95) };
};
const ms = (v) => `${v.toFixed(1)} ms`;
const mb = (v) => `${(v / 1e6).toFixed(1)} MB`;

// Page-side helpers: an event in, then the time until the frame after it was painted.
function installProbe() {
  window.__bench = {
    send: (name, payload) => window.__murmurline.dispatch(name, JSON.stringify(payload)),
    painted: () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))),
    async timed(name, payload) {
      const t0 = performance.now();
      this.send(name, payload);
      await this.painted();
      return performance.now() - t0;
    },
  };
}

async function heap(cdp) {
  for (let i = 0; i < 3; i++) await cdp.send('HeapProfiler.collectGarbage');
  return (await cdp.send('Runtime.getHeapUsage')).usedSize;
}

const view = (tab, label) => tab.locator('nav .item', { hasText: label }).click();

async function measure(lineCount) {
  const { context, tab } = await openPage(browser, '', { width: 1100, height: 720, answers: ANSWERS });
  const cdp = await context.newCDPSession(tab);
  await tab.locator('h1').waitFor();
  await tab.evaluate(installProbe);
  await tab.waitForTimeout(300);
  const empty = await heap(cdp);

  // The lines arrive while another view is shown; the Listen view is then built over them.
  await view(tab, 'Dictate');
  await tab.evaluate(
    ([n, words]) => {
      window.__bench.send('stt:status', { state: 'listening' });
      for (let i = 0; i < n; i++) {
        const text = Array.from({ length: 8 + (i % 9) }, (_, k) => words[(i + k) % words.length]).join(' ');
        window.__bench.send('stt:text', { text: ` ${text}.`, eou: true, seq: i });
      }
    },
    [lineCount, WORDS],
  );
  const logicOnly = await heap(cdp);
  const firstRender = await tab.evaluate(async () => {
    const item = [...document.querySelectorAll('nav .item')].find((e) => e.textContent.includes('Listen'));
    const t0 = performance.now();
    item.click();
    await window.__bench.painted();
    return performance.now() - t0;
  });
  // Let a progressive fill (if any) finish before the steady-state samples.
  await tab.waitForTimeout(1500);
  const lines = [];
  const pieces = [];
  let seq = lineCount;
  for (let i = 0; i < SAMPLES; i++) {
    for (const k of [0, 1]) {
      pieces.push(await tab.evaluate((p) => window.__bench.timed('stt:text', p), { text: ` ${WORDS[(i + k) % WORDS.length]}`, eou: false, seq: seq++ }));
      await tab.waitForTimeout(30);
    }
    lines.push(await tab.evaluate((p) => window.__bench.timed('stt:text', p), { text: ' done.', eou: true, seq: seq++ }));
    await tab.waitForTimeout(30);
  }
  const full = await heap(cdp);
  const rows = await tab.locator('.transcript .row').count();
  await context.close();
  return { firstRender, line: stats(lines), piece: stats(pieces), empty, logicOnly, full, rows };
}

it.skipIf(!existsSync(path.join(dist, 'index.html')))(
  'Listen view: 5,000 lines against 50',
  async () => {
    await measure(50); // warm-up
    const small = await measure(50);
    const large = await measure(5000);
    for (const [n, r] of [
      ['50', small],
      ['5,000', large],
    ]) {
      console.log(
        `${n} lines: first render ${ms(r.firstRender)}; line p50 ${ms(r.line.p50)} p95 ${ms(r.line.p95)}; ` +
          `piece p50 ${ms(r.piece.p50)} p95 ${ms(r.piece.p95)}; heap empty ${mb(r.empty)}, lines in the logic ` +
          `+${mb(r.logicOnly - r.empty)}, Listen view drawn +${mb(r.full - r.empty)} (${r.rows} rows in the DOM)`,
      );
    }
    const ratio = large.line.p95 / small.line.p95;
    console.log(
      `goals: line p95 ratio ${ratio.toFixed(2)} (<= 2), line p95 ${ms(large.line.p95)} (<= 50), piece p95 ` +
        `${ms(large.piece.p95)} (<= 33), first render ${ms(large.firstRender)} (<= 1000), heap +${mb(large.full - large.empty)} (<= 30 MB)`,
    );
  },
  600_000,
);
