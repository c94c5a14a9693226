#include "shell/app.h"

#include <ctime>

#include "util/format.h"
#include "util/log.h"

namespace qelto {
namespace {

using nlohmann::json;

const char kTitle[] = "QeLTO Desktop";

json RulesJson(const std::vector<ForwardRule>& rules) {
  json a = json::array();
  for (const ForwardRule& r : rules) a.push_back(ToJson(r));
  return a;
}

// An operation without a result answers null.
Result<json> NoResult(const Status& s) {
  if (!s.ok()) return s.error();
  return json(nullptr);
}

const std::string& TextArg(Args& args, size_t i) { return std::get<std::string>(args[i]); }
ForwardRule& RuleArg(Args& args, size_t i) { return std::get<ForwardRule>(args[i]); }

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
  if (c.RuleSets && !c.RuleSets->empty()) {
    json sets = json::object();
    for (const auto& [key, rules] : *c.RuleSets) sets[key] = RulesJson(rules);
    j["ruleSets"] = std::move(sets);
  }
  return j;
}

std::string StartStamp(std::time_t t) {
  struct tm local{};
  localtime_r(&t, &local);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return std::string(buf, n);
}

std::string StartBanner(const std::string& stamp) {
  return Format("QeLTO Desktop (%s, %s/%s, build %s)", Toolchain(), TargetOs(), TargetArch(),
                stamp);
}

App::App(Core* c, std::string stamp, Tray* t) : core(c), buildTime(std::move(stamp)), tray(t) {}

App::~App() = default;

std::unique_ptr<App> NewApp(const std::string& stamp, Tray* tray) {
  auto cfg = std::make_unique<ConfigManager>(ConfigManager::GetDefaultConfigPath());
  if (Status s = cfg->Load(); !s.ok()) {
    Logf("[App] 加载配置失败，将以临时配置运行: %v", s.error());
  }
  std::unique_ptr<SSHClient> ssh = NewSSHClient();
  auto core = std::make_unique<Core>(ssh.get(), cfg.get());
  std::unique_ptr<App> app(new App(core.get(), stamp, tray));
  app->ownedConfig = std::move(cfg);
  app->ownedSSH = std::move(ssh);
  app->ownedCore = std::move(core);
  return app;
}

void App::startup(ShellContext* shellCtx) {
  ctx.store(shellCtx);
  const std::string title = std::string(kTitle) + " (" + buildTime + ")";
  if (shellCtx != nullptr) shellCtx->SetTitle(title);
  Logf("窗口标题已设置: %s", title);
  core->OnChange([this](const ChangeEvent& event) {
    if (ShellContext* c = ctx.load()) c->Emit(event.Type, PayloadJson(event));
  });
  if (tray != nullptr) tray->setupTray(shellCtx, [this] { quit(); });
}

void App::quit() { quitWith(ctx.load()); }

void App::quitWith(ShellContext* shellCtx) {
  quitting.store(true);
  core->Close();
  if (shellCtx != nullptr) shellCtx->Quit();
}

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

OperationTable App::Operations() {
  using K = ParamKind;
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
    Result<bool> running = ToggleForward(RuleArg(a, 0));
    if (!running.ok()) return running.error();
    return json(*running);
  });
  return t;
}

}  // namespace qelto
