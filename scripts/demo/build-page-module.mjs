// Builds one page module (a folder with vite.config.js) into <out dir>/index.js with the
// host page's own copy of Vite and of the shared libraries (ui-host/node_modules), so the
// samples need no npm install of their own.
//
//   node scripts/demo/build-page-module.mjs <module dir> <out dir>
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const [moduleDir, outDir] = process.argv.slice(2).map((p) => resolve(p));
if (!moduleDir || !outDir) {
  console.error('usage: node build-page-module.mjs <module dir> <out dir>');
  process.exit(2);
}
const uiHost = resolve(dirname(fileURLToPath(import.meta.url)), '../../ui-host');
if (!existsSync(join(uiHost, 'node_modules', 'vite'))) {
  console.error(`build-page-module: ${uiHost}/node_modules is missing: run scripts/setup.sh first`);
  process.exit(1);
}
const vitePath = createRequire(join(uiHost, 'package.json')).resolve('vite');
const { build } = await import(pathToFileURL(vitePath).href);

// The shared-libraries plugin reads the libraries' export names from the working
// directory's node_modules: the host page's, which are the versions the page ships.
process.chdir(uiHost);
await build({
  root: moduleDir,
  configFile: join(moduleDir, 'vite.config.js'),
  logLevel: 'warn',
  build: { outDir, emptyOutDir: true },
});
