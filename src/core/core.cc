#include "core/core.h"

#include <algorithm>
#include <exception>
#include <set>

#include "brand/brand.h"
#include "util/log.h"

namespace qelto {

nlohmann::json ToJson(const StatusResponse& s) {
  nlohmann::json j = nlohmann::json::object();
  j["connected"] = s.Connected;
  if (!s.KeySeed.empty()) j["keySeed"] = s.KeySeed;
  j["serverAddr"] = s.ServerAddr;
  j["username"] = s.Username;
  nlohmann::json fwd = nlohmann::json::object();
  for (const auto& [id, running] : s.ForwardStatus) fwd[id] = running;
  j["forwardStatus"] = std::move(fwd);
  if (!s.EndReason.empty()) j["endReason"] = s.EndReason;
  if (s.Reconnect.has_value()) {
    j["reconnecting"] = {{"attempt", s.Reconnect->Attempt},
                         {"inMs", s.Reconnect->InMs},
                         {"rules", s.Reconnect->Rules}};
  }
  return j;
}

nlohmann::json ToJson(const Settings& settings) {
  return {{"autoReconnect", settings.AutoReconnect},
          {"startRulesAtLaunch", settings.StartRulesAtLaunch}};
}

nlohmann::json PayloadJson(const ChangeEvent& event) {
  return std::visit([](const auto& p) { return ToJson(p); }, event.Payload);
}

namespace {
const char kNoManager[] = "配置管理器未初始化";
}  // namespace

Core::Core(SSHClient* ssh_client, qelto::ConfigManager* manager, CoreOptions opts)
    : ssh(ssh_client), cfgMgr(manager), options(opts) {
  jitterState = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) |
                1u;
  ssh->OnSessionEnded([this](const SessionEnd& end) { onSessionEnded(end); });
  retryThread = std::thread([this] { retryLoop(); });
}

Core::~Core() {
  ssh->OnSessionEnded(nullptr);
  {
    std::lock_guard<std::mutex> lk(stateMu);
    quit = true;
  }
  stateCv.notify_all();
  retryThread.join();
}

bool Core::autoReconnectOn() {
  return cfgMgr != nullptr && cfgMgr->GetSettings().autoReconnect;
}

// 1 s, 2 s, 4 s ... up to the cap, each taken between 80 % and 100 % so that
// many agents cut off together do not come back in step.
void Core::scheduleLocked() {
  using std::chrono::milliseconds;
  int64_t wait = options.backoffBase.count();
  for (int i = 0; i < backoffStep && wait < options.backoffCap.count(); ++i) wait *= 2;
  wait = std::min<int64_t>(wait, options.backoffCap.count());
  jitterState ^= jitterState << 13;
  jitterState ^= jitterState >> 7;
  jitterState ^= jitterState << 17;
  wait -= static_cast<int64_t>(jitterState % 1000) * wait / 5000;
  ++backoffStep;
  ++attempt;
  reconnecting = true;
  nextAttempt = std::chrono::steady_clock::now() + milliseconds(wait);
  stateCv.notify_all();
}

void Core::cancelReconnectLocked() {
  reconnecting = false;
  attempt = 0;
  pending.clear();
  retrySeed.clear();
  ++generation;
  stateCv.notify_all();
}

void Core::onSessionEnded(const SessionEnd& end) {
  Logf("[Core] 连接已断开: %s", end.reason);
  const bool retry = autoReconnectOn();
  // The client wiped its copy of the seed with the session; the stored
  // configuration still has the one the session logged in with.
  SecretString seed;
  if (retry) seed.assign(cfgMgr->GetConfig().KeySeed);
  {
    std::lock_guard<std::mutex> lk(stateMu);
    endReason = end.reason;
    if (std::chrono::steady_clock::now() - connectedAt >= options.stableAfter) backoffStep = 0;
    if (retry && !closed && !seed.empty()) {
      retrySeed = std::move(seed);
      pending = end.rules;
      attempt = 0;
      scheduleLocked();
    }
  }
  emit(kStatusChanged, Status());
}

