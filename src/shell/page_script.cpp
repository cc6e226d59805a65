#include "shell/page_script.h"

namespace veldra::shell {

// Runs in the app document's own script world, in the top frame only, before any page
// script. The message handler exists only in the shell's script world, which only the top
// frame's shell script below can reach: no other frame (a data: or sandboxed frame, a
// blank frame with script written into it) has a handler to call. Calls and answers pass
// between the two worlds as DOM events on a detached element, the link, that only these two
// scripts hold: the shell world offers it at document start, before any page script runs,
// and an event dispatch is synchronous and stays in this process.
const char* const kPageScript = R"JS((() => {
  "use strict";
  if (window.__VELDRA__) return;
  // Taken before any page script runs: code that replaces them later sees nothing of calls.
  const dispatchOn = EventTarget.prototype.dispatchEvent;
  const addListener = EventTarget.prototype.addEventListener;
  const removeListener = EventTarget.prototype.removeEventListener;
  const stopNow = Event.prototype.stopImmediatePropagation;
  const relatedOf = Object.getOwnPropertyDescriptor(MouseEvent.prototype, "relatedTarget").get;
  const detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get;
  const Custom = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const pending = new Map();
  const queued = [];
  let link = null;
  // Call ids start anywhere, so that a late answer to a call of the page before a reload
  // never settles a call of this one.
  let nextCall = 1 + Math.floor(Math.random() * 2 ** 40);
  let nextId = 1;
  // Event name -> its listeners as [id, callback] pairs. A list is replaced, never changed,
  // so a dispatch walks the list as it was when the event came, without copying it.
  const listeners = new Map();

  const send = (text) => dispatchOn.call(link, new Custom("veldra-call", { detail: text }));
  // An answer: JSON text of {id, ok, value} or {id, ok: false, error}.
  const onAnswer = (e) => {
    let r;
    try {
      r = parse(detailOf.call(e));
    } catch (err) {
      return;
    }
    const call = r && pending.get(r.id);
    if (!call) return;
    pending.delete(r.id);
    if (r.ok) call.resolve(r.value === undefined ? null : r.value);
    else call.reject(typeof r.error === "string" ? r.error : String(r.error));
  };
  // The shell world offers the link once, as the related target of an event on the window.
  const take = (e) => {
    const node = relatedOf.call(e);
    if (link || !node) return;
    stopNow.call(e);
    link = node;
    removeListener.call(window, "veldra-link", take, true);
    addListener.call(link, "veldra-answer", onAnswer);
    dispatchOn.call(link, new Custom("veldra-linked"));
    for (const text of queued.splice(0)) send(text);
  };
  addListener.call(window, "veldra-link", take, true);
  // The shell world's script may have run first: ask for the offer again.
  dispatchOn.call(window, new Custom("veldra-link-ask"));

  function invoke(name, args) {
    let argsText;
    try {
      // Values JSON cannot carry are dropped; what it cannot serialise at all is refused.
      argsText = args === undefined || args === null ? "{}" : stringify(args);
      if (typeof argsText !== "string") throw new TypeError("a " + typeof args + " has no JSON form");
    } catch (e) {
      return Promise.reject("invoke: the arguments of " + name + " are not JSON: " + e.message);
    }
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      const text = '{"id":' + id + ',"name":' + stringify(String(name)) + ',"args":' + argsText + "}";
      if (link) send(text);
      else queued.push(text);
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
// between it and the page script above over the link. Answers come as JSON text, either in
// the reply itself or, for calls that wait for the command thread, after a "pending" reply
// through __veldraShellAnswer, which exists in this world only.
const char* const kShellWorldScript = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.veldra;
  if (!handler) return;
  const PENDING = "\u0001pending";
  const waiting = new Map();
  const early = new Map();
  const link = document.createElement("span");
  const post = (text) => link.dispatchEvent(new CustomEvent("veldra-answer", { detail: text }));
  // `json` is JSON text from the program; an error is any text.
  const answer = (id, ok, v) =>
    post(ok ? '{"id":' + id + ',"ok":true,"value":' + v + "}"
            : '{"id":' + id + ',"ok":false,"error":' + JSON.stringify(String(v)) + "}");
  const settle = (id, a) => answer(id, !!a.ok, a.ok ? a.text : String(a.text));
  Object.defineProperty(window, "__veldraShellAnswer", {
    value: (a) => {
      if (!a || typeof a !== "object") return;
      if (waiting.delete(a.id)) settle(a.id, a);
      else early.set(a.id, a);
    },
  });
  // A call goes to the program as the JSON text it came in: a string crosses to the program
  // for less than an object, and the program reads the same text this script checked.
  link.addEventListener("veldra-call", (e) => {
    const text = e.detail;
    let d;
    try {
      d = typeof text === "string" ? JSON.parse(text) : null;
    } catch (err) {
      return;
    }
    if (!d || typeof d !== "object" || typeof d.id !== "number" || !Number.isSafeInteger(d.id)) return;
    const id = d.id;
    let sent;
    try {
      sent = Promise.resolve(handler.postMessage(text));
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
        answer(id, true, typeof text === "string" ? text : "null");
      },
      (err) => answer(id, false, err && typeof err.message === "string" ? err.message : String(err)));
  });
  // Offered until the page script has taken it, which happens before any page script runs.
  const offer = () => window.dispatchEvent(new MouseEvent("veldra-link", { relatedTarget: link }));
  window.addEventListener("veldra-link-ask", offer, true);
  link.addEventListener("veldra-linked", () => window.removeEventListener("veldra-link-ask", offer, true),
                        { once: true });
  offer();
})();
)JS";

}  // namespace veldra::shell
