#include "shell/page_script.h"

namespace veldra::shell {

// Runs before any page script. Calls go to the shell through one script message handler
// with reply; events come back through __VELDRA__._dispatch, called by the shell.
const char* const kPageScript = R"JS((() => {
  "use strict";
  if (window.__VELDRA__ || !window.webkit || !window.webkit.messageHandlers) return;
  const handler = window.webkit.messageHandlers.veldra;
  const listeners = new Map();
  let nextId = 1;

  function invoke(name, args) {
    let clean;
    try {
      // The message channel refuses values it cannot clone, and would never answer.
      clean = args === undefined || args === null ? {} : JSON.parse(JSON.stringify(args));
    } catch (e) {
      return Promise.reject("invoke: the arguments of " + name + " are not JSON: " + e.message);
    }
    return handler.postMessage({ name: String(name), args: clean }).then(
      (answer) => (answer === undefined ? null : answer),
      (err) => {
        throw err && typeof err.message === "string" ? err.message : String(err);
      });
  }

  function listen(event, callback) {
    const name = String(event);
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, callback);
    const unlisten = () => {
      const set = listeners.get(name);
      if (!set) return;
      set.delete(id);
      if (set.size === 0) listeners.delete(name);
    };
    return Promise.resolve(unlisten);
  }

  function dispatch(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const callback of Array.from(set.values())) {
      try {
        callback({ event, payload });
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
    }),
    writable: false,
    configurable: false,
  });
})();
)JS";

}  // namespace veldra::shell
