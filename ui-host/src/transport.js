// The page's only way to reach the program: the object that the shell injects
// at document start (window.__VELDRA__). `invoke` rejects with the command's
// error string; `listen` resolves to an unlisten function once the listener is
// registered.

export function hostTransport(win = globalThis) {
  const shell = win.__VELDRA__;
  if (!shell || typeof shell.invoke !== 'function' || typeof shell.listen !== 'function') {
    return null;
  }
  return {
    invoke: (name, args = {}) => shell.invoke(name, args),
    // Handlers receive the event's payload only.
    listen: (event, handler) => listenNow(shell, event, handler),
  };
}

// A transport for a page opened without the shell (a plain browser): every
// call rejects, so the views show their failure paths instead of hanging.
export function missingTransport() {
  return {
    invoke: (name) => Promise.reject(`no host transport for ${name}`),
    listen: () => () => {},
  };
}

// Registers a listener and returns its unsubscribe function at once. When the
// function is called before the shell has finished registering, the listener
// is removed as soon as registration completes.
export function listenNow(shell, event, handler) {
  let unlisten = null;
  let cancelled = false;
  Promise.resolve()
    .then(() => shell.listen(event, (message) => handler(message ? message.payload : undefined)))
    .then(
      (fn) => {
        if (cancelled) fn();
        else unlisten = fn;
      },
      (error) => console.error(`[transport] listen ${event} failed`, error),
    );
  return () => {
    if (cancelled) return;
    cancelled = true;
    if (unlisten) {
      const fn = unlisten;
      unlisten = null;
      fn();
    }
  };
}

// The transport handed to the bus and command clients (module start sets it).
let clientTransport = null;

export function setClientTransport(transport) {
  clientTransport = transport;
}

export function getClientTransport() {
  return clientTransport;
}
