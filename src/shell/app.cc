/*
 * Builds the desktop shell's App, which passes page requests to a Core and turns the results into
 * JSON. NewApp creates the config manager, SSH client, Core and Autostart, hands raw pointers to
 * the constructor, then moves ownership of all four into the same App. startup stores the shell
 * context, sets the window title and subscribes to Core change events, relaying each one to the
 * page and status changes to the tray. Operations builds the table of named handlers the page
 * calls; each reads its arguments by position.
 */
#include "shell/app.h"

#include <ctime>

#include "relay/net_util.h"
#include "util/format.h"
#include "util/log.h"
#include "util/log_platform.h"

namespace qelto {
namespace {

using nlohmann::json;

const char kTitle[] = "QeLTO Desktop";

// An empty rule list gives an empty JSON array, not null.
json RulesJson(const std::vector<ForwardRule>& rules) {
  json a = json::array();
  for (const ForwardRule& r : rules) a.push_back(ToJson(r));
  return a;
}

// An operation without a result answers null.
Result<json> NoResult(const Status& s) {
  // Errors pass through unchanged; only success becomes JSON null.
  if (!s.ok()) return s.error();
  return json(nullptr);
}

// std::get throws std::bad_variant_access if the slot holds another type, so each handler's index
// and accessor must match the ParamKinds listed in its Add call.
const std::string& TextArg(Args& args, size_t i) { return std::get<std::string>(args[i]); }
ForwardRule& RuleArg(Args& args, size_t i) { return std::get<ForwardRule>(args[i]); }
bool BoolArg(Args& args, size_t i) { return std::get<bool>(args[i]); }

// Adjacent string literals are joined at compile time, so the result is a static string with no
// allocation.
const char* Toolchain() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "c++";
#endif
}

const char* TargetOs() {
#if defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

// A 32-bit RISC-V build falls through to "unknown".
const char* TargetArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace

json ConfigJson(const qelto::Config& c) {
  json j = json::object();
  j["keySeed"] = c.KeySeed;
  j["serverAddr"] = c.ServerAddr;
  j["username"] = c.Username;
  j["rules"] = ToJson(c.Rules);
  // The ruleSets key is left out when the pointer is null or the map is empty, so readers must
  // treat its absence as no rule sets.
  if (c.RuleSets && !c.RuleSets->empty()) {
    json sets = json::object();
    for (const auto& [key, rules] : *c.RuleSets) sets[key] = RulesJson(rules);
    j["ruleSets"] = std::move(sets);
  }
  return j;
}

std::string StartStamp(std::time_t t) {
  struct tm local{};
  log_internal::LocalTime(t, &local);
  char buf[32];
  // The pattern gives 15 characters, which fits in 32; if strftime fails it returns 0 and the
  // stamp is empty.
  const size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return std::string(buf, n);
}

std::string StartBanner(const std::string& stamp) {
  return Format("QeLTO Desktop (%s, %s/%s, build %s)", Toolchain(), TargetOs(), TargetArch(),
                stamp);
}

App::App(Core* c, std::string stamp, Tray* t, const Autostart* a)
    : core(c), buildTime(std::move(stamp)), tray(t), autostart(a) {}

App::~App() = default;

std::unique_ptr<App> NewApp(const std::string& stamp, Tray* tray) {
  auto cfg = std::make_unique<ConfigManager>(ConfigManager::GetDefaultConfigPath());
  // A failed load is only logged, and the app carries on with whatever config the manager holds.
  if (Status s = cfg->Load(); !s.ok()) {
    Logf("[App] 加载配置失败，将以临时配置运行: %v", s.error());
  }
  std::unique_ptr<SSHClient> ssh = NewSSHClient();
  auto core = std::make_unique<Core>(ssh.get(), cfg.get());
  auto autostart = std::make_unique<Autostart>(Autostart::DefaultDir(), Autostart::ProgramPath());
  // Core holds raw pointers to ssh and cfg, so both are moved into the App next to it and live as
  // long as the App does.
  std::unique_ptr<App> app(new App(core.get(), stamp, tray, autostart.get()));
  app->ownedConfig = std::move(cfg);
  app->ownedSSH = std::move(ssh);
  app->ownedCore = std::move(core);
  app->ownedAutostart = std::move(autostart);
  return app;
}

void App::startup(ShellContext* shellCtx) {
  ctx.store(shellCtx);
  const std::string title = std::string(kTitle) + " (" + buildTime + ")";
  if (shellCtx != nullptr) shellCtx->SetTitle(title);
  Logf("窗口标题已设置: %s", title);
  // ctx is read again on each event, so events arriving before startup or after the context
  // changes go to the current context, if there is one.
  core->OnChange([this](const ChangeEvent& event) {
    if (ShellContext* c = ctx.load()) c->Emit(event.Type, PayloadJson(event));
    if (tray != nullptr && event.Type == kStatusChanged) {
      // For kStatusChanged the payload must hold a StatusResponse, or std::get throws.
      const auto& status = std::get<StatusResponse>(event.Payload);
      // Connected takes priority over Reconnect; if neither is set, the tray shows disconnected.
      tray->setConnection(status.Connected ? Tray::Connection::kConnected
                          : status.Reconnect ? Tray::Connection::kReconnecting
                                             : Tray::Connection::kDisconnected);
    }
  });
  if (tray != nullptr) tray->setupTray(shellCtx, [this] { quit(); });
}

void App::quit() { quitWith(ctx.load()); }

void App::quitWith(ShellContext* shellCtx) {
  // The flag is set before Core closes, so a close request from the shell during quitting is no
  // longer intercepted.
  quitting.store(true);
  core->Close();
  if (shellCtx != nullptr) shellCtx->Quit();
}

// Returns true to keep the window open. It does so only when the tray is running and not quitting:
// the window is hidden if the icon shows, otherwise minimized, and left as is when no context is
// given.
bool App::beforeClose(ShellContext* shellCtx) {
  if (quitting.load()) return false;
  if (tray == nullptr || !tray->started()) return false;
  if (shellCtx == nullptr) return true;
  if (tray->iconShown()) {
    shellCtx->Hide();
  } else {
    shellCtx->Minimize();
  }
  return true;
}

void App::shutdown(ShellContext*) {
  if (tray != nullptr) tray->teardownTray();
  core->Close();
}

Status App::Connect(const std::string& keySeed) {
  // An empty seed is rejected before the Core is asked.
  if (keySeed.empty()) return Error("keySeed 不能为空");
  return core->Connect(keySeed);
}

Status App::Disconnect() { return core->Disconnect(); }
StatusResponse App::GetStatus() { return core->Status(); }
Result<std::vector<Device>> App::ListDevices() { return core->ListDevices(); }
qelto::Config App::GetConfig() { return core->GetConfig(); }
RuleList App::GetRules() { return core->GetRules(); }
Status App::AddRule(ForwardRule rule) { return core->AddRule(std::move(rule)); }
Status App::UpdateRule(ForwardRule rule) { return core->UpdateRule(std::move(rule)); }
Status App::RemoveRule(const std::string& id) { return core->RemoveRule(id); }
Status App::StartForward(ForwardRule rule) { return core->StartForward(std::move(rule)); }
Status App::StopForward(const std::string& id) { return core->StopForward(id); }
Result<bool> App::ToggleForward(ForwardRule rule) { return core->ToggleForward(std::move(rule)); }
std::map<std::string, ForwardStats> App::GetForwardStats() { return core->ForwardStatsById(); }

Status App::CheckLocalPort(const std::string& text) {
  Result<uint16_t> port = ParsePort(text);
  // Port 0 is rejected along with unparsable text; for example "8080" goes on to the Core as 8080.
  if (!port.ok() || *port == 0) return Error(Format("无效的端口: %s", text));
  return core->CheckLocalPort(*port);
}

Status App::OpenExternal(const std::string& uri) {
  // The page may open its forwards' local addresses and nothing else: no other
  // scheme, host or path reaches the desktop's handler.
  const std::string prefix = "http://127.0.0.1:";
  bool ok = uri.size() > prefix.size() + 1 && uri.compare(0, prefix.size(), prefix) == 0 && uri.back() == '/';
  if (ok) {
    const std::string digits = uri.substr(prefix.size(), uri.size() - prefix.size() - 1);
    // At most five digits with no leading zero, so "08080" and "123456" fail before ParsePort is
    // reached.
    ok = !digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos &&
         digits[0] != '0';
    if (ok) {
      Result<uint16_t> port = ParsePort(digits);
      // ParsePort must succeed and give a nonzero port before the URI is accepted.
      ok = port.ok() && *port != 0;
    }
  }
  if (!ok) return Error(Format("只能打开本机转发地址: %s", uri));
  ShellContext* c = ctx.load();
  // Fails when startup has not stored a context yet or when the shell cannot open the URI.
  if (c == nullptr || !c->OpenUri(uri)) return Error("此窗口无法打开浏览器");
  return OkStatus();
}

// Reports false when autostart is not supported, rather than an error.
bool App::GetStartAtLogin() { return autostart != nullptr && autostart->Enabled(); }

Status App::SetStartAtLogin(bool on) {
  if (autostart == nullptr) return Error("不支持登录时启动");
  // Failures are logged and then returned to the page unchanged.
  if (Status s = autostart->SetEnabled(on); !s.ok()) {
    Logf("[App] 设置登录时启动失败: %v", s.error());
    return s;
  }
  // The entry path is logged only when enabling.
  if (on) {
    Logf("[App] 已开启登录时启动: %s", autostart->EntryPath());
  } else {
    Logf("[App] 已关闭登录时启动");
  }
  return OkStatus();
}

OperationTable App::Operations() {
  using K = ParamKind;
  // Each entry is a name, the kinds of its positional arguments and a handler that returns JSON or
  // an error.
  OperationTable t;
  t.Add("Connect", {K::kText}, [this](Args& a) { return NoResult(Connect(TextArg(a, 0))); });
  t.Add("Disconnect", {}, [this](Args&) { return NoResult(Disconnect()); });
  t.Add("GetStatus", {}, [this](Args&) -> Result<json> { return ToJson(GetStatus()); });
  t.Add("ListDevices", {}, [this](Args&) -> Result<json> {
    Result<std::vector<Device>> devices = ListDevices();
    if (!devices.ok()) return devices.error();
    return ToJson(*devices);
  });
  t.Add("GetConfig", {}, [this](Args&) -> Result<json> { return ConfigJson(GetConfig()); });
  t.Add("GetRules", {}, [this](Args&) -> Result<json> { return ToJson(GetRules()); });
  t.Add("AddRule", {K::kRule}, [this](Args& a) { return NoResult(AddRule(RuleArg(a, 0))); });
  t.Add("UpdateRule", {K::kRule}, [this](Args& a) { return NoResult(UpdateRule(RuleArg(a, 0))); });
  t.Add("RemoveRule", {K::kText}, [this](Args& a) { return NoResult(RemoveRule(TextArg(a, 0))); });
  t.Add("StartForward", {K::kRule},
        [this](Args& a) { return NoResult(StartForward(RuleArg(a, 0))); });
  t.Add("StopForward", {K::kText}, [this](Args& a) { return NoResult(StopForward(TextArg(a, 0))); });
  t.Add("ToggleForward", {K::kRule}, [this](Args& a) -> Result<json> {
    // On success the page receives a bare JSON boolean, the value ToggleForward returned.
    Result<bool> running = ToggleForward(RuleArg(a, 0));
    if (!running.ok()) return running.error();
    return json(*running);
  });
  t.Add("GetSettings", {}, [this](Args&) -> Result<json> { return ToJson(core->GetSettings()); });
  // The two booleans fill Settings' fields in argument order, so the page must send them in that
  // same order.
  t.Add("SetSettings", {K::kBool, K::kBool}, [this](Args& a) {
    return NoResult(core->SetSettings(Settings{BoolArg(a, 0), BoolArg(a, 1)}));
  });
  t.Add("GetStartAtLogin", {}, [this](Args&) -> Result<json> { return json(GetStartAtLogin()); });
  t.Add("SetStartAtLogin", {K::kBool},
        [this](Args& a) { return NoResult(SetStartAtLogin(BoolArg(a, 0))); });
  t.Add("GetForwardStats", {}, [this](Args&) -> Result<json> {
    json out = json::object();
    // The result is an object keyed by forward id; if there are no stats it is {}.
    for (const auto& [id, s] : GetForwardStats()) out[id] = ToJson(s);
    return out;
  });
  t.Add("CheckLocalPort", {K::kText}, [this](Args& a) { return NoResult(CheckLocalPort(TextArg(a, 0))); });
  t.Add("OpenExternal", {K::kText}, [this](Args& a) { return NoResult(OpenExternal(TextArg(a, 0))); });
  return t;
}

json ToJson(const ForwardStats& s) {
  // lastFailureAtMs is sent under the key "lastFailureAt", without the unit suffix.
  return json{{"openConnections", s.openConnections},   {"totalConnections", s.totalConnections},
              {"bytesSent", s.bytesSent},               {"bytesReceived", s.bytesReceived},
              {"lastFailure", s.lastFailure},           {"lastFailureAt", s.lastFailureAtMs}};
}

}  // namespace qelto