void Core::retryLoop() {
  std::unique_lock<std::mutex> lk(stateMu);
  while (!quit) {
    if (!reconnecting) {
      stateCv.wait(lk);
      continue;
    }
    if (std::chrono::steady_clock::now() < nextAttempt) {
      stateCv.wait_until(lk, nextAttempt);
      continue;
    }
    const uint64_t gen = generation;
    const SecretString seed = retrySeed;
    const int n = attempt;
    lk.unlock();
    Logf("[Core] 自动重连: 第 %d 次", n);
    qelto::Status s = Connect(seed.str());
    const bool refused = !s.ok() && ssh->LastConnectRefused();
    lk.lock();
    if (gen != generation) {
      // The user disconnected (or the program closed) meanwhile.
      if (s.ok()) {
        lk.unlock();
        (void)ssh->Disconnect();
        emit(kStatusChanged, Status());
        lk.lock();
      }
      continue;
    }
    if (s.ok() || !reconnecting) continue;  // Connect cleared the state
    if (refused) {
      Logf("[Core] 自动重连停止: %v", s.error());
      endReason = s.error().message();
      reconnecting = false;
      attempt = 0;
      pending.clear();
      retrySeed.clear();
    } else {
      Logf("[Core] 自动重连失败: %v", s.error());
      scheduleLocked();
    }
    lk.unlock();
    emit(kStatusChanged, Status());
    lk.lock();
  }
}

void Core::restoreRules(const std::vector<ForwardRule>& rules) {
  for (const ForwardRule& rule : rules) {
    if (qelto::Status s = ssh->StartForward(rule); !s.ok()) {
      Logf("[Core] 恢复转发失败: %s: %v", rule.ID, s.error());
    } else {
      Logf("[Core] 已恢复转发: %s", rule.ID);
    }
  }
}

Settings Core::GetSettings() {
  if (cfgMgr == nullptr) return Settings{};
  const ConfigManager::Settings s = cfgMgr->GetSettings();
  return Settings{s.autoReconnect, s.startRulesAtLaunch};
}

qelto::Status Core::SetSettings(const Settings& settings) {
  if (cfgMgr == nullptr) return Error(kNoManager);
  qelto::Status s = cfgMgr->SetSettings({settings.AutoReconnect, settings.StartRulesAtLaunch});
  if (!settings.AutoReconnect) {
    bool stopped = false;
    {
      std::lock_guard<std::mutex> lk(stateMu);
      if (reconnecting) {
        cancelReconnectLocked();
        stopped = true;
      }
    }
    if (stopped) emit(kStatusChanged, Status());
  }
  return s;
}

void Core::OnChange(ChangeHandler handler) {
  if (!handler) return;
  WriterLock lock(&subMu);
  subs.push_back(std::move(handler));
}

void Core::emit(const ChangeEventType& type,
                std::variant<StatusResponse, RuleList, std::vector<Device>> payload) {
  std::vector<ChangeHandler> copy;
  {
    ReaderLock lock(&subMu);
    copy = subs;
  }
  const ChangeEvent event{type, std::move(payload)};
  for (const auto& handler : copy) {
    // A subscriber's failure stays with that subscriber: log it, go on.
    try {
      handler(event);
    } catch (const std::exception& e) {
      Logf("[Core] 事件订阅者 panic: %v", e.what());
    } catch (...) {
      Logf("[Core] 事件订阅者 panic: %v", "unknown exception");
    }
  }
}

