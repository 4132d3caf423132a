// The Library view's state on the real back end: `murmurline-headless` with a seeded library in a
// private configuration folder; search, open a hit, rename and tag, export, delete.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { createPage } from '../src/main/logic/page.svelte.js';
import { createLibrary, sessionText } from '../src/main/views/library.svelte.js';
import { headlessShell } from './headless-shell.js';
import { build, exe, makeRoot, standinEnv, until } from './setup.js';

describe.skipIf(!build)('library view on the headless back end', () => {
  let root, backend, page, releases, lib, stop;
  let confirm = true;

  beforeEach(() => {
    root = makeRoot('mm-library-e2e-');
    const env = { ...process.env, XDG_CONFIG_HOME: join(root, 'config'), ...standinEnv(root) };
    backend = headlessShell(exe, env, {
      dialogs: {
        save: (o) => (o.defaultPath.endsWith('.docx') ? join(root, 'missing', o.defaultPath) : join(root, o.defaultPath)),
        confirm: () => confirm,
      },
    });
    page = createPage(backend.shell);
    releases = page.registerEvents();
    page.loadInitialState();
  });

  afterEach(async () => {
    stop?.();
    lib?.dispose();
    releases?.forEach((r) => r());
    if (backend) {
      expect(backend.argumentErrors()).toEqual([]);
      expect(await backend.close()).toBe(0);
    }
    backend = null;
    rmSync(root, { recursive: true, force: true });
  });

  async function seed(kind, source, lines) {
    const call = backend.shell.invoke;
    const session = await page.invokeWithRetry('library_start_session', { kind, source });
    const ids = [];
    for (const [i, [speaker, text]] of lines.entries()) {
      ids.push(await call('library_add_line', { session, at: Date.UTC(2026, 11, 16, 9, 0, i), speaker, text }));
    }
    await call('library_end_session', { session, durationMs: 61400, words: 1 });
    return { session, ids };
  }

  it('seeds, searches, opens a hit, renames and tags, exports and deletes', async () => {
    const planning = await seed('listen', 'USB Microphone', [
      [0, 'Good morning everyone.'],
      [5, 'Let us start with the budget review.'],
      [null, 'Agreed.'],
    ]);
    await seed('dictation', null, [[null, 'Dear Ana, thanks for the notes.']]);

    lib = createLibrary(page);
    stop = lib.start();
    await until(() => lib.rows.length === 2, 'the listing');
    expect(lib.rows.map((r) => r.kind)).toEqual(['dictation', 'listen']);

    lib.setQuery('budg');
    await until(() => lib.rows.length === 1, 'the search');
    const [hit] = lib.rows;
    expect(hit.snippet).toContain('[budget]');
    expect(hit.lineId).toBe(planning.ids[1]);

    await lib.openDetail(hit);
    expect(lib.hitLineId).toBe(planning.ids[1]);
    expect(lib.openSession.lines.map((l) => [l.speaker, l.text])).toEqual([
      [0, 'Good morning everyone.'],
      [5, 'Let us start with the budget review.'],
      [null, 'Agreed.'],
    ]);

    lib.titleDraft = '  Budget review ';
    lib.commitTitle();
    lib.tagsDraft = 'work';
    lib.commitTags();

    // Plain text is written; the Word document's folder does not exist: the toast says why.
    await lib.exportText();
    expect(page.state.notice).toBe(null);
    expect(readFileSync(join(root, 'Budget review.txt'), 'utf8')).toBe(
      'Speaker 1: Good morning everyone.\nSpeaker 6: Let us start with the budget review.\nAgreed.',
    );
    expect(sessionText(lib.openSession)).toBe(readFileSync(join(root, 'Budget review.txt'), 'utf8'));
    await lib.exportDocx();
    expect(page.state.notice).toBe(
      `could not write ${join(root, 'missing', 'Budget review.docx')}: No such file or directory (os error 2)`,
    );

    await lib.closeDetail();
    await until(() => lib.rows[0]?.title === 'Budget review', 'the renamed row');
    expect(lib.rows[0].tags).toBe('work');

    confirm = false;
    await lib.openDetail(lib.rows[0]);
    await lib.deleteOpenSession();
    expect(lib.openSession?.id).toBe(planning.session);
    confirm = true;
    await lib.deleteOpenSession();
    expect(lib.openSession).toBe(null);
    await until(() => lib.rows.length === 0, 'the list without the session');
    const all = await backend.shell.invoke('library_list');
    expect(all.map((s) => s.kind)).toEqual(['dictation']);
  });
});
