import { errorText, quote } from '../text.js';

export const NOT_AN_EXTENSION = 'bundle did not default-export an Extension object';

export function extensionMeta(summary) {
  const { eid, version, name, description, icon, platforms } = summary;
  return { eid, version, name, description, icon, platforms };
}

// Turns a bundle's text into a module of this page: an object URL that lives
// only for the import.
export async function importBundleText(text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/javascript' }));
  try {
    return await import(/* @vite-ignore */ url);
  } finally {
    URL.revokeObjectURL(url);
  }
}

// Loads the page modules of the given extensions one after another and hands
// them to the runtime. Failures are per extension; one never stops the next.
export async function loadExtensions(
  runtime,
  bridge,
  summaries,
  progress = () => {},
  importBundle = importBundleText,
) {
  progress(`loading ${summaries.length} extension(s)`);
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
      const text = await bridge.fetchExtensionBundle(descriptor);
      const namespace = await importBundle(text);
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
