// Vite plugin for Quarn page modules: imports of the libraries that the host
// page shares become reads of the page global `__QUARN__`, so a module uses
// the host's own React, primitives and text instance instead of bundling
// copies of them.
//
// Use it in the module's vite.config.js:
//   import { quarnSharedLibraries } from './quarn-shared-libraries.js';
//   export default { plugins: [quarnSharedLibraries()], build: { lib: ... } };
//
// The export names of each library are read from the copy installed in the
// project (the same versions the host page ships), so named imports such as
// `import { useState } from 'react'` work as usual.

import { createRequire } from 'node:module';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

// Import specifier -> key of __QUARN__.
export const SHARED_LIBRARIES = {
  react: 'React',
  'react/jsx-runtime': 'jsxRuntime',
  'react/jsx-dev-runtime': 'jsxDevRuntime',
  'react-dom': 'ReactDOM',
  'react-native-web': 'ReactNativeWeb',
  'react-native': 'ReactNativeWeb',
  i18next: 'i18next',
  'react-i18next': 'ReactI18next',
};

const PREFIX = '\0quarn-shared:';
const IDENTIFIER = /^[A-Za-z_$][\w$]*$/;

// The named exports of a library as the project's installed copy has them.
async function exportNames(specifier, fromDir) {
  // react-native is only an alias; its names are those of the web version.
  const real = specifier === 'react-native' ? 'react-native-web' : specifier;
  const require = createRequire(join(fromDir, 'package.json'));
  let resolved;
  try {
    resolved = require.resolve(real);
  } catch {
    throw new Error(
      `quarn-shared-libraries: install ${real} in the project (as a dev dependency, same version as the host) so its export names are known`,
    );
  }
  const namespace = await import(pathToFileURL(resolved).href);
  return Object.keys(namespace).filter((n) => n !== 'default' && IDENTIFIER.test(n));
}

export function moduleSource(key, names) {
  const lines = [
    `const shared = globalThis.__QUARN__;`,
    `if (!shared) throw new Error(${JSON.stringify(
      `this module must be loaded by the Quarn host page (__QUARN__ is missing; needed for ${key})`,
    )});`,
    `const lib = shared.${key};`,
    `export default lib.default ?? lib;`,
    `const pick = (name) => lib[name];`,
  ];
  // One export per name, so the bundler can drop the names a module never uses.
  for (const name of names) lines.push(`export const ${name} = /* @__PURE__ */ pick(${JSON.stringify(name)});`);
  return lines.join('\n');
}

export function quarnSharedLibraries({ root = process.cwd() } = {}) {
  const names = new Map();
  return {
    name: 'quarn-shared-libraries',
    enforce: 'pre',
    async buildStart() {
      for (const specifier of Object.keys(SHARED_LIBRARIES)) {
        if (!names.has(specifier)) names.set(specifier, await exportNames(specifier, root));
      }
    },
    resolveId(source) {
      return Object.hasOwn(SHARED_LIBRARIES, source) ? PREFIX + source : null;
    },
    load(id) {
      if (!id.startsWith(PREFIX)) return null;
      const specifier = id.slice(PREFIX.length);
      return {
        code: moduleSource(SHARED_LIBRARIES[specifier], names.get(specifier) ?? []),
        // Reading the shared objects has no side effects worth keeping.
        moduleSideEffects: false,
      };
    },
  };
}
