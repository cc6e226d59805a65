import { quarnSharedLibraries } from '../page-module/quarn-shared-libraries.js';

// One self-contained ES module, dist/index.js (meta.json's ui.entry). The shared libraries
// (React, react-native-web, i18next, ...) come from the host page's __QUARN__ at run time.
// In a folder of your own, copy quarn-shared-libraries.js beside this file and import it
// from './quarn-shared-libraries.js'.
export default {
  plugins: [quarnSharedLibraries()],
  publicDir: false,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    lib: {
      entry: 'src/index.jsx',
      formats: ['es'],
      fileName: () => 'index.js',
    },
  },
};
