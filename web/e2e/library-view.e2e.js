// The Library view of the built main page in Chromium on the real back end (`murmurline-headless`
// through the page bridge): a seeded library searched, a hit opened, renamed and deleted.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ORIGIN, launch } from '../tests/browser/harness.js';
import { bridgePage, serveDist } from './page-bridge.js';

const build = process.env.MM_BINARY_DIR;
const dist = process.env.MM_WEB_DIST ?? join(build ?? '', 'web', 'dist');
const exe = join(build ?? '', 'bin', 'murmurline-headless');

describe.skipIf(!build)('Library view in Chromium on the headless back end', () => {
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

  async function seed(kind, source, lines) {
    const session = await backend.invoke('library_start_session', { kind, source });
    const ids = [];
    for (const [i, [speaker, text]] of lines.entries()) {
      ids.push(await backend.invoke('library_add_line', { session, at: Date.UTC(2026, 11, 16, 9, 0, i), speaker, text }));
    }
    await backend.invoke('library_end_session', { session, durationMs: 61400, words: 9 });
    return { session, ids };
  }

  it('searches a seeded library, opens a hit, renames it and deletes it', async () => {
    root = mkdtempSync(join(tmpdir(), 'mm-library-view-e2e-'));
    mkdirSync(join(root, 'config', 'com.brookvale.stt'), { recursive: true });
    writeFileSync(join(root, 'config', 'com.brookvale.stt', 'settings.json'), '{"onboarded": true}');
    writeFileSync(join(root, 'standin.model'), 'parakeet-standin\n');
    context = await browser.newContext({ viewport: { width: 1100, height: 720 }, locale: 'en-US', timezoneId: 'UTC' });
    await serveDist(context, dist);
    tab = await context.newPage();
    backend = await bridgePage(tab, {
      exe,
      root,
      env: { STT_DLL: join(build, 'lib', 'libparakeet.so'), STT_MODEL: join(root, 'standin.model'), BROOKVALE_API_BASE: 'http://127.0.0.1:9' },
      ops: { message_dialog: () => true },
    });
    await tab.goto(`${ORIGIN}/`);
    await expect.poll(() => tab.locator('footer .status').textContent(), { timeout: 30_000 }).toMatch(/ready/i);
    const planning = await seed('listen', 'USB Microphone', [
      [0, 'Good morning everyone.'],
      [5, 'Let us start with the budget review.'],
      [null, 'Agreed.'],
    ]);
    await seed('dictation', null, [[null, 'Dear Ana, thanks for the notes.']]);

    await tab.locator('nav .item', { hasText: 'Library' }).click();
    const rows = tab.locator('.library button.row');
    await expect.poll(() => rows.count()).toBe(2);
    await tab.getByPlaceholder('Search everything you have transcribed…').fill('budg');
    await expect.poll(() => tab.locator('.library .row .snippet').allTextContents()).toEqual([
      expect.stringContaining('[budget]'),
    ]);
    await rows.first().click();
    await expect.poll(() => tab.locator('.library .line.hit .text').textContent()).toBe('Speaker 6Let us start with the budget review.');
    expect(await tab.locator('.library .line .text').allTextContents()).toHaveLength(3);

    const title = tab.getByLabel('Session title');
    await title.fill('Budget review');
    await title.press('Enter');
    await expect.poll(async () => (await backend.invoke('library_get', { session: planning.session })).title).toBe('Budget review');
    await tab.getByRole('button', { name: '← Library', exact: true }).click();
    await expect.poll(() => tab.locator('.library .row .title').allTextContents()).toEqual(['Budget review']);

    await rows.first().click();
    await tab.getByRole('button', { name: 'Delete', exact: true }).click();
    await expect.poll(() => tab.locator('.library .empty').allTextContents()).toEqual([
      'Nothing found. Sessions are searched word by word.',
    ]);
    expect((await backend.invoke('library_list')).map((s) => s.kind)).toEqual(['dictation']);
  });
});
