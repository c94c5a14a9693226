#ifndef QELTO_SHELL_APP_H_
#define QELTO_SHELL_APP_H_

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_manager.h"
#include "core/core.h"
#include "relay/ssh_client.h"
#include "shell/autostart.h"
#include "shell/bridge.h"
#include "shell/shell_context.h"
#include "shell/tray.h"
#include "util/result.h"

namespace qelto {

// The object bound for the page: its operations are thin passes to the
// core (two read and set "Start at login"), and its three hooks are what the
// shell calls when the window has
// started, when it is asked to quit and when it shuts down.
//
// Thread-safe: operations run on the bridge's call threads, the quit
// callback on the tray's click-loop thread, the hooks on the shell's threads.
// `ctx` and `quitting` are the only state shared between them; both are
// atomic and only ever set.
class App {
 public:
  // An App over an existing core. *core (and *tray and *autostart, when
  // given) must outlive the App; without a tray the window is never kept
  // alive by one, without an autostart entry "Start at login" stays off.
  App(Core* core, std::string buildTime, Tray* tray, const Autostart* autostart = nullptr);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- Hooks (not reachable from the page) ---
  // Stores the shell context, sets the title "QeLTO Desktop (<stamp>)",
  // passes every change event of the core on to the page under its type, and
  // sets up the tray with the quit callback.
  void startup(ShellContext* shellCtx);
  // True keeps the application running: the window is hidden while a tray
  // host shows the icon, else minimised (a hidden window nobody can reach is
  // lost). False without a tray, or once quitting.
  bool beforeClose(ShellContext* shellCtx);
  // Removes the tray icon and closes the core.
  void shutdown(ShellContext* shellCtx);

  // --- Bound operations ---
  // Fails with "keySeed 不能为空" for an empty text, without calling the core.
  Status Connect(const std::string& keySeed);
  Status Disconnect();
  StatusResponse GetStatus();
  Result<std::vector<Device>> ListDevices();
  qelto::Config GetConfig();
  RuleList GetRules();
  Status AddRule(ForwardRule rule);
  Status UpdateRule(ForwardRule rule);
  Status RemoveRule(const std::string& id);
  Status StartForward(ForwardRule rule);
  Status StopForward(const std::string& id);
  Result<bool> ToggleForward(ForwardRule rule);
  // "Start at login": whether the autostart entry is there; setting it writes
  // or removes the entry. Fails with the file system's message, and always
  // without an autostart entry to manage.
  bool GetStartAtLogin();
  Status SetStartAtLogin(bool on);
  // The running rules' counters by rule id.
  std::map<std::string, ForwardStats> GetForwardStats();
  // Whether a rule could listen on the local port (decimal text) now.
  Status CheckLocalPort(const std::string& port);
  // Opens "http://127.0.0.1:PORT/" (nothing else) with the desktop's default
  // handler; any other address fails with "只能打开本机转发地址: %s".
  Status OpenExternal(const std::string& uri);

  // The operation table over the bound operations, by their names, for the
  // shell to carry calls through. *this must outlive the table.
  OperationTable Operations();

  // The callback the tray's Quit entry runs: marks the quit, closes the core
  // and asks the shell to quit.
  void quit();
  // The same with the given shell (a termination signal may come before the
  // start-up hook has stored one).
  void quitWith(ShellContext* shellCtx);

  bool isQuitting() const { return quitting.load(); }

  // Constant after construction / set once.
  std::atomic<ShellContext*> ctx{nullptr};
  Core* const core;
  const std::string buildTime;
  std::atomic<bool> quitting{false};

 private:
  friend std::unique_ptr<App> NewApp(const std::string& stamp, Tray* tray);

  Tray* const tray;
  const Autostart* const autostart;
  // What NewApp made; destroyed after the App's own use of them.
  std::unique_ptr<ConfigManager> ownedConfig;
  std::unique_ptr<SSHClient> ownedSSH;
  std::unique_ptr<Core> ownedCore;
  std::unique_ptr<Autostart> ownedAutostart;
};

// Makes the configuration manager (and loads the file; a failed load is
// logged as "[App] 加载配置失败，将以临时配置运行: %v" and the program goes
// on), the relay client, the core and the autostart entry of the running
// program in the user's autostart folder, and returns the App over them. *tray
// (may be null) must outlive the App.
std::unique_ptr<App> NewApp(const std::string& stamp, Tray* tray);

// The JSON forms the bridge answers with.
nlohmann::json ConfigJson(const qelto::Config& config);
// {"openConnections", "totalConnections", "bytesSent", "bytesReceived",
//  "lastFailure" ("" when none), "lastFailureAt" (ms since 1970, 0 when none)}.
nlohmann::json ToJson(const ForwardStats& stats);

// The start stamp of the local time `t`: "YYYYMMDD-HHMMSS".
std::string StartStamp(std::time_t t);
// "QeLTO Desktop (<toolchain> <version>, <os>/<arch>, build <stamp>)".
std::string StartBanner(const std::string& stamp);

}  // namespace qelto

#endif  // QELTO_SHELL_APP_H_