qelto::Status Core::Connect(const std::string& keySeed) {
  const std::string& endpoint = brand::RelayEndpoint();
  if (qelto::Status s = ssh->Connect(keySeed, endpoint, brand::kLoginUser); !s.ok()) {
    // The saved key's login failing for a passing reason (the relay down at
    // start) is retried when the setting asks for it.
    if (!ssh->LastConnectRefused() && autoReconnectOn() && cfgMgr->GetConfig().KeySeed == keySeed) {
      bool started = false;
      {
        std::lock_guard<std::mutex> lk(stateMu);
        if (!reconnecting && !closed) {
          retrySeed.assign(keySeed);
          endReason = s.error().message();
          attempt = 0;
          scheduleLocked();
          started = true;
        }
      }
      if (started) emit(kStatusChanged, Status());
    }
    return s;
  }

  // The rules owed by an interrupted session, and at the program's first
  // login the rules remembered from its last run.
  std::vector<ForwardRule> restore;
  std::vector<std::string> remembered;
  const bool startAtLaunch = cfgMgr != nullptr && cfgMgr->GetSettings().startRulesAtLaunch;
  const std::vector<std::string> resume = startAtLaunch ? cfgMgr->GetConfig().ResumeRules
                                                        : std::vector<std::string>{};
  {
    std::lock_guard<std::mutex> lk(stateMu);
    restore = std::move(pending);
    pending.clear();
    reconnecting = false;
    attempt = 0;
    endReason.clear();
    retrySeed.clear();
    connectedAt = std::chrono::steady_clock::now();
    if (!launched) {
      launched = true;
      remembered = resume;
    }
  }

  int64_t userID = 0;
  std::string accountName = brand::kLoginUser;
  if (auto info = ssh->GetUserInfo(); !info.ok()) {
    Logf("[Core] 获取用户信息失败: %v", info.error());
  } else {
    userID = info->UserID;
    accountName = info->Username;
    Logf("[Core] 获取用户信息成功: userId=%d, username=%s", userID, accountName);
  }

  if (cfgMgr != nullptr) {
    // The login's fields are stored in one step under the manager's lock, so
    // a rule change made meanwhile by another call is kept. The legacy rule
    // list stays as stored: a copy of this account's set written there would
    // be taken for another account's rules after a restart.
    if (qelto::Status s = cfgMgr->UpdateLogin(keySeed, endpoint, accountName); !s.ok()) {
      Logf("[Core] Connect: 保存配置失败: %v", s.error());
    }
    if (userID > 0) {
      if (qelto::Status s = cfgMgr->MigrateUserID(userID); !s.ok()) {
        Logf("[Core] Connect: 迁移规则失败: %v", s.error());
      }
    }
  }
  // Remembered ids are looked up in the account's rules, known only now.
  std::vector<ForwardRule> start;
  std::set<std::string> seen;
  for (const ForwardRule& r : restore) {
    if (seen.insert(r.ID).second) start.push_back(r);
  }
  if (!remembered.empty() && cfgMgr != nullptr) {
    for (const ForwardRule& r : cfgMgr->GetRules()) {
      if (std::find(remembered.begin(), remembered.end(), r.ID) != remembered.end() &&
          seen.insert(r.ID).second) {
        start.push_back(r);
      }
    }
  }
  restoreRules(start);
  if (cfgMgr != nullptr) emit(kForwardChanged, RuleList{cfgMgr->GetRules()});
  emit(kStatusChanged, Status());
  return OkStatus();
}

qelto::Status Core::Disconnect() {
  {
    std::lock_guard<std::mutex> lk(stateMu);
    cancelReconnectLocked();
    endReason.clear();
  }
  qelto::Status result = ssh->Disconnect();
  emit(kStatusChanged, Status());
  return result;
}

void Core::Close() {
  bool first;
  std::vector<ForwardRule> owed;
  {
    std::lock_guard<std::mutex> lk(stateMu);
    first = !closed;
    closed = true;
    owed = pending;
    cancelReconnectLocked();
  }
  // Remember what runs (or waits for the relay) for the next start.
  if (first && cfgMgr != nullptr && cfgMgr->GetSettings().startRulesAtLaunch) {
    std::set<std::string> ids;
    for (const auto& [id, running] : ssh->GetForwardStatus()) ids.insert(id);
    for (const ForwardRule& r : owed) ids.insert(r.ID);
    std::vector<std::string> ordered;
    for (const ForwardRule& r : cfgMgr->GetRules()) {
      if (ids.count(r.ID) != 0) ordered.push_back(r.ID);
    }
    if (qelto::Status s = cfgMgr->SetResumeRules(std::move(ordered)); !s.ok()) {
      Logf("[Core] Close: 保存运行中的规则失败: %v", s.error());
    }
  }
  if (qelto::Status s = ssh->Disconnect(); !s.ok()) {
    Logf("[Core] Close: SSH 断开失败: %v", s.error());
  }
}

