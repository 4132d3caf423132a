// The Settings view in Chromium on the real back end (`murmurline-headless` through the page
// bridge): the storage sizes it reads, and "Delete downloaded models…" removing the models folder.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ORIGIN, launch } from '../tests/browser/harness.js';
import { bridgePage, serveDist } from './page-bridge.js';

const build = process.env.MM_BINARY_DIR;
const dist = process.env.MM_WEB_DIST ?? join(build ?? '', 'web', 'dist');
const exe = join(build ?? '', 'bin', 'murmurline-headless');
const MODEL = 'parakeet-standin\nevery "{total} "\n';

describe.skipIf(!build)('Settings view on the headless back end', () => {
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

  it('shows the disk use of models and library, and deletes the downloaded models', async () => {
    root = mkdtempSync(join(tmpdir(), 'mm-settings-e2e-'));
    const config = join(root, 'config', 'com.brookvale.stt');
    const models = join(config, 'models');
    mkdirSync(models, { recursive: true });
    writeFileSync(join(config, 'settings.json'), '{"onboarded": true}');
    // A downloaded model the back end counts and then removes.
    writeFileSync(join(models, 'speakers-diarization.onnx'), Buffer.alloc(3_000_000, 7));
    writeFileSync(join(root, 'standin.model'), MODEL);
    context = await browser.newContext({ viewport: { width: 1100, height: 720 }, locale: 'en-US', timezoneId: 'UTC' });
    await serveDist(context, dist);
    tab = await context.newPage();
    const dialogs = [];
    backend = await bridgePage(tab, {
      exe,
      root,
      env: { STT_DLL: join(build, 'lib', 'libparakeet.so'), STT_MODEL: join(root, 'standin.model'), BROOKVALE_API_BASE: 'http://127.0.0.1:9' },
      ops: { message_dialog: (a) => (dialogs.push(a), true) },
    });
    await tab.goto(`${ORIGIN}/`);
    await expect.poll(() => tab.locator('footer .status').textContent(), { timeout: 30_000 }).toMatch(/ready/i);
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
