/*
 * Builds each host's page-side script by joining three JavaScript texts. The head opens a
 * strict-mode closure and stops if window.qelto already exists. The common part holds the listener
 * and answer helpers, and a host part defines window.qelto and closes the closure. Listeners are
 * copied before dispatch, so a handler that unsubscribes mid-event does not make the next one
 * skip, and a throwing handler is logged while the rest still run. An answer resolves only when ok
 * is exactly true (value or null); otherwise it rejects with its error text or "invalid answer".
 */
#include "shell/bridge_scripts.h"

namespace qelto {

namespace {

// Shared by both hosts: the event listeners and the text of a failure.
const char kCommon[] = R"js(
  const listeners = new Map();
  const failureText = (e) => {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  };
  const on = (name, handler) => {
    if (typeof handler !== "function") return () => {};
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, []);
    listeners.get(key).push(handler);
    return () => {
      const list = listeners.get(key) || [];
      const i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    };
  };
  const dispatch = (name, payload) => {
    for (const handler of (listeners.get(String(name)) || []).slice()) {
      try {
        handler(payload);
      } catch (e) {
        console.error("qelto: event handler failed:", e);
      }
    }
  };
  const encode = (method, args) => JSON.stringify({ method: String(method), args });
  const settle = (reply, resolve, reject) => {
    if (reply && reply.ok === true) resolve(reply.value === undefined ? null : reply.value);
    else reject(reply && typeof reply.error === "string" ? reply.error : "invalid answer");
  };
  const define = (name, value) =>
    Object.defineProperty(window, name, { value, writable: false, configurable: false, enumerable: false });
)js";

// Opens the closure that each host part closes. The early return keeps a second injection from
// redefining the non-configurable properties, which would throw.
const char kHead[] = "(() => {\n\"use strict\";\nif (window.qelto) return;\n";

// The message handler's postMessage returns a promise of the reply. The host calls __qeltoDispatch
// with the payload as JSON text, which is parsed here before any listener sees it.
const char kWindowPart[] = R"js(
  const port = window.webkit.messageHandlers.qelto;
  const call = (method, ...args) =>
    new Promise((resolve, reject) => {
      let message;
      try {
        message = encode(method, args);
      } catch (e) {
        reject(failureText(e));
        return;
      }
      port.postMessage(message).then(
        (reply) => settle(reply, resolve, reject),
        (e) => reject(failureText(e)));
    });
  define("__qeltoDispatch", (name, payloadJson) => dispatch(name, JSON.parse(payloadJson)));
  define("qelto", Object.freeze({ call, on }));
})();
)js";

}  // namespace

// Does nothing until the window script has defined __qeltoDispatch.
const char kWindowEventFunction[] =
    "if (typeof window.__qeltoDispatch === \"function\") window.__qeltoDispatch(name, payload);";

namespace {

// Answers wait in parked until the stream reaches their after number. Take lastSeq 3 and an answer
// with after 5: the answer is parked, changes 4 and 5 are dispatched, and only after change 5 does
// release settle the promise, so that event's handlers run first. Changes at or below lastSeq are
// dropped as repeats, and hello only ever raises lastSeq. A failing HTTP status rejects with the
// body text, or with text such as "HTTP 403" when the body is empty.
const char kBrowserPart[] = R"js(
  // Highest event number applied; -1 until the stream has said hello.
  let lastSeq = -1;
  let parked = [];
  const release = () => {
    const ready = parked.filter((p) => lastSeq >= p.after);
    parked = parked.filter((p) => lastSeq < p.after);
    for (const p of ready) p.run();
  };
  // Both requests carry the session cookie that the server set.
  const stream = new EventSource("/bridge/events");
  stream.addEventListener("hello", (e) => {
    lastSeq = Math.max(lastSeq, JSON.parse(e.data).seq);
    release();
  });
  stream.addEventListener("change", (e) => {
    const m = JSON.parse(e.data);
    if (m.seq <= lastSeq) return;
    lastSeq = m.seq;
    dispatch(m.name, m.payload);
    release();
  });
  const call = (method, ...args) =>
    new Promise((resolve, reject) => {
      let body;
      try {
        body = encode(method, args);
      } catch (e) {
        reject(failureText(e));
        return;
      }
      fetch("/bridge/call", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Qelto-Call": "1" },
        body,
      })
        .then((r) =>
          r.ok ? r.json() : r.text().then((t) => Promise.reject(t || "HTTP " + r.status)))
        .then(
          (reply) => {
            const run = () => settle(reply, resolve, reject);
            if (lastSeq >= reply.after) run();
            else parked.push({ after: reply.after, run });
          },
          (e) => reject(failureText(e)));
    });
  // A page in a browser opens its forwards' addresses in a new tab itself.
  const openExternal = (url) => {
    window.open(String(url), "_blank", "noopener,noreferrer");
    return Promise.resolve(null);
  };
  define("qelto", Object.freeze({ call, on, openExternal }));
})();
)js";

}  // namespace

// The order matters: the host part uses the common helpers and closes the closure the head opens.
std::string WindowBridgeScript() { return std::string(kHead) + kCommon + kWindowPart; }

std::string BrowserBridgeScript() { return std::string(kHead) + kCommon + kBrowserPart; }

}  // namespace qelto
