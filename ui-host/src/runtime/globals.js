// The page global through which extension modules reach the host's own
// library instances.

export const GLOBAL_NAME = '__QUARN__';

// Promises of globals not registered yet, by target.
const waiting = new WeakMap();

export function registerHostGlobals(globals, target = globalThis) {
  if (target[GLOBAL_NAME]) {
    console.warn('[quarn/runtime] host globals already registered; overwriting');
  }
  Object.defineProperty(target, GLOBAL_NAME, {
    value: Object.freeze({ ...globals }),
    configurable: true,
    enumerable: false,
    writable: false,
  });
  waiting.get(target)?.resolve(target[GLOBAL_NAME]);
  waiting.delete(target);
}

function waitingEntry(target) {
  let entry = waiting.get(target);
  if (!entry) {
    entry = {};
    entry.promise = new Promise((resolve, reject) => {
      entry.resolve = resolve;
      entry.reject = reject;
    });
    // A failure nobody waits for yet is still seen by whoever asks later.
    entry.promise.catch(() => {});
    waiting.set(target, entry);
  }
  return entry;
}

// Settles with the globals once they are registered (at once when they are): the
// page publishes them after its first paint, and no extension module is imported
// before. Rejects when they could not be built (hostGlobalsFailed).
export function whenHostGlobals(target = globalThis) {
  if (target[GLOBAL_NAME]) return Promise.resolve(target[GLOBAL_NAME]);
  return waitingEntry(target).promise;
}

// The globals will not come: whoever waits for them fails with `error`.
export function hostGlobalsFailed(error, target = globalThis) {
  if (!target[GLOBAL_NAME]) waitingEntry(target).reject(error);
}

export function getHostGlobals(target = globalThis) {
  const globals = target[GLOBAL_NAME];
  if (!globals) {
    throw new Error(
      '[quarn/runtime] host globals are not registered: the shell must call ' +
        'registerHostGlobals() before loading any extension bundle',
    );
  }
  return globals;
}
