// Three pages packed into module scripts with content-hashed names; the build tree's CMake step
// passes --outDir. Under Vitest the Svelte run time resolves to its browser build so that runes in
// `.svelte.js` modules behave as they do in the windows.
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';

const page = (name) => fileURLToPath(new URL(`./${name}.html`, import.meta.url));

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
    // MM_E2E: the end-to-end runs against a built back end (CTest passes the build tree).
    include: process.env.MM_BENCH
      ? ['../bench/page_*.bench.js']
      : process.env.MM_E2E
        ? ['e2e/**/*.e2e.js']
        : ['tests/**/*.test.js'],
    testTimeout: process.env.MM_E2E || process.env.MM_BENCH ? 600_000 : 5_000,
    testTransformMode: { web: ['**/*.test.js', '**/*.e2e.js', '**/*.bench.js', '**/*.svelte.js'] },
    environment: 'node',
  },
}));
