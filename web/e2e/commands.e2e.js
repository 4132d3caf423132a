// Every command the main page sends, sent by the page's own logic to `murmurline-headless`: a
// renamed or mistyped argument is refused by the back end's dispatcher ("invalid args …") and
// fails here, and an optional argument that went missing shows in what the back end stored. The
// list of commands is read from the page's sources, so a new command needs a place in this run.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { createPage } from '../src/main/logic/page.svelte.js';
import { createLibrary } from '../src/main/views/library.svelte.js';
import { createSettingsView } from '../src/main/views/settings.svelte.js';
import { headlessShell } from './headless-shell.js';
import { build, exe, makeRoot, SCRIPTED_MODEL, source, standinEnv, until } from './setup.js';

const COMMAND_NAME =
  /'((?:library|llm|save|set|get|list|start|stop|download|cancel|delete|storage|restart|open|transcribe|engine|check|diar|ai)_[a-z_]+)'/g;

// The back-end command names written in the page's sources.
function pageCommands(dir = join(source, 'web', 'src', 'main')) {
  const names = new Set();
  for (const entry of readdirSync(dir)) {
    const path = join(dir, entry);
    if (statSync(path).isDirectory()) pageCommands(path).forEach((n) => names.add(n));
    else if (/\.(js|svelte)$/.test(entry)) for (const m of readFileSync(path, 'utf8').matchAll(COMMAND_NAME)) names.add(m[1]);
  }
  return names;
}

// What the stand-in set-up refuses for reasons of its own, never for the arguments.
const REFUSALS = {
  llm_translate: /AI engine is not downloaded/,
  llm_explain: /AI engine is not downloaded/,
  llm_summarize: /AI engine is not downloaded/,
  download_model: /^unknown quantization: no-such-model$/,
  set_active_model: /not downloaded/,
  open_update_url: /non-https/,
  start_listening: /.+/, // no sound server in this run
  stop_listening: /^not listening$/,
  check_updates: /^could not reach /, // no update server in this run
};

