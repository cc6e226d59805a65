import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The program embeds dist/ as exactly three files (index.html, one hashed module,
// logo-pc.svg), so the build emits one self-contained module: no preload helper,
// no split chunks and no separate CSS file.
export default defineConfig({
  base: '/',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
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
