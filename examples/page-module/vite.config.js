import { quarnSharedLibraries } from './quarn-shared-libraries.js';

// Builds the page module as one self-contained ES module, dist/index.js, the
// file that meta.json's ui.entry names. The host fetches only that file.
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
