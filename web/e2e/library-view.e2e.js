// The Library view of the built main page in Chromium on the real back end (`murmurline-headless`
// through the page bridge): a seeded library searched, a hit opened, renamed and deleted.
import { describe, expect, it } from 'vitest';
import { build, pageOnBackend } from './setup.js';

describe.skipIf(!build)('Library view in Chromium on the headless back end', () => {
  const open = pageOnBackend();

  async function seed(backend, kind, source, lines) {
    const session = await backend.invoke('library_start_session', { kind, source });
    const ids = [];
    for (const [i, [speaker, text]] of lines.entries()) {
      ids.push(await backend.invoke('library_add_line', { session, at: Date.UTC(2026, 11, 16, 9, 0, i), speaker, text }));
    }
    await backend.invoke('library_end_session', { session, durationMs: 61400, words: 9 });
    return { session, ids };
  }

  it('searches a seeded library, opens a hit, renames it and deletes it', async () => {
    const { tab, backend } = await open({ prefix: 'mm-library-view-e2e-', ops: { message_dialog: () => true } });
    const planning = await seed(backend, 'listen', 'USB Microphone', [
      [0, 'Good morning everyone.'],
      [5, 'Let us start with the budget review.'],
      [null, 'Agreed.'],
    ]);
    await seed(backend, 'dictation', null, [[null, 'Dear Ana, thanks for the notes.']]);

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
