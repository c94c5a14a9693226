#ifndef QELTO_SHELL_PAGE_SERVER_H_
#define QELTO_SHELL_PAGE_SERVER_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/http_server.h"
#include "util/mutex.h"
#include "util/result.h"

namespace qelto {

// Serves the page on 127.0.0.1 to a browser and carries the operation table
// and the events over HTTP. Used by the development browser host and by the
// Windows program, which shows the page in a browser's app window.
//
//   GET  /?token=T           T is a one-time token from NewPageUrl: accepted
//                            once, answered with 303 to "/" and a session
//                            cookie (HttpOnly, SameSite=Strict, named after
//                            the port); a token used before, or never issued,
//                            is refused
//   GET  /                   the page, with the bridge script put in front of
//   GET  /assets/...         its own scripts, and its files (session cookie)
//   GET  /bridge/events      server-sent events (session cookie): first
//                            "hello" {"seq":N}, then one "change"
//                            {"seq","name","payload"} per event
//   POST /bridge/call        session cookie and the header X-Qelto-Call: 1,
//                            body {"method","args"}; answers 200
//                            {"ok":true,"value":...,"after":N} or
//                            {"ok":false,"error":"text","after":N}, where N is
//                            the number of the last event emitted before the
//                            answer (the page holds the answer until the
//                            stream has delivered that event)
//
// Every request must name 127.0.0.1 or localhost at this port in its Host
// header (DNS rebinding), and a browser's fetch metadata, where present, must
// say it comes from this origin or from the user (Sec-Fetch-Site same-origin
// or none) and a call's Origin must be this server's: other pages on the
// machine, other ports of 127.0.0.1 included, are refused with 403. A call
// from another origin cannot add X-Qelto-Call without a CORS preflight,
// which is never granted. The token leaves the address bar with the
// redirect and is worth nothing afterwards, so a command line or a history
// entry that shows it gives nothing away; the cookie is out of the page's
// scripts' reach.
//
// Thread-safe: requests are served on their own threads; Emit and NewPageUrl
// may be called from any thread.
class PageServer {
 public:
  // *operations and *assets must outlive the server.
  PageServer(const OperationTable* operations, const AssetTable* assets);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Listens on 127.0.0.1:port (0: a free port).
  Status Start(uint16_t port);
  uint16_t port() const;

  // "http://127.0.0.1:<port>/?token=<64 hex digits>" with a fresh one-time
  // token. Only the newest kMaxPendingTokens unused tokens stay valid.
  Result<std::string> NewPageUrl() EXCLUDES(mu);
  static constexpr size_t kMaxPendingTokens = 8;
  // Sessions kept at once; the oldest goes first.
  static constexpr size_t kMaxSessions = 16;

  // The session cookie's name: "qelto_session_<port>" (cookies do not tell
  // ports apart, so two servers on one machine must not share a name).
  std::string cookieName() const;

  // Sends the event `name` with `payload` to every open event stream.
  void Emit(const std::string& name, const nlohmann::json& payload) EXCLUDES(mu);

  // 64 hex digits from the system's secure random source.
  static Result<std::string> RandomToken();

 private:
  struct Stream {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool closed = false;
  };

  void handle(const HttpRequest& req, HttpResponder& out);
  void exchangeToken(const HttpRequest& req, HttpResponder& out) EXCLUDES(mu);
  void serveEvents(HttpResponder& out) EXCLUDES(mu);
  void serveCall(const HttpRequest& req, HttpResponder& out) EXCLUDES(mu);
  void servePage(const std::string& path, HttpResponder& out);
  bool hostAllowed(const HttpRequest& req) const;
  bool originAllowed(const HttpRequest& req) const;
  bool hasSession(const HttpRequest& req) EXCLUDES(mu);
  uint64_t lastSeq() EXCLUDES(mu);

  // Constant after construction
  const OperationTable* const operations_;
  const AssetTable* const assets_;

  std::unique_ptr<HttpServer> server_;

  Mutex mu;
  uint64_t seq GUARDED_BY(mu) = 0;
  std::vector<std::shared_ptr<Stream>> streams GUARDED_BY(mu);
  std::deque<std::string> pendingTokens GUARDED_BY(mu);
  std::deque<std::string> sessions GUARDED_BY(mu);
};

}  // namespace qelto

#endif  // QELTO_SHELL_PAGE_SERVER_H_
