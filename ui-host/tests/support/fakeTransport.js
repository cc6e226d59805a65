// An in-process transport for unit tests: commands answered by a table of
// handlers (a thrown value becomes the rejection), every call recorded,
// events delivered with emit().
export function fakeTransport(handlers = {}) {
  const calls = [];
  const listeners = new Map();
  return {
    calls,
    names: () => calls.map((c) => c.name),
    invoke(name, args = {}) {
      calls.push({ name, args });
      return new Promise((resolve, reject) => {
        queueMicrotask(() => {
          const handler = handlers[name];
          if (!handler) return reject(`Command ${name} not found`);
          try {
            Promise.resolve(handler(args)).then(resolve, reject);
          } catch (error) {
            reject(error);
          }
        });
      });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
  };
}

// Lets queued promise callbacks run.
export async function settle(rounds = 10) {
  for (let i = 0; i < rounds; i += 1) await new Promise((r) => setTimeout(r, 0));
}
