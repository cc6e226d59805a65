// Re-import of page modules while the program runs, offered by the test build only
// (the shell answers `dev_features` there). A module's new text becomes a new module
// from a new object URL; the old module stays in memory (a module graph never drops a
// module), its `halt` hook is called and what it registered through its context is
// dropped, then the new module goes through configure, boot and run. Native libraries
// stay as they were loaded at start: only a restart loads them again.
import { errorText } from '../text.js';
import { NOT_AN_EXTENSION, extensionMeta, importBundleText } from './loader.js';

// The command-hub name a developer (or a test) dispatches to re-import: args
// {eids: [..]} narrows it to some extensions, none means every loaded one. It answers
// at once: a dispatch through the host holds the host's command queue until the page
// answers, and the re-import itself needs host commands. The outcome is published on
// the bus under RELOADED_SUBJECT.
export const RELOAD_COMMAND = 'veldra.dev.reload_modules';
export const RELOADED_SUBJECT = 'veldra.dev.reloaded';
export const NATIVE_RESTART = 'native libraries need a restart';

// Whether a keyboard event is the re-import key: Ctrl+Shift+R.
export function isReloadKey(event) {
  return Boolean(
    event && event.ctrlKey && event.shiftKey && !event.altKey && !event.metaKey &&
      typeof event.key === 'string' && event.key.toLowerCase() === 'r',
  );
}

// A handle's unsubscribe, kept so that a re-import can drop it.
function keeping(undo, handle) {
  if (handle && typeof handle.unsubscribe === 'function') undo.push(() => handle.unsubscribe());
  return handle;
}

// `target` with one method replaced; every other member read from `target` itself.
function withMethod(target, name, fn) {
  return new Proxy(target, {
    get(t, key) {
      if (key === name) return fn;
      const value = Reflect.get(t, key, t);
      return typeof value === 'function' ? value.bind(t) : value;
    },
  });
}

const releasers = new WeakMap();
const STALLED = Symbol('stalled');

// The runtime's context maker for re-importable modules: the host's child context,
// with the bus subscriptions and command registrations it makes remembered.
export function trackedContextFor(host) {
  return (eid) => {
    const base = host.childForExtension(eid);
    const undo = [];
    const context = Object.defineProperties({}, Object.getOwnPropertyDescriptors(base));
    context.bus = withMethod(base.bus, 'subscribe', (...args) => keeping(undo, base.bus.subscribe(...args)));
    context.commands = withMethod(base.commands, 'register', (...args) =>
      keeping(undo, base.commands.register(...args)),
    );
    releasers.set(context, () => {
      for (const fn of undo.splice(0).reverse()) {
        try {
          fn();
        } catch {
          // one failed unsubscribe never keeps the others
        }
      }
    });
    return context;
  };
}

// Drops what a tracked context registered (no-op for any other context).
export function releaseContext(context) {
  releasers.get(context)?.();
}

// One line for the developer: what was re-imported, what failed, and that native
// libraries were not loaded again.
export function reloadMessage({ reloaded, failed, nativeKept }) {
  const parts = [`re-imported ${reloaded.length} page module(s)`];
  if (reloaded.length) parts[0] += `: ${reloaded.join(', ')}`;
  for (const { eid, error } of failed) parts.push(`${eid} failed: ${error}`);
  if (nativeKept.length) parts.push(`${NATIVE_RESTART} (${nativeKept.join(', ')} not reloaded)`);
  return parts.join('; ');
}

// Re-imports the page modules of the loaded extensions (or of `eids`), one after
// another in load order. Answers {reloaded, failed: [{eid, error}], nativeKept,
// message}; a failure leaves that extension's running module as it was.
export async function reloadModules({
  runtime,
  host,
  bridge,
  logger,
  eids = null,
  importBundle = importBundleText,
}) {
  const records = runtime
    .list()
    .filter((r) => eids === null || eids.includes(r.id));
  const result = { reloaded: [], failed: [], nativeKept: [] };
  for (const eid of eids ?? []) {
    if (!records.some((r) => r.id === eid)) result.failed.push({ eid, error: 'not loaded in this page' });
  }
  let summaries = [];
  if (records.length) {
    try {
      summaries = await bridge.listExtensions();
    } catch (error) {
      for (const r of records) result.failed.push({ eid: r.id, error: `list_extensions failed: ${errorText(error)}` });
      return { ...result, message: reloadMessage(result) };
    }
  }
  for (const record of records) {
    const summary = summaries.find((s) => s.eid === record.id);
    try {
      if (!summary || !summary.has_ui) throw new Error('no page module installed any more');
      const text = await bridge.fetchExtensionBundle(summary);
      const namespace = await importBundle(text, record.id);
      const module = namespace ? namespace.default : undefined;
      if (typeof module !== 'object' || module === null) throw new Error(NOT_AN_EXTENSION);
      await haltOld(record, runtime.hookTimeoutMs);
      host.forgetDeclarations(record.id);
      runtime.replace(record, { meta: extensionMeta(summary), module });
      await runtime.configureAll([record]);
      await runtime.bootAll([record]);
      await runtime.runAll([record]);
      result.reloaded.push(record.id);
      if (summary.has_native === true) result.nativeKept.push(record.id);
    } catch (error) {
      result.failed.push({ eid: record.id, error: errorText(error) });
    }
  }
  const message = reloadMessage(result);
  if (result.failed.length || result.nativeKept.length) logger.warn(`dev reload: ${message}`);
  else logger.info(`dev reload: ${message}`);
  return { ...result, message };
}

// The old module's halt, given as long as any other hook; what it left registered is
// dropped after it either way.
async function haltOld(record, timeoutMs) {
  const fn = record.module.halt;
  let timer;
  try {
    if (typeof fn === 'function') {
      const stalled = new Promise((resolve) => {
        timer = setTimeout(() => resolve(STALLED), timeoutMs);
      });
      const outcome = await Promise.race([
        Promise.resolve().then(() => fn.call(record.module, record.context)),
        stalled,
      ]);
      if (outcome === STALLED) record.context.logger.warn(`halt did not settle; re-importing anyway`);
    }
  } catch (error) {
    record.context.logger.error('halt threw:', error);
  } finally {
    clearTimeout(timer);
  }
  releaseContext(record.context);
}
