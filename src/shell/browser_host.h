#ifndef QELTO_SHELL_BROWSER_HOST_H_
#define QELTO_SHELL_BROWSER_HOST_H_

#include <cstdint>
#include <functional>
#include <string>

#include "shell/page_server.h"
#include "shell/shell_context.h"
#include "util/result.h"

namespace qelto {

// The shell of qelto-browserhost: the page served to a browser on 127.0.0.1
// (development and end-to-end tests) by a PageServer, without a window.
// Thread-safe like the server.
class BrowserHost : public ShellContext {
 public:
  // *operations and *assets must outlive the host.
  BrowserHost(const OperationTable* operations, const AssetTable* assets)
      : server_(operations, assets) {}

  // Listens on 127.0.0.1:port (0: a free port).
  Status Start(uint16_t port) { return server_.Start(port); }
  uint16_t port() const { return server_.port(); }
  // The page's address with a fresh one-time token.
  Result<std::string> NewPageUrl() { return server_.NewPageUrl(); }

  // What Quit does (the program ends; tests leave it empty).
  void SetQuitHandler(std::function<void()> onQuit) { onQuit_ = std::move(onQuit); }

  // ShellContext: there is no window; the title goes to the log (the App
  // logs it), Show and Hide do nothing, events go to every open event stream.
  void SetTitle(const std::string&) override {}
  void Show() override {}
  void Hide() override {}
  void Minimize() override {}
  void Quit() override {
    if (onQuit_) onQuit_();
  }
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    server_.Emit(name, payload);
  }

 private:
  PageServer server_;
  std::function<void()> onQuit_;
};

}  // namespace qelto

#endif  // QELTO_SHELL_BROWSER_HOST_H_