StatusResponse Core::Status() {
  StatusResponse out;
  SSHClient::ConnectionInfo info = ssh->GetConnectionInfo();
  out.ServerAddr = std::move(info.serverAddr);
  out.Username = std::move(info.username);
  out.Connected = ssh->IsConnected();
  // Read after IsConnected: a session found broken has already emptied it.
  out.ForwardStatus = ssh->GetForwardStatus();
  std::lock_guard<std::mutex> lk(stateMu);
  out.EndReason = endReason;
  if (reconnecting) {
    ReconnectState r;
    r.Attempt = attempt;
    r.InMs = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      nextAttempt - std::chrono::steady_clock::now())
                                      .count());
    for (const ForwardRule& rule : pending) r.Rules.push_back(rule.ID);
    out.Reconnect = std::move(r);
  }
  return out;
}

Result<std::vector<Device>> Core::ListDevices() {
  auto devices = ssh->GetDeviceList();
  if (!devices.ok()) return devices.error();
  emit(kDevicesChanged, *devices);
  return devices;
}

qelto::Config Core::GetConfig() {
  if (cfgMgr == nullptr) return qelto::Config{};
  return cfgMgr->GetConfig();
}

RuleList Core::GetRules() {
  if (cfgMgr == nullptr) return std::nullopt;
  return cfgMgr->GetRules();
}


qelto::Status Core::SetRules(std::vector<ForwardRule> rules) {
  if (cfgMgr == nullptr) return Error(kNoManager);
  if (qelto::Status s = cfgMgr->SetRules(std::move(rules)); !s.ok()) return s;
  emit(kForwardChanged, GetRules());
  return OkStatus();
}

qelto::Status Core::AddRule(ForwardRule rule) {
  if (cfgMgr == nullptr) return Error(kNoManager);
  if (qelto::Status s = cfgMgr->AddRule(std::move(rule)); !s.ok()) return s;
  emit(kForwardChanged, GetRules());
  return OkStatus();
}

qelto::Status Core::UpdateRule(ForwardRule rule) {
  if (cfgMgr == nullptr) return Error(kNoManager);
  if (qelto::Status s = cfgMgr->UpdateRule(std::move(rule)); !s.ok()) return s;
  emit(kForwardChanged, GetRules());
  return OkStatus();
}

qelto::Status Core::RemoveRule(const std::string& id) {
  // A rule that does not run is simply not stopped; that failure is not ours.
  (void)ssh->StopForward(id);
  if (cfgMgr != nullptr) {
    if (qelto::Status s = cfgMgr->RemoveRule(id); !s.ok()) return s;
  }
  emit(kForwardChanged, GetRules());
  return OkStatus();
}

qelto::Status Core::StartForward(ForwardRule rule) {
  if (qelto::Status s = ssh->StartForward(std::move(rule)); !s.ok()) return s;
  emit(kForwardChanged, GetRules());
  return OkStatus();
}

qelto::Status Core::StopForward(const std::string& id) {
  if (qelto::Status s = ssh->StopForward(id); !s.ok()) return s;
  emit(kForwardChanged, GetRules());
  return OkStatus();
}

Result<bool> Core::ToggleForward(ForwardRule rule) {
  const auto running = ssh->GetForwardStatus();
  if (running.count(rule.ID) != 0) {
    if (qelto::Status s = StopForward(rule.ID); !s.ok()) return s.error();
    return false;
  }
  if (qelto::Status s = StartForward(std::move(rule)); !s.ok()) return s.error();
  return true;
}

std::map<std::string, ForwardStats> Core::ForwardStatsById() { return ssh->GetForwardStats(); }

qelto::Status Core::CheckLocalPort(uint16_t port) { return ssh->CheckLocalPort(port); }

}  // namespace qelto
