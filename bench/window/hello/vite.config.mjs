// Builds the React "hello" page of the window benchmarks with the host page's own
// toolchain and library versions (ui-host/node_modules, locked by its package-lock.json):
//   node ui-host/node_modules/vite/bin/vite.js build --config bench/window/hello/vite.config.mjs \
//     --outDir <build>/bench/hello
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const modules = fileURLToPath(new URL('../../../ui-host/node_modules/', import.meta.url));

// A plain object: `vite` itself is not resolvable from here.
export default {
  root: here,
  base: '/',
  logLevel: 'warn',
  resolve: {
    // This directory has no node_modules of its own.
    alias: [
      { find: /^react-dom\/client$/, replacement: `${modules}react-dom/client.js` },
      { find: /^react$/, replacement: `${modules}react/index.js` },
    ],
  },
  build: {
    emptyOutDir: true,
    modulePreload: false,
    assetsInlineLimit: 0,
  },
};
