#ifndef QELTO_CORE_CORE_H_
#define QELTO_CORE_CORE_H_

#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_manager.h"
#include "model/types.h"
#include "relay/ssh_client.h"
#include "util/mutex.h"
#include "util/result.h"

namespace qelto {

struct StatusResponse {
  bool Connected = false;
  std::string KeySeed;  // always empty in statuses the core makes
  std::string ServerAddr;
  std::string Username;
  std::map<std::string, bool> ForwardStatus;

  bool operator==(const StatusResponse&) const = default;
};
// "keySeed" is left out when empty; "forwardStatus" is always an object.
nlohmann::json ToJson(const StatusResponse& status);

using ChangeEventType = std::string;
inline constexpr const char* kStatusChanged = "status-changed";
inline constexpr const char* kForwardChanged = "forward-changed";
inline constexpr const char* kDevicesChanged = "devices-changed";

// One change announcement; the payload's kind is fixed by Type.
struct ChangeEvent {
  ChangeEventType Type;
  std::variant<StatusResponse, RuleList, std::vector<Device>> Payload;
};
nlohmann::json PayloadJson(const ChangeEvent& event);

using ChangeHandler = std::function<void(const ChangeEvent&)>;

// Core joins the relay client and the configuration manager and announces
// every change to its subscribers. Thread-safe; holds no lock across calls
// into the relay client, the manager or a subscriber.
// *ssh and *cfgMgr (when given) must outlive the Core.
class Core {
 public:
  Core(SSHClient* ssh, ConfigManager* cfgMgr /* may be nullptr */);

  void OnChange(ChangeHandler handler) EXCLUDES(subMu);

  qelto::Status Connect(const std::string& keySeed);
  qelto::Status Disconnect();
  void Close();
  StatusResponse Status();
  Result<std::vector<Device>> ListDevices();
  qelto::Config GetConfig();
  RuleList GetRules();
  qelto::Status SetRules(std::vector<ForwardRule> rules);
  qelto::Status AddRule(ForwardRule rule);
  qelto::Status UpdateRule(ForwardRule rule);
  qelto::Status RemoveRule(const std::string& id);
  qelto::Status StartForward(ForwardRule rule);
  qelto::Status StopForward(const std::string& id);
  Result<bool> ToggleForward(ForwardRule rule);
  // The running forwards' counters by rule id; no event.
  std::map<std::string, ForwardStats> ForwardStatsById();
  // Whether a rule could listen on the local port now; no event.
  qelto::Status CheckLocalPort(uint16_t port);

  SSHClient* SSH() const { return ssh; }
  qelto::ConfigManager* ConfigManager() const { return cfgMgr; }

 private:
  void emit(const ChangeEventType& type,
            std::variant<StatusResponse, RuleList, std::vector<Device>> payload) EXCLUDES(subMu);

  // Constant after construction
  SSHClient* const ssh;
  qelto::ConfigManager* const cfgMgr;

  SharedMutex subMu;
  std::vector<ChangeHandler> subs GUARDED_BY(subMu);
};

}  // namespace qelto

#endif  // QELTO_CORE_CORE_H_
