// The page global through which extension modules reach the host's own
// library instances.

export const GLOBAL_NAME = '__QUARN__';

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
