// The main page's logic against the real back end: `murmurline-headless` behind the shell
// interface, the stand-in speech engine, a private PulseAudio server for the live session.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { createPage } from '../src/main/logic/page.svelte.js';
import { translateLanguages } from '../src/main/logic/constants.js';
import { headlessShell } from './headless-shell.js';
import { build, exe, makeRoot, SCRIPTED_MODEL, source, standinEnv, until, writeOnboarded } from './setup.js';

describe.skipIf(!build)('main page on the headless back end', () => {
  let root, config, backend, page, releases;

  function start(extraEnv = {}, dialogs = {}) {
    const env = { ...process.env, XDG_CONFIG_HOME: config, ...standinEnv(root), ...extraEnv };
    backend = headlessShell(exe, env, { dialogs });
    page = createPage(backend.shell);
    releases = page.registerEvents();
    page.loadInitialState();
  }

  beforeEach(() => {
    root = makeRoot('mm-page-e2e-', SCRIPTED_MODEL);
    config = join(root, 'config');
  });
  afterEach(async () => {
    releases?.forEach((r) => r());
    if (backend) {
      expect(backend.argumentErrors()).toEqual([]);
      expect(await backend.close()).toBe(0);
    }
    backend = null;
    rmSync(root, { recursive: true, force: true });
  });

  it('turns a transcribed file into a library session and text and subtitle files', async () => {
    const wav = join(root, 'Clip.WAV');
    execFileSync('sox', ['-n', '-r', '16000', '-c', '1', wav, 'synth', '2', 'sine', '440']);
    start({}, { save: (o) => join(root, `export-${o.defaultPath}`) });
    await until(() => page.state.status === 'ready', 'the engine');
    page.addFiles([wav]);
    expect(page.state.view).toBe('files');
    await backend.waitEvent('file:result');
    await until(() => page.state.jobs[0]?.libId !== undefined && page.state.libraryStamp > 0, 'the library');
    const job = page.state.jobs[0];
    expect(job).toMatchObject({ status: 'done', text: 'hello file world' });
    const detail = await backend.shell.invoke('library_get', { session: job.libId });
    expect(JSON.stringify(detail)).toContain('hello file world');
    expect(JSON.stringify(detail)).toContain('"file"');
    await page.exportJob(job, 'txt');
    await page.exportJob(job, 'srt');
    expect(readFileSync(join(root, 'export-Clip.txt'), 'utf8')).toBe('hello file world');
    expect(readFileSync(join(root, 'export-Clip.srt'), 'utf8')).toMatch(/^1\n00:00:00,000 --> .*\nhello file world\n$/);
  });

  it('rewrites an old two-letter language in settings.json at start-up', async () => {
    writeOnboarded(config, '{"lang": "en", "onboarded": true}');
    start();
    await until(() => {
      const s = JSON.parse(readFileSync(join(config, 'com.brookvale.stt', 'settings.json'), 'utf8'));
      return s.lang === 'en-US' && s.onboarded === true;
    }, 'the rewritten settings');
    expect(page.state.lang).toBe('en-US');
  });

  it('offers exactly the back end\'s translation targets', async () => {
    start();
    const targets = await backend.shell.invoke('translate_languages');
    const pairs = targets.map((t) => (Array.isArray(t) ? t : [t.code, t.name]));
    expect(pairs).toEqual(translateLanguages.map(([c, n]) => [c, n]));
  });

  it('records a live session from the private sound server line by line', async () => {
    const pulse = spawn('python3', [join(source, 'tests', 'e2e', 'harness.py'), 'serve-pulse', root, 'one two three four five six'], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const lines = createInterface({ input: pulse.stdout })[Symbol.asyncIterator]();
    try {
      const { env } = JSON.parse((await lines.next()).value);
      start(env);
      await until(() => page.state.status === 'ready', 'the engine');
      await page.toggleListening();
      expect(page.state.error).toBe(null);
      await until(() => page.state.libSessionId !== null, 'the library session');
      pulse.stdin.write('feed\n');
      expect((await lines.next()).value).toBe('fed');
      await until(() => page.state.lines.length >= 2, 'live lines');
      await page.toggleListening();
      await until(() => page.state.libraryStamp > 0, 'the session to end', 20_000);
      const list = await backend.shell.invoke('library_list');
      const session = list.find((s) => s.id === page.state.libSessionId);
      expect(session).toBeTruthy();
      expect(session.kind).toBe('listen');
      const detail = await backend.shell.invoke('library_get', { session: page.state.libSessionId });
      expect(detail.lines.map((l) => l.text)).toEqual(page.state.lines.map((line) => page.lineText(line).trim()));
      expect(detail.lines.map((l) => l.at)).toEqual(page.state.lines.map((line) => line.at));
      expect(page.state.sessionWords).toBeGreaterThan(0);
    } finally {
      pulse.stdin.end();
      await new Promise((r) => pulse.on('exit', r));
    }
  });
});
