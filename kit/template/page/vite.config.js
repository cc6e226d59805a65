import { quarnSharedLibraries } from './quarn-shared-libraries.js';

// The build makes one self-contained ES module, dist/index.js (the manifest's ui.entry):
// imports of the libraries the host page shares become reads of `__QUARN__`. Tests run
// against the project's own copies of those libraries, so the plugin is for builds only.
export default ({ command }) => ({
  plugins: command === 'build' ? [quarnSharedLibraries()] : [],
  publicDir: false,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    lib: { entry: 'src/index.jsx', formats: ['es'], fileName: () => 'index.js' },
    // No report of slow plugin hooks: on a busy machine the shared-library plugin's start
    // alone passes the threshold, and the report would be the build's only output.
    rolldownOptions: { checks: { bundlerTimings: false } },
  },
  test: { include: ['test/**/*.test.{js,jsx}'] },
});
