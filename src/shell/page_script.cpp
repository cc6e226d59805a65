#include "shell/page_script.h"

namespace veldra::shell {

// Runs in the app document's own script world, in the top frame only, before any page
// script. The message handler exists only in the shell's script world, which only the top
// frame's shell script below can reach: no other frame (a data: or sandboxed frame, a
// blank frame with script written into it) has a handler to call. Calls come to it over a
// private message channel whose other end only this script holds.
const char* const kPageScript = R"JS((() => {
  "use strict";
  if (window.__VELDRA__) return;
  const pending = new Map();
  const queued = [];
  let port = null;
  // Call ids start anywhere, so that a late answer to a call of the page before a reload
  // never settles a call of this one.
  let nextCall = 1 + Math.floor(Math.random() * 2 ** 40);
  let nextId = 1;
  // Event name -> its listeners as [id, callback] pairs. A list is replaced, never changed,
  // so a dispatch walks the list as it was when the event came, without copying it.
  const listeners = new Map();

  // The shell world hands over its end of the channel once, from this very window.
  window.addEventListener("message", (e) => {
    if (port || e.source !== window || !e.data || e.data.veldraShellPort !== 1) return;
    if (!e.ports || e.ports.length !== 1) return;
    e.stopImmediatePropagation();
    port = e.ports[0];
    port.onmessage = (m) => {
      const r = m.data;
      const call = r && pending.get(r.id);
      if (!call) return;
      pending.delete(r.id);
      if (r.ok) call.resolve(r.value === undefined ? null : r.value);
      else call.reject(typeof r.error === "string" ? r.error : String(r.error));
    };
    for (const message of queued.splice(0)) port.postMessage(message);
  }, true);

  function invoke(name, args) {
    let clean;
    try {
      // The message channel refuses values it cannot clone, and would never answer.
      clean = args === undefined || args === null ? {} : JSON.parse(JSON.stringify(args));
    } catch (e) {
      return Promise.reject("invoke: the arguments of " + name + " are not JSON: " + e.message);
    }
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      const message = { id, call: { name: String(name), args: clean } };
      if (port) port.postMessage(message);
      else queued.push(message);
    });
  }

  function listen(event, callback) {
    const name = String(event);
    const id = nextId++;
    listeners.set(name, (listeners.get(name) || []).concat([[id, callback]]));
    const unlisten = () => {
      const list = listeners.get(name);
      if (!list) return;
      const rest = list.filter((l) => l[0] !== id);
      if (rest.length === 0) listeners.delete(name);
      else if (rest.length !== list.length) listeners.set(name, rest);
    };
    return Promise.resolve(unlisten);
  }

  function dispatch(event, payload) {
    const list = listeners.get(event);
    if (!list) return;
    for (let i = 0; i < list.length; ++i) {
      try {
        list[i][1]({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, "__VELDRA__", {
    value: Object.freeze({
      invoke,
      listen,
      emit: (event, payload) => invoke("shell:event.emit", { event, payload }),
      _dispatch: dispatch,
      // A batch from the shell, JSON text of [event, payload, event, payload, ...]: each
      // event dispatched on its own, in order.
      _dispatchAll: (text) => {
        const batch = JSON.parse(text);
        for (let i = 0; i + 1 < batch.length; i += 2) dispatch(batch[i], batch[i + 1]);
      },
    }),
    writable: false,
    configurable: false,
  });
})();
)JS";

// The shell's script world: holds the message handler and passes calls and answers
// between it and the channel given to the page script above. Answers come as JSON text,
// either in the reply itself or, for calls that wait for the command thread, after a
// "pending" reply through __veldraShellAnswer, which exists in this world only.
const char* const kShellWorldScript = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.veldra;
  if (!handler) return;
  const PENDING = "\u0001pending";
  const waiting = new Map();
  const early = new Map();
  const channel = new MessageChannel();
  const answer = (id, ok, v) =>
    channel.port1.postMessage(ok ? { id, ok: true, value: v } : { id, ok: false, error: v });
  const settle = (id, a) => {
    if (a.ok) answer(id, true, JSON.parse(a.text));
    else answer(id, false, String(a.text));
  };
  Object.defineProperty(window, "__veldraShellAnswer", {
    value: (a) => {
      if (!a || typeof a !== "object") return;
      if (waiting.delete(a.id)) settle(a.id, a);
      else early.set(a.id, a);
    },
  });
  channel.port1.onmessage = (e) => {
    const d = e.data;
    if (!d || typeof d !== "object" || !d.call) return;
    const id = d.id;
    let sent;
    try {
      sent = Promise.resolve(handler.postMessage({ name: d.call.name, args: d.call.args, id }));
    } catch (err) {
      sent = Promise.reject(err);
    }
    sent.then(
      (text) => {
        if (text === PENDING) {
          if (early.has(id)) {
            const a = early.get(id);
            early.delete(id);
            settle(id, a);
          } else {
            waiting.set(id, true);
          }
          return;
        }
        answer(id, true, typeof text === "string" ? JSON.parse(text) : null);
      },
      (err) => answer(id, false, err && typeof err.message === "string" ? err.message : String(err)));
  };
  window.postMessage({ veldraShellPort: 1 }, "*", [channel.port2]);
})();
)JS";

}  // namespace veldra::shell
