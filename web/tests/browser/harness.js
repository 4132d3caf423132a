// Serves a built dist folder to headless Chromium (Debian's) as the shell would: every request
// answered from the files, unknown paths with the main page, HTML with the pages' security policy.
// A fake `window.webkit` stands in for the shell: it records the messages and answers the window
// queries. Nothing listens on a port; requests never leave the browser.
import { afterAll, beforeAll, expect } from 'vitest';
import { chromium } from 'playwright-core';
import { mkdir, readFile } from 'node:fs/promises';
import path from 'node:path';

export const ORIGIN = 'http://murmurline.localhost';
export const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'";
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// The fake shell, run in the page before its scripts. `answers` maps shell operations to results;
// a test may change `window.__answers` while the page runs.
function fakeShell(initial) {
  window.__calls = [];
  window.__answers = initial;
  window.webkit = {
    messageHandlers: {
      murmurline: {
        postMessage(text) {
          const msg = JSON.parse(text);
          const answers = window.__answers;
          window.__calls.push(msg);
          if (msg.kind === 'shell' && msg.op in answers) return Promise.resolve(JSON.stringify(answers[msg.op]));
          if (msg.kind === 'invoke') {
            // `answers.hotkeys` keeps the back end's hot-key rule: {refused: {key: reason}, error:
            // the reason a stored key was refused at start}. Every save whose key is refused is
            // refused again, and "get_hotkey_error" tells the reason until a save registers a key.
            const hk = answers.hotkeys;
            if (hk && msg.cmd === 'set_settings') {
              const stored = msg.args?.settings?.hotkey;
              const key = typeof stored === 'string' && stored.trim() ? stored : 'Ctrl+Shift+Space';
              hk.error = Object.hasOwn(hk.refused ?? {}, key) ? hk.refused[key] : null;
              if (hk.error !== null) return Promise.reject(hk.error);
            }
            if (hk && msg.cmd === 'get_hotkey_error') return Promise.resolve(JSON.stringify(hk.error ?? null));
            // `answers.invoke` answers commands, `answers.reject` refuses them with a text.
            if (answers.reject && msg.cmd in answers.reject) return Promise.reject(answers.reject[msg.cmd]);
            if (answers.invoke && msg.cmd in answers.invoke) return Promise.resolve(JSON.stringify(answers.invoke[msg.cmd]));
            if (msg.cmd === 'get_status') return Promise.resolve('{"listening":false}');
          }
          return Promise.resolve('null');
        },
      },
    },
  };
}

// Answers every request of `context` below ORIGIN from the built `dist` folder with the shell's
// path rules (as is, with ".html", with "/index.html", else the main page) and its policy on HTML.
export async function serveDist(context, dist) {
  await context.route(`${ORIGIN}/**`, async (route) => {
    const p = new URL(route.request().url()).pathname;
    const candidates = p === '/' ? ['/index.html'] : [p, `${p}.html`, `${p.replace(/\/+$/, '')}/index.html`, '/index.html'];
    let file, body;
    for (file of candidates) {
      body = await readFile(path.join(dist, file)).catch(() => null);
      if (body) break;
    }
    const headers = { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' };
    if (headers['content-type'] === 'text/html') headers['content-security-policy'] = CSP;
    await route.fulfill({ status: 200, headers, body });
  });
}

export async function openPage(browser, page, { width, height, answers = {}, storage = {}, clock = false }) {
  const context = await browser.newContext({ viewport: { width, height }, locale: 'en-US', timezoneId: 'UTC' });
  await serveDist(context, process.env.MM_WEB_DIST);
  await context.addInitScript(fakeShell, answers);
  await context.addInitScript((items) => {
    if (!sessionStorage.getItem('__seeded')) {
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
      sessionStorage.setItem('__seeded', '1');
    }
  }, storage);
  // A fake clock when the test moves time itself.
  if (clock) await context.clock.install();
  const tab = await context.newPage();
  const problems = [];
  tab.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  tab.on('pageerror', (e) => problems.push(String(e)));
  await tab.goto(`${ORIGIN}/${page}`);
  return { context, tab, problems };
}

export const dispatch = (tab, name, payload) =>
  tab.evaluate(([n, p]) => window.__murmurline.dispatch(n, JSON.stringify(p)), [name, payload]);

export const calls = (tab) => tab.evaluate(() => window.__calls);

// One frame drawn after everything the page has queued so far.
export const nextFrame = (tab) => tab.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));

// The main page's start-up has settled: its last start-up query has gone out (the fake shell
// answers at once, so every reply is applied before the page's next task) and a frame is drawn.
export async function startUpSettled(tab) {
  await expect.poll(async () => (await calls(tab)).some((c) => c.cmd === 'get_autostart')).toBe(true);
  await nextFrame(tab);
}

// Every transition and animation of the elements matching `selector` has run to its end.
export const transitionsDone = (tab, selector) =>
  tab.evaluate(
    (sel) => Promise.all(document.getAnimations().filter((a) => a.effect?.target?.matches?.(sel) && a.effect.getTiming().iterations !== Infinity).map((a) => a.finished)),
    selector,
  );

// A desktop-like backdrop behind the transparent window, for the screenshots only.
export const backdrop = (tab) =>
  tab.addStyleTag({ content: 'html { background: linear-gradient(120deg, #5b7fa6, #c9b18a); }' });

export const shotDir = process.env.MM_WEB_SHOTS ?? path.resolve('test-results');

// Presses Tab `count` times and returns where the focus went each time, as `where(tab)` names it.
export async function tabWalk(tab, count, where) {
  const reached = [];
  for (let i = 0; i < count; i++) {
    await tab.keyboard.press('Tab');
    reached.push(await where(tab));
  }
  return reached;
}

// The two window sizes every view is drawn and shot at.
export const SIZES = [
  [1100, 720],
  [840, 560],
];

// One Chromium for the test file that calls this (launched before its tests, closed after them)
// and the screenshot folder made; returns `openPage` on that browser: (page, options).
export function pagesInChromium() {
  let browser;
  beforeAll(async () => {
    browser = await launch();
    await mkdir(shotDir, { recursive: true });
  });
  afterAll(() => browser?.close());
  return (page, options) => openPage(browser, page, options);
}
