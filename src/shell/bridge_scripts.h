#ifndef QELTO_SHELL_BRIDGE_SCRIPTS_H_
#define QELTO_SHELL_BRIDGE_SCRIPTS_H_

#include <string>

namespace qelto {

// The page's half of the bridge. Both hosts define, before any script of the
// page runs,
//
//   window.qelto = {
//     call(method, ...args) -> Promise   resolves with the JSON result (null
//                                        for none); rejects with the error's
//                                        message text, a plain string
//     on(eventName, handler)             handler(payload) for every event of
//                                        that name; returns an unsubscribe
//   }
//
// as a frozen, non-writable property. Events and answers are applied in the
// order the host produced them: an event emitted by a call reaches its
// handlers before that call's promise settles.

// Desktop window: injected as a user script at document start. Calls go out
// with window.webkit.messageHandlers.qelto.postMessage(JSON text of
// {method, args}) and come back as that promise's value {ok, value|error}.
std::string WindowBridgeScript();
// Function body the window runs for each event, with two arguments given as
// data: `name` (text) and `payload` (the payload's JSON text).
extern const char kWindowEventFunction[];
// Name of the script message handler.
inline constexpr char kWindowMessageHandler[] = "qelto";

// Page served over HTTP (PageServer): an inline script put in front of the
// page's own scripts. Calls are POST /bridge/call with the header
// X-Qelto-Call: 1; events come on the server-sent event stream
// /bridge/events; both carry the session cookie. Every event carries a
// sequence number and every answer the number of the last event before it,
// and an answer waits until the stream has delivered that event.
std::string BrowserBridgeScript();

}  // namespace qelto

#endif  // QELTO_SHELL_BRIDGE_SCRIPTS_H_