describe.skipIf(!build)('every page command on the headless back end', () => {
  let root, backend, page, releases, lib, stopLib;

  beforeEach(() => {
    root = makeRoot('mm-commands-e2e-', SCRIPTED_MODEL);
    const env = { ...process.env, XDG_CONFIG_HOME: join(root, 'config'), XDG_DATA_HOME: join(root, 'data'), ...standinEnv(root) };
    backend = headlessShell(exe, env, {
      queued: ['llm_translate', 'llm_explain', 'llm_summarize'],
      dialogs: { save: (o) => join(root, o.defaultPath), confirm: () => true },
    });
    page = createPage(backend.shell);
    releases = page.registerEvents();
    page.loadInitialState();
  });

  afterEach(async () => {
    stopLib?.();
    lib?.dispose();
    releases?.forEach((r) => r());
    if (backend) expect(await backend.close()).toBe(0);
    backend = null;
    rmSync(root, { recursive: true, force: true });
  });

  const sentIds = (cmd) => backend.sent.filter((e) => e.cmd === cmd).map((e) => e.args.id);

  it('takes the arguments of every command the page sends', async () => {
    await until(() => page.state.status === 'ready' && page.modelsArrived(), 'the engine and the model list');
    // The assistant as if its models were in: the page then asks for translations and summaries.
    page.state.ai = { engine: true, translate: true, assistant: true, translateModel: true, assistantModel: true };

    // Settings, launch at login, captions.
    page.state.translateLang = '';
    await page.saveTranslateLang();
    page.state.translateLang = 'es';
    await page.saveTranslateLang();
    expect(JSON.parse(readFileSync(join(root, 'config', 'com.brookvale.stt', 'settings.json'), 'utf8')).translateLang).toBe('es');
    page.state.autostart = true;
    await page.saveAutostart();
    expect(await backend.shell.invoke('get_autostart')).toBe(true);
    await page.toggleCaptions();
    await until(() => page.state.subtitles === true, 'the overlay shown');
    await page.unlockOverlay();

    // A live session as the back end reports it: its line, label, translation and summary are
    // stored through the real library.
    backend.deliver('session:start', { kind: 'listen', device: null });
    await until(() => page.state.libSessionId !== null, 'the library session');
    backend.deliver('stt:text', { text: 'Shall we start with the budget?', eou: true, seq: 0 });
    await until(() => page.state.lines[0]?.dbId !== undefined, 'the stored line');
    backend.deliver('stt:speaker', { seq: 0, speaker: 1 });
    const asked = await until(() => backend.sent.find((e) => e.cmd === 'llm_translate' && e.args.text.startsWith('Shall')), 'the translation request');
    backend.deliver('llm:translated', { id: asked.args.id, ok: true, text: '¿Empezamos con el presupuesto?', error: null });
    page.explainLine(0);
    page.translateLineInPanel(0);
    page.summarizeLive();
    await until(() => sentIds('llm_summarize').length === 1, 'the summary request');
    backend.deliver('llm:summary', { id: sentIds('llm_summarize')[0], ok: true, text: 'Budget first.', error: null });
    backend.deliver('session:stop', {});
    backend.deliver('stt:status', { state: 'ready', message: null });
    await until(() => page.state.libraryStamp === 1, 'the session ended');
    const live = await backend.shell.invoke('library_get', { session: page.state.libSessionId });
    expect(live.summary).toBe('Budget first.');
    expect(live.lines.map((l) => [l.speaker, l.text, l.translation])).toEqual([
      [1, 'Shall we start with the budget?', '¿Empezamos con el presupuesto?'],
    ]);

    // A file: transcribed, stored, summarised, exported three ways.
    const wav = join(root, 'Clip.wav');
    execFileSync('sox', ['-n', '-r', '16000', '-c', '1', wav, 'synth', '1', 'sine', '440']);
    page.addFiles([wav]);
    await until(() => page.state.libraryStamp === 2, 'the file stored');
    const job = page.state.jobs[0];
    page.summarizeJob(job);
    await until(() => sentIds('llm_summarize').length === 2, 'the file summary request');
    backend.deliver('llm:summary', { id: sentIds('llm_summarize')[1], ok: true, text: 'A tone.', error: null });
    await until(async () => (await backend.shell.invoke('library_get', { session: job.libId })).summary === 'A tone.', 'the file summary stored');
    await page.exportJob(page.state.jobs[0], 'txt');
    await page.exportJob(page.state.jobs[0], 'srt');
    await page.exportJobDocx(page.state.jobs[0]);
    expect(readFileSync(join(root, 'Clip.txt'), 'utf8')).toBe('hello file world');
    expect(statSync(join(root, 'Clip.docx')).size).toBeGreaterThan(0);

    // The Library view: list, search, open, rename, tag, summarise, export, delete.
    lib = createLibrary(page);
    stopLib = lib.start();
    await until(() => lib.rows.length === 2, 'the listing');
    lib.setQuery('budget');
    await until(() => lib.rows.length === 1, 'the search');
    await lib.openDetail(lib.rows[0]);
    lib.titleDraft = 'Budget talk';
    await lib.commitTitle();
    lib.tagsDraft = 'work';
    await lib.commitTags();
    lib.summarize();
    lib.translateLine(lib.openSession.lines[0]);
    lib.explainLine(lib.openSession.lines[0]);
    await lib.exportText();
    await lib.exportDocx();
    expect(readFileSync(join(root, 'Budget talk.txt'), 'utf8')).toBe('Speaker 2: Shall we start with the budget?');
    await lib.deleteOpenSession();
    await until(() => lib.rows.length === 0, 'the search without the session');

    // Listening: without a sound server the start is refused for that reason alone (late in the
    // run: the stand-in's last words of that start must not land in the session above).
    await page.toggleListening();
    await until(() => backend.sent.some((e) => e.cmd === 'start_listening' && e.error), 'the refused start');
    backend.deliver('stt:status', { state: 'listening', message: null });
    await page.toggleListening();

    // Models and updates: refusals of the stand-in set-up, never of the arguments.
    await page.downloadModel('no-such-model');
    await page.cancelDownload();
    await page.activateModel({ quant: 'tiny', path: '' });
    page.state.update = { latest: '9.9.9', url: 'http://127.0.0.1/update', updateAvailable: true, updateRequired: false };
    page.openUpdate();

    // The Settings view's storage: sizes, deleting the models, then everything and a restart.
    const settings = createSettingsView(page);
    await settings.refreshStorage();
    expect(settings.storageInfo).not.toBe(null);
    await settings.confirmDeleteModels();
    expect(settings.storageNote).toBe('Models deleted.');
    await settings.confirmDeleteAllData();

    await until(() => backend.sent.every((e) => e.done), 'every answer');
    const names = new Set(backend.sent.map((e) => e.cmd));
    expect([...pageCommands()].filter((n) => !names.has(n)).sort()).toEqual([]);
    expect(backend.argumentErrors()).toEqual([]);
    const unexpected = backend.sent.filter((e) => e.error !== null && !REFUSALS[e.cmd]?.test(e.error));
    expect(unexpected.map((e) => `${e.cmd}: ${e.error}`)).toEqual([]);
  });
});
