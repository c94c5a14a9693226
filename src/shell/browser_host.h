#ifndef QELTO_SHELL_BROWSER_HOST_H_
#define QELTO_SHELL_BROWSER_HOST_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/http_server.h"
#include "shell/shell_context.h"
#include "util/mutex.h"
#include "util/result.h"

namespace qelto {

// Serves the page on 127.0.0.1 for a browser (development and end-to-end
// tests) and carries the same operation table as the window over HTTP:
//
//   GET  /?token=T           the page, with the bridge script put in front of
//                            its own scripts; sets the cookie qelto_token=T
//                            (HttpOnly, SameSite=Strict)
//   GET  /assets/...         the page's files (cookie or ?token=T)
//   GET  /bridge/events?token=T
//                            server-sent events: first "hello" {"seq":N}, then
//                            one "change" {"seq","name","payload"} per event
//   POST /bridge/call        header X-Qelto-Token: T, body {"method","args"};
//                            answers 200 {"ok":true,"value":...,"after":N} or
//                            {"ok":false,"error":"text","after":N}, where N is
//                            the number of the last event emitted before the
//                            answer (the page holds the answer until the
//                            stream has delivered that event)
//
// Every request must carry the token of this start (a random 256-bit value)
// and a Host header naming 127.0.0.1 or localhost at this port; anything
// else is refused with 403, so no other local page or program can call in.
// A call from another origin cannot set X-Qelto-Token without a CORS
// preflight, which is never granted.
//
// Thread-safe: requests are served on their own threads, Emit may be called
// from any thread.
class BrowserHost : public ShellContext {
 public:
  // *operations and *assets must outlive the host.
  BrowserHost(const OperationTable* operations, const AssetTable* assets, std::string token);
  ~BrowserHost() override;

  // Listens on 127.0.0.1:port (0: a free port).
  Status Start(uint16_t port);
  uint16_t port() const;
  // "http://127.0.0.1:<port>/?token=<token>".
  std::string Url() const;
  const std::string& token() const { return token_; }

  // What Quit does (the program ends; tests leave it empty).
  void SetQuitHandler(std::function<void()> onQuit) { onQuit_ = std::move(onQuit); }

  // ShellContext: there is no window; the title goes to the log, Show and
  // Hide do nothing, events go to every open event stream.
  void SetTitle(const std::string& title) override;
  void Show() override {}
  void Hide() override {}
  void Minimize() override {}
  void Quit() override;
  void Emit(const std::string& name, const nlohmann::json& payload) override;

  // A fresh token: 64 hex digits from the kernel's random source.
  static Result<std::string> NewToken();

 private:
  struct Stream {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool closed = false;
  };

  void handle(const HttpRequest& req, HttpResponder& out);
  void serveEvents(HttpResponder& out) EXCLUDES(mu);
  void serveCall(const HttpRequest& req, HttpResponder& out) EXCLUDES(mu);
  void servePage(const std::string& path, bool setCookie, HttpResponder& out);
  bool tokenMatches(const std::string& given) const;
  bool hostAllowed(const HttpRequest& req) const;
  uint64_t lastSeq() EXCLUDES(mu);

  // Constant after construction
  const OperationTable* const operations_;
  const AssetTable* const assets_;
  const std::string token_;
  std::function<void()> onQuit_;

  std::unique_ptr<HttpServer> server_;

  Mutex mu;
  uint64_t seq GUARDED_BY(mu) = 0;
  std::vector<std::shared_ptr<Stream>> streams GUARDED_BY(mu);
};

}  // namespace qelto

#endif  // QELTO_SHELL_BROWSER_HOST_H_
