import { errorText, quote } from '../text.js';
import { whenHostGlobals } from './globals.js';

export const NOT_AN_EXTENSION = 'bundle did not default-export an Extension object';

export function extensionMeta(summary) {
  const { eid, version, name, description, icon, platforms } = summary;
  return { eid, version, name, description, icon, platforms };
}

// The object URL each extension's module was imported from, so that an error
// whose stack names it can be put down to that extension.
const bundleOwners = new Map();

// The eid whose module raised `error` (its stack or file names the module's
// URL), or null.
export function ownerOfError(error, filename = '') {
  let text = typeof filename === 'string' ? filename : '';
  try {
    if (error && typeof error.stack === 'string') text += `\n${error.stack}`;
  } catch {
    // a throwing getter tells nothing
  }
  if (!text) return null;
  for (const [url, eid] of bundleOwners) if (text.includes(url)) return eid;
  return null;
}

// Records that the module at `url` is the extension `eid`'s.
export function rememberBundle(url, eid) {
  if (url && eid) bundleOwners.set(url, eid);
}

// Turns a bundle's text into a module of this page: an object URL that lives
// only for the import (the URL text stays in the module's stack frames).
export async function importBundleText(text, eid) {
  // A module reads the shared libraries when it is evaluated.
  await whenHostGlobals();
  const url = URL.createObjectURL(new Blob([text], { type: 'text/javascript' }));
  rememberBundle(url, eid);
  try {
    return await import(/* @vite-ignore */ url);
  } finally {
    URL.revokeObjectURL(url);
  }
}

// How many bundles' texts are asked for ahead of the one being evaluated: the
// requests queue up in the shell instead of one round trip waiting for the next
// evaluation, and no more than this many texts are held at once.
export const BUNDLES_AHEAD = 16;

// Loads the page modules of the given extensions one after another, in the given
// order, and hands them to the runtime; their texts are fetched ahead meanwhile.
// Failures are per extension; one never stops the next.
export async function loadExtensions(
  runtime,
  bridge,
  summaries,
  progress = () => {},
  importBundle = importBundleText,
) {
  progress(`loading ${summaries.length} extension(s)`);
  const wanted = summaries.filter((d) => d.sandbox === 'shared' && d.has_ui);
  const texts = new Map();
  let asked = 0;
  const askAhead = () => {
    while (asked < wanted.length && texts.size < BUNDLES_AHEAD) {
      const descriptor = wanted[asked++];
      // Settled either way now; the failure is thrown where this bundle is evaluated.
      const text = Promise.resolve()
        .then(() => bridge.fetchExtensionBundle(descriptor))
        .then((value) => ({ value }), (error) => ({ error }));
      texts.set(descriptor, text);
    }
  };
  const takeText = async (descriptor) => {
    askAhead();
    const got = await texts.get(descriptor);
    texts.delete(descriptor);
    askAhead();
    if ('error' in got) throw got.error;
    return got.value;
  };
  const results = [];
  for (const descriptor of summaries) {
    if (descriptor.sandbox !== 'shared') {
      results.push({
        descriptor,
        loaded: null,
        error: `sandbox ${quote(descriptor.sandbox)} not yet implemented`,
      });
      continue;
    }
    if (!descriptor.has_ui) {
      results.push({ descriptor, loaded: null, error: null });
      continue;
    }
    try {
      const text = await takeText(descriptor);
      const namespace = await importBundle(text, descriptor.eid);
      const extension = namespace ? namespace.default : undefined;
      if (typeof extension !== 'object' || extension === null) throw new Error(NOT_AN_EXTENSION);
      const loaded = runtime.load({
        id: descriptor.eid,
        meta: extensionMeta(descriptor),
        module: extension,
      });
      progress(`loaded ${descriptor.eid} v${descriptor.version}`);
      results.push({ descriptor, loaded, error: null });
    } catch (error) {
      const message = errorText(error);
      progress(`failed to load ${descriptor.eid}: ${message}`);
      results.push({ descriptor, loaded: null, error: message });
    }
  }
  return results;
}
