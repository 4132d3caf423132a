// Three pages packed into module scripts with content-hashed names; the build tree's CMake step
// passes --outDir. Under Vitest the Svelte run time resolves to its browser build so that runes in
// `.svelte.js` modules behave as they do in the windows.
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';

const page = (name) => fileURLToPath(new URL(`./${name}.html`, import.meta.url));

// Which tests a run takes: the logic in Node (default), the built pages in headless Chromium
// (MM_WEB_DIST: a built dist folder), the main page's logic against the real back end (MM_E2E),
// or the page benchmark in the repository's bench/ folder (MM_BENCH).
const testMode = process.env.MM_BENCH
  ? 'bench'
  : process.env.MM_E2E
    ? 'e2e'
    : process.env.MM_WEB_DIST
      ? 'browser'
      : 'unit';
const TEST_FILES = {
  unit: ['tests/*.test.js', 'tests/main/*.test.js'],
  browser: ['tests/browser/*.test.js'],
  e2e: ['e2e/*.e2e.js'],
  bench: ['../bench/page_*.bench.js'],
};

export default defineConfig(() => ({
  plugins: [svelte()],
  base: '/',
  resolve: process.env.VITEST ? { conditions: ['browser'] } : {},
  build: {
    // WebKitGTK 2.50 and current Chromium: no transpiling down.
    target: 'es2023',
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: { index: page('index'), overlay: page('overlay'), indicator: page('indicator') },
      // One shared script for every page: the component run time and the shell interface.
      output: {
        manualChunks: (id) =>
          id.includes('/node_modules/svelte/') || id.includes('/src/lib/') ? 'window' : undefined,
      },
    },
  },
  // The page benchmark lives in the repository's bench/ folder.
  server: process.env.MM_BENCH ? { fs: { allow: ['..'] } } : {},
  test: {
    include: TEST_FILES[testMode],
    // Chromium and the back end start slowly on a busy machine.
    testTimeout: testMode === 'unit' ? 5000 : 600000,
    hookTimeout: testMode === 'unit' ? 10000 : 120000,
    // A page polled for a condition gets room for a loaded machine; it returns as soon as it holds.
    expect: { poll: { timeout: testMode === 'unit' ? 1000 : 30000 } },
    testTransformMode: { web: ['**/*.test.js', '**/*.e2e.js', '**/*.bench.js', '**/*.svelte.js'] },
    environment: 'node',
  },
}));
