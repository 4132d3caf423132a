// The built main page in Chromium on the real back end (`murmurline-headless` through the page
// bridge): the stand-in speech engine for files, a private PulseAudio server for listening.
import { describe, expect, it } from 'vitest';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { inflateRawSync } from 'node:zlib';
import { build, pageOnBackend, SCRIPTED_MODEL, source } from './setup.js';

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
  const open = pageOnBackend();

  it('transcribes a dropped WAV and writes its TXT, SRT and DOCX files', async () => {
    const { tab, backend, root } = await open({
      prefix: 'mm-view-e2e-',
      model: SCRIPTED_MODEL,
      ops: (dir) => ({ save_dialog: (a) => join(dir, `out-${a.defaultPath}`) }),
    });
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
      const { tab, backend } = await open({ prefix: 'mm-view-e2e-', model: SCRIPTED_MODEL, env });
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
