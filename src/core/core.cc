/*
 * Stands between callers and an SSH client and a configuration manager: connection, device and
 * forwarding calls go to the SSH client, rule storage goes to the manager, and each successful
 * change is announced to handlers registered with OnChange. Events carry a snapshot, namely the
 * status, the rule list or the devices, and emit delivers them synchronously on the calling
 * thread. The manager may be null; rule-changing calls then fail with kNoManager, except
 * RemoveRule, and rule reads return empty values.
 */
#include "core/core.h"

#include <exception>

#include "brand/brand.h"
#include "util/log.h"

namespace qelto {

// keySeed is written only when non-empty; forwardStatus is always an object, empty when nothing
// runs.
nlohmann::json ToJson(const StatusResponse& s) {
  nlohmann::json j = nlohmann::json::object();
  j["connected"] = s.Connected;
  if (!s.KeySeed.empty()) j["keySeed"] = s.KeySeed;
  j["serverAddr"] = s.ServerAddr;
  j["username"] = s.Username;
  nlohmann::json fwd = nlohmann::json::object();
  for (const auto& [id, running] : s.ForwardStatus) fwd[id] = running;
  j["forwardStatus"] = std::move(fwd);
  return j;
}

// Dispatches on the payload's held type to the matching ToJson overload.
nlohmann::json PayloadJson(const ChangeEvent& event) {
  return std::visit([](const auto& p) { return ToJson(p); }, event.Payload);
}

Core::Core(SSHClient* ssh_client, qelto::ConfigManager* manager)
    : ssh(ssh_client), cfgMgr(manager) {}

// Empty handlers are dropped, so emit never calls an empty function.
void Core::OnChange(ChangeHandler handler) {
  if (!handler) return;
  WriterLock lock(&subMu);
  subs.push_back(std::move(handler));
}

// Handlers are copied under the reader lock and called after it is released, so a handler may call
// OnChange without deadlock; one added during delivery first sees the next event.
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
  // A failed login returns at once, with no configuration write and no event.
  if (qelto::Status s = ssh->Connect(keySeed, endpoint, brand::kLoginUser); !s.ok()) return s;

  int64_t userID = 0;
  std::string accountName = brand::kLoginUser;
  // A failed user-info fetch is only logged: login goes on with user id 0 and the login user name,
  // and the migration below is skipped.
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
    // Only a positive id is migrated; 0 means the user info was not obtained.
    if (userID > 0) {
      if (qelto::Status s = cfgMgr->MigrateUserID(userID); !s.ok()) {
        Logf("[Core] Connect: 迁移规则失败: %v", s.error());
      }
    }
    emit(kForwardChanged, RuleList{cfgMgr->GetRules()});
  }
  emit(kStatusChanged, Status());
  return OkStatus();
}

qelto::Status Core::Disconnect() {
  // The status event goes out whether or not the disconnect succeeded, and the disconnect's result
  // is returned after it.
  qelto::Status result = ssh->Disconnect();
  emit(kStatusChanged, Status());
  return result;
}

// Unlike Disconnect, sends no event and only logs a failure.
void Core::Close() {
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
  return out;
}

// Devices are announced only after a successful fetch.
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

namespace {
const char kNoManager[] = "配置管理器未初始化";
}  // namespace

// The event carries the rules reread from the manager, not the argument, so subscribers see what
// was stored.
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

// Without a manager the event still goes out, carrying nullopt as the rule list.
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

// Decides by the SSH client's running set: a running rule is stopped and false returned, otherwise
// started and true returned; e.g. rule "a" listed as running leads to StopForward("a") and false.
// Either branch emits its own event.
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
