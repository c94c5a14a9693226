#ifndef QELTO_TESTING_DEV_RELAY_H_
#define QELTO_TESTING_DEV_RELAY_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/types.h"
#include "testing/temp_dir.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace qelto::testing {

// One account of the development relay. The account is recognised by its
// public key: give either the key seed (the relay derives the key) or the
// OpenSSH public key line.
struct DevRelayAccount {
  std::string keySeed;    // Base64 seed, or empty
  std::string publicKey;  // "ssh-ed25519 AAAA...", or empty
  int64_t userID = 0;
  std::string username;
  // Printed by "list" in this order (through the model's JSON writer).
  std::vector<Device> devices;
  // Where "direct-tcpip" channels go. Key "alias" takes any requested port,
  // key "alias:port" only that port (and wins over "alias"); the value is the
  // "host:port" the relay connects to. Any other host text is refused.
  std::map<std::string, std::string> targets;
};

// How "info" or "list" answers.
struct CommandFault {
  enum class Output {
    kNormal,      // the account's record as JSON
    kEmpty,       // nothing at all
    kUnreadable,  // text that is not JSON
    kNull,        // "null"
    kRaw,         // `raw`, byte for byte (no line break in it)
  };
  Output output = Output::kNormal;
  std::string raw;
  // Exit status sent after the output; nullopt sends none.
  std::optional<int> exitStatus = 0;
  // kRaw: `raw` is sent this many times in a row; -1 without end.
  int64_t repeat = 1;
};

// Fault switches of the relay; the defaults are a healthy relay.
struct DevRelayFaults {
  enum class KeepAlive { kSuccess, kFailure, kNone };
  KeepAlive keepAlive = KeepAlive::kSuccess;  // reply to keepalive@openssh.com
  CommandFault info;
  CommandFault list;
  // Wait this long before answering an exec request's output.
  std::chrono::milliseconds commandDelay{0};
};

struct DevRelayOptions {
  std::vector<DevRelayAccount> accounts;
  DevRelayFaults faults;
  // The only user name accepted at login.
  std::string loginUser = "qelto";
  // Relay logs a line per channel, not only per session.
  bool verbose = false;
};

// Counters the relay keeps since it started (see Stats()).
struct DevRelayStats {
  int64_t sessions = 0;          // sessions open now (authenticated or not)
  int64_t sessionsTotal = 0;     // TCP connections accepted
  int64_t authenticated = 0;     // successful logins
  int64_t authRefused = 0;       // public keys refused (unknown, or bad signature)
  int64_t channels = 0;          // direct-tcpip channels open now
  int64_t channelsTotal = 0;     // direct-tcpip channels opened
  int64_t channelsRefused = 0;   // direct-tcpip requests refused
  int64_t keepAlives = 0;        // keep-alive requests received
  int64_t execs = 0;             // exec requests received
};

// The development relay (tools/devrelay, `qelto-devrelay`) run as a child
// process on a free port of 127.0.0.1, with its own temporary accounts file,
// host key and control socket. The destructor kills it (SIGKILL after SIGCONT)
// and removes its files. Not thread-safe: use one instance from one thread
// (the relay itself serves any number of clients).
class DevRelay {
 public:
  // Starts the relay and waits (up to 30 s) for its ready line. Fails when the
  // binary does not start or prints no ready line.
  static Result<std::unique_ptr<DevRelay>> Start(DevRelayOptions options);
  ~DevRelay();
  DevRelay(const DevRelay&) = delete;
  DevRelay& operator=(const DevRelay&) = delete;

  // "127.0.0.1:<port>".
  const std::string& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  // The relay's host key, "ssh-ed25519 AAAA...", the form that
  // SSHClientOptions::hostKey and QELTO_DEV_RELAY_HOSTKEY take.
  const std::string& hostKeyLine() const { return hostKeyLine_; }
  pid_t pid() const { return pid_; }

  // Closes every client session at once (the TCP connections end without an
  // SSH disconnect message) and returns when they are gone. Fails when the
  // relay does not answer (stopped or killed).
  Status DropSessions();
  // Replaces the fault switches for what comes next (sessions open now included).
  Status SetFaults(const DevRelayFaults& faults);
  // Rewrites the accounts file and makes the relay read it again.
  Status SetAccounts(const std::vector<DevRelayAccount>& accounts);
  Result<DevRelayStats> Stats();

  // Signals: Stop = SIGSTOP (the relay stops answering anything, keep-alives
  // included), Continue = SIGCONT, Kill = SIGKILL (waits for the exit),
  // Terminate = SIGTERM (waits for the exit).
  void Stop();
  void Continue();
  void Kill();
  void Terminate();
  bool running() const { return pid_ > 0; }

  // The path of the relay binary this build uses.
  static std::string BinaryPath();
  // Writes the accounts file format that `qelto-devrelay --accounts` reads.
  static std::string AccountsJson(const std::vector<DevRelayAccount>& accounts);
  // The command-line flags that select `faults`.
  static std::vector<std::string> FaultFlags(const DevRelayFaults& faults);

 private:
  explicit DevRelay(TempDir dir) : dir_(std::move(dir)) {}
  Result<std::string> control(const std::string& request);
  void waitExit();

  TempDir dir_;
  pid_t pid_ = -1;
  UniqueFd stdout_;  // the ready line came through here; kept open
  uint16_t port_ = 0;
  std::string addr_;
  std::string hostKeyLine_;
  std::string controlPath_;
};

}  // namespace qelto::testing

#endif  // QELTO_TESTING_DEV_RELAY_H_
