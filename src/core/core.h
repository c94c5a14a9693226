#ifndef QELTO_CORE_CORE_H_
#define QELTO_CORE_CORE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_manager.h"
#include "model/types.h"
#include "relay/ssh_client.h"
#include "util/mutex.h"
#include "util/result.h"
#include "util/secret_string.h"

namespace qelto {

// A reconnect that waits for its next attempt.
struct ReconnectState {
  int Attempt = 0;                 // the attempt that comes next, from 1
  int64_t InMs = 0;                // how long until it starts, at the status's making
  std::vector<std::string> Rules;  // ids of the rules it will start again

  bool operator==(const ReconnectState&) const = default;
};

struct StatusResponse {
  bool Connected = false;
  std::string KeySeed;  // always empty in statuses the core makes
  std::string ServerAddr;
  std::string Username;
  std::map<std::string, bool> ForwardStatus;
  // Why the last session ended by itself (or why reconnecting gave up);
  // empty after a connect and after the user's disconnect.
  std::string EndReason;
  std::optional<ReconnectState> Reconnect;  // while a reconnect is pending

  bool operator==(const StatusResponse&) const = default;
};
// "keySeed" and "endReason" are left out when empty, "reconnecting" when no
// reconnect is pending; "forwardStatus" is always an object.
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

// Connection settings as the front end reads and writes them.
struct Settings {
  bool AutoReconnect = false;
  bool StartRulesAtLaunch = false;
  bool operator==(const Settings&) const = default;
};
nlohmann::json ToJson(const Settings& settings);

// Timing of the automatic reconnect; tests shorten it.
struct CoreOptions {
  std::chrono::milliseconds backoffBase{1000};  // first wait
  std::chrono::milliseconds backoffCap{60000};  // the wait doubles up to this
  // A session that lived this long starts the next outage at the first wait.
  std::chrono::milliseconds stableAfter{60000};
};

// Core joins the relay client and the configuration manager and announces
// every change to its subscribers. Thread-safe; holds no lock across calls
// into the relay client, the manager or a subscriber.
// *ssh and *cfgMgr (when given) must outlive the Core.
class Core {
 public:
  Core(SSHClient* ssh, ConfigManager* cfgMgr /* may be nullptr */, CoreOptions options = {});
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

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
  // The connection settings (all off without a configuration manager).
  Settings GetSettings();
  // Stores the settings; turning the reconnect off stops a pending one.
  // Emits "status-changed" when a pending reconnect stopped.
  qelto::Status SetSettings(const Settings& settings);
  // The running forwards' counters by rule id; no event.
  std::map<std::string, ForwardStats> ForwardStatsById();
  // Whether a rule could listen on the local port now; no event.
  qelto::Status CheckLocalPort(uint16_t port);

  SSHClient* SSH() const { return ssh; }
  qelto::ConfigManager* ConfigManager() const { return cfgMgr; }

 private:
  void emit(const ChangeEventType& type,
            std::variant<StatusResponse, RuleList, std::vector<Device>> payload) EXCLUDES(subMu);

  // The relay client's report of a session that ended by itself.
  void onSessionEnded(const SessionEnd& end);
  // Plans the next attempt with back-off and jitter.
  void scheduleLocked();
  // Stops a pending reconnect (and any attempt running now).
  void cancelReconnectLocked();
  // The reconnect thread.
  void retryLoop();
  // After a login: starts the rules a reconnect or the program's start owes.
  void restoreRules(const std::vector<ForwardRule>& rules);
  bool autoReconnectOn();

  // Constant after construction
  SSHClient* const ssh;
  qelto::ConfigManager* const cfgMgr;
  const CoreOptions options;

  // Reconnect state. stateMu is never held while calling into the relay
  // client, the manager or a subscriber.
  // Fields below up to retryThread: guarded by stateMu ("Locked" methods
  // need it held).
  std::mutex stateMu;
  std::condition_variable stateCv;
  bool quit = false;
  bool closed = false;
  bool reconnecting = false;
  int attempt = 0;
  int backoffStep = 0;
  uint64_t generation = 0;  // bumped by Disconnect and Close
  std::chrono::steady_clock::time_point nextAttempt;
  std::chrono::steady_clock::time_point connectedAt;
  // The seed a pending reconnect logs in with: taken from the stored
  // configuration when the session ends, wiped when the reconnect ends.
  SecretString retrySeed;
  std::vector<ForwardRule> pending;  // rules to start again
  std::string endReason;
  bool launched = false;  // the first login has happened
  uint64_t jitterState;
  std::thread retryThread;

  SharedMutex subMu;
  std::vector<ChangeHandler> subs GUARDED_BY(subMu);
};

}  // namespace qelto

#endif  // QELTO_CORE_CORE_H_
