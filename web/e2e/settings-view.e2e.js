// The Settings view in Chromium on the real back end (`murmurline-headless` through the page
// bridge): the storage sizes it reads, and "Delete downloaded models…" removing the models folder.
import { describe, expect, it } from 'vitest';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { build, pageOnBackend } from './setup.js';

const MODEL = 'parakeet-standin\nevery "{total} "\n';

describe.skipIf(!build)('Settings view on the headless back end', () => {
  const open = pageOnBackend();

  it('shows the disk use of models and library, and deletes the downloaded models', async () => {
    let models;
    const dialogs = [];
    const { tab, backend } = await open({
      prefix: 'mm-settings-e2e-',
      model: MODEL,
      // A downloaded model the back end counts and then removes.
      prepare: (root) => {
        models = join(root, 'config', 'com.brookvale.stt', 'models');
        mkdirSync(models, { recursive: true });
        writeFileSync(join(models, 'speakers-diarization.onnx'), Buffer.alloc(3_000_000, 7));
      },
      ops: { message_dialog: (a) => (dialogs.push(a), true) },
    });
    // A stored session gives the library its size.
    const session = await backend.invoke('library_start_session', { kind: 'listen', source: 'Microphone' });
    await backend.invoke('library_add_line', { session, at: 0, speaker: null, text: 'a line kept in the library' });

    await tab.locator('nav .item', { hasText: 'Settings' }).click();
    const sizes = tab.locator('.storage .bytes');
    await expect.poll(() => sizes.allTextContents(), { timeout: 20_000 }).toEqual(['3 MB', expect.stringMatching(/^\d+ KB$/)]);
    const info = await backend.invoke('storage_info');
    expect(info.modelsBytes).toBe(3_000_000);

    await tab.getByRole('button', { name: 'Delete downloaded models…', exact: true }).click();
    await expect.poll(() => tab.locator('.storage-note').textContent(), { timeout: 20_000 }).toBe('Models deleted.');
    expect(dialogs.at(-1).message).toBe('Delete all downloaded models (3 MB)? Murmurline offers the download again the next time you press Listen.');
    await expect.poll(() => sizes.first().textContent()).toBe('0 B');
    expect(existsSync(models)).toBe(false);
    expect((await backend.invoke('storage_info')).modelsBytes).toBe(0);
    expect(await tab.locator('.speech .action').textContent()).toContain('Download (');
  });
});
