// The built main page in Chromium on the real back end (`murmurline-headless` through the page
// bridge): the stand-in speech engine for files, a private PulseAudio server for listening.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { inflateRawSync } from 'node:zlib';
import { ORIGIN, launch } from '../tests/browser/harness.js';
import { bridgePage, serveDist } from './page-bridge.js';

const build = process.env.MM_BINARY_DIR;
const source = process.env.MM_SOURCE_DIR;
const dist = process.env.MM_WEB_DIST ?? join(build ?? '', 'web', 'dist');
const exe = join(build ?? '', 'bin', 'murmurline-headless');

const MODEL = `parakeet-standin
every "{total} "
chunk 3 "" eou
finalize "the end"
batch "hello file world"
`;

// The text of `word/document.xml` in a DOCX (a zip): enough of a reader for one stored or deflated entry.
function docxText(file) {
  const zip = readFileSync(file);
  for (let at = 0; at + 30 < zip.length; ) {
    if (zip.readUInt32LE(at) !== 0x04034b50) break;
    const method = zip.readUInt16LE(at + 8);
    const size = zip.readUInt32LE(at + 18);
    const nameLen = zip.readUInt16LE(at + 26);
    const extra = zip.readUInt16LE(at + 28);
    const name = zip.subarray(at + 30, at + 30 + nameLen).toString();
    const data = zip.subarray(at + 30 + nameLen + extra, at + 30 + nameLen + extra + size);
    if (name === 'word/document.xml') return (method === 8 ? inflateRawSync(data) : data).toString();
    at += 30 + nameLen + extra + size;
  }
  throw new Error(`${file} has no word/document.xml`);
}

describe.skipIf(!build)('main page in Chromium on the headless back end', () => {
  let browser, root, context, tab, backend;
  beforeAll(async () => {
    browser = await launch();
  });
  afterAll(() => browser?.close());
  afterEach(async () => {
    await context?.close();
    if (backend) expect(await backend.close()).toBe(0);
    backend = context = null;
    rmSync(root, { recursive: true, force: true });
  });

  async function open(env = {}, ops = {}) {
    root = mkdtempSync(join(tmpdir(), 'mm-view-e2e-'));
    mkdirSync(join(root, 'config', 'com.brookvale.stt'), { recursive: true });
    writeFileSync(join(root, 'config', 'com.brookvale.stt', 'settings.json'), '{"onboarded": true}');
    writeFileSync(join(root, 'standin.model'), MODEL);
    context = await browser.newContext({ viewport: { width: 1100, height: 720 }, locale: 'en-US', timezoneId: 'UTC' });
    await serveDist(context, dist);
    tab = await context.newPage();
    const engine = { STT_DLL: join(build, 'lib', 'libparakeet.so'), STT_MODEL: join(root, 'standin.model') };
    backend = await bridgePage(tab, {
      exe,
      root,
      env: { ...engine, BROOKVALE_API_BASE: 'http://127.0.0.1:9', ...env },
      ops: typeof ops === 'function' ? ops(root) : ops,
    });
    await tab.goto(`${ORIGIN}/`);
    await expect.poll(() => tab.locator('footer .status').textContent(), { timeout: 30_000 }).toMatch(/ready/i);
  }

  it('transcribes a dropped WAV and writes its TXT, SRT and DOCX files', async () => {
    await open({}, (dir) => ({ save_dialog: (a) => join(dir, `out-${a.defaultPath}`) }));
    const wav = join(root, 'Greeting.wav');
    execFileSync('espeak-ng', ['-w', wav, 'hello file world']);
    backend.shellEvent('shell:drop', { paths: [wav] });
    const job = tab.locator('article.job');
    await expect.poll(() => job.locator('.status').textContent(), { timeout: 60_000 }).toBe('DONE');
    expect(await job.locator('.transcript').textContent()).toContain('hello file world');
    for (const name of ['TXT', 'SRT', 'DOCX']) await job.getByRole('button', { name, exact: true }).click();
    const written = (ext) => join(root, `out-Greeting.${ext}`);
    await expect.poll(() => readFileSync(written('docx')).length > 0, { timeout: 10_000 }).toBe(true);
    expect(readFileSync(written('txt'), 'utf8')).toBe('hello file world');
    expect(readFileSync(written('srt'), 'utf8')).toMatch(/^1\n00:00:00,000 --> 00:00:\d\d,\d{3}\nhello file world\n$/);
    expect(docxText(written('docx'))).toContain('hello file world');
    expect(await tab.locator('.toast').count()).toBe(0);
    const [session] = await backend.invoke('library_list');
    expect(session).toMatchObject({ kind: 'file', source: 'Greeting.wav' });
    expect(JSON.stringify(await backend.invoke('library_get', { session: session.id }))).toContain('hello file world');
  });

  it('listens on the private sound server: lines appear, the session counts, the library keeps it', async () => {
    const pulseRoot = mkdtempSync(join(tmpdir(), 'mm-pulse-'));
    const pulse = spawn('python3', [join(source, 'tests', 'e2e', 'harness.py'), 'serve-pulse', pulseRoot, 'one two three four five six'], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const lines = createInterface({ input: pulse.stdout })[Symbol.asyncIterator]();
    try {
      const { env } = JSON.parse((await lines.next()).value);
      await open(env);
      await tab.getByRole('button', { name: '● Listen', exact: true }).click();
      await expect.poll(() => tab.getByRole('button', { name: '■ Stop', exact: true }).count(), { timeout: 30_000 }).toBe(1);
      pulse.stdin.write('feed\n');
      expect((await lines.next()).value).toBe('fed');
      const rows = tab.locator('.transcript .row .text');
      await expect.poll(() => rows.count(), { timeout: 30_000 }).toBeGreaterThanOrEqual(2);
      const words = async () => Number(await tab.locator('.rail dt:text-is("Words") + dd').textContent());
      await expect.poll(words).toBeGreaterThan(0);
      const shown = await rows.allTextContents();
      await tab.getByRole('button', { name: '■ Stop', exact: true }).click();
      await expect.poll(() => tab.getByRole('button', { name: '● Listen', exact: true }).count(), { timeout: 20_000 }).toBe(1);
      // The session is closed in the library once it has its duration.
      const listened = async () => (await backend.invoke('library_list')).filter((s) => s.kind === 'listen' && s.durationMs !== null);
      await expect.poll(async () => (await listened()).length, { timeout: 20_000 }).toBe(1);
      const [session] = await listened();
      const stored = JSON.stringify(await backend.invoke('library_get', { session: session.id }));
      for (const row of shown) expect(stored).toContain(row.trim());
      expect(session.words).toBe(await words());
    } finally {
      pulse.stdin.end();
      await new Promise((r) => pulse.on('exit', r));
      rmSync(pulseRoot, { recursive: true, force: true });
    }
  });
});
