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
  test: {
    // With MM_WEB_DIST (a built dist folder) the pages themselves run in headless Chromium.
    include: process.env.MM_WEB_DIST ? ['tests/browser/*.test.js'] : ['tests/*.test.js'],
    // Chromium starts slowly on a busy machine.
    testTimeout: process.env.MM_WEB_DIST ? 120000 : 5000,
    hookTimeout: process.env.MM_WEB_DIST ? 120000 : 10000,
    testTransformMode: { web: ['**/*.test.js', '**/*.svelte.js'] },
    environment: 'node',
  },
}));
