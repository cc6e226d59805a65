import { readFileSync } from 'node:fs';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

const pkg = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8'));
const SHARED_LIBRARIES = ['react', 'react-dom', 'react-native-web', 'i18next', 'react-i18next'];

// The program embeds every file of dist/ (tools/embed_assets): index.html, the hashed
// entry module with the bundler's small runtime chunk (preloaded beside it), the
// hashed chunks loaded on demand (the shared library namespace, panels, the logs
// parser, languages other than English) and logo-pc.svg. The entry holds what the
// first screen needs; no separate CSS file.
export default defineConfig({
  base: '/',
  plugins: [react()],
  define: {
    // Published to extension modules, which must be built against the same versions.
    __SHARED_LIBRARY_VERSIONS__: JSON.stringify(
      Object.fromEntries(SHARED_LIBRARIES.map((name) => [name, pkg.dependencies[name]])),
    ),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Only the preload link of the entry's runtime chunk: the page's own scheme
    // serves no other browser.
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    // The shared libraries are published whole to extension modules.
    chunkSizeWarningLimit: 1024,
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          environment: 'jsdom',
          include: ['tests/unit/**/*.test.{js,jsx}'],
          setupFiles: ['tests/unit/setup.js'],
        },
      },
      {
        test: {
          name: 'browser',
          environment: 'node',
          include: ['tests/browser/**/*.test.js'],
          testTimeout: 60000,
          hookTimeout: 60000,
          fileParallelism: false,
        },
      },
    ],
  },
});
