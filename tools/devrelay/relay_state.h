#ifndef QELTO_TOOLS_DEVRELAY_RELAY_STATE_H_
#define QELTO_TOOLS_DEVRELAY_RELAY_STATE_H_

#include <libssh/libssh.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace devrelay {

using qelto::Error;
using qelto::Result;
using qelto::Status;

// One account of the accounts file. Immutable once loaded.
struct Account {
  std::shared_ptr<ssh_key_struct> key;  // public key the account logs in with
  nlohmann::json userID;                // printed by "info" as it stands
  nlohmann::json username;
  nlohmann::json devices;               // printed by "list" as it stands
  // "alias" or "alias:port" -> "host:port" (see the README).
  std::map<std::string, std::string> targets;

  // The address a "direct-tcpip" request for host:port goes to, if any.
  std::optional<std::string> TargetFor(const std::string& host, int port) const;
};

// How one query command answers.
struct CommandFault {
  enum class Output { kNormal, kEmpty, kUnreadable, kNull, kRaw };
  Output output = Output::kNormal;
  std::string raw;
  std::optional<int> exitStatus = 0;  // nullopt: no exit status at all
  // How many times the raw text is sent in a row; -1 sends it without end.
  int64_t repeat = 1;
};

struct Faults {
  enum class KeepAlive { kSuccess, kFailure, kNone };
  KeepAlive keepAlive = KeepAlive::kSuccess;
  CommandFault info;
  CommandFault list;
  std::chrono::milliseconds commandDelay{0};
};

// Applies one fault switch ("--keepalive=failure", "--info=empty", ...) to
// *faults. Fails for a flag that is not a fault switch or a bad value.
Status ApplyFaultFlag(std::string_view flag, Faults* faults);
// True when `flag` names a fault switch (whatever its value).
bool IsFaultFlag(std::string_view flag);

// Everything the sessions read: replaced as a whole on reload or a fault
// change, read through shared_ptr snapshots. Immutable.
struct State {
  std::vector<Account> accounts;
  Faults faults;
  std::string loginUser = "qelto";
  bool verbose = false;

  // The account that logs in with `key`, or nullptr.
  const Account* FindAccount(ssh_key key) const;
};

// Reads the accounts file (see the README for its format).
Result<std::vector<Account>> LoadAccounts(const std::string& path);

// What "info" / "list" print for `account` under `fault`.
std::string CommandOutput(const std::string& command, const Account* account,
                          const CommandFault& fault);

// Base64 of 32 bytes -> the Ed25519 public key (libssh form). Strict
// standard-alphabet decoding with padding; CR/LF skipped.
Result<std::shared_ptr<ssh_key_struct>> KeyFromSeed(std::string_view seedBase64);
// "ssh-ed25519 AAAA..." -> the public key.
Result<std::shared_ptr<ssh_key_struct>> KeyFromLine(std::string_view line);
// The key's "ssh-ed25519 AAAA..." line.
Result<std::string> KeyLine(ssh_key key);

}  // namespace devrelay

#endif  // QELTO_TOOLS_DEVRELAY_RELAY_STATE_H_
