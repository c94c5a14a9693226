#ifndef QELTO_TESTING_SSH_TOOL_H_
#define QELTO_TESTING_SSH_TOOL_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"
#include "util/unique_fd.h"

namespace qelto::testing {

// How the OpenSSH client (/usr/bin/ssh) logs in to a test server. The user's
// own ssh configuration and known_hosts are never read.
struct SshLogin {
  std::string addr;            // "127.0.0.1:<port>"
  std::string user;
  std::string keyPath;         // private key file (see WriteOpenSshPrivateKey)
  std::string knownHostsPath;  // see WriteKnownHosts
  std::vector<std::string> options;  // extra arguments, e.g. {"-c", "aes128-gcm@openssh.com"}
};

// "/usr/bin/ssh -F /dev/null -i key -o ... -p port -l user 127.0.0.1": the
// command up to and without the remote command.
std::vector<std::string> SshArgs(const SshLogin& login);

// Writes a known_hosts file that trusts `hostKeyLine` for `addr` only.
Status WriteKnownHosts(const std::string& path, const std::string& addr,
                       const std::string& hostKeyLine);

// `ssh -N -L 127.0.0.1:<free port>:<target>` running in the background, ready
// when Start returns (its local forward listens). The client runs quietly
// (LogLevel ERROR, errors on the test's standard error). The destructor kills
// it. Not thread-safe.
class SshForward {
 public:
  // `target` is "host:port" as the server side resolves it.
  static Result<std::unique_ptr<SshForward>> Start(const SshLogin& login, const std::string& target);
  ~SshForward();
  SshForward(const SshForward&) = delete;
  SshForward& operator=(const SshForward&) = delete;

  uint16_t localPort() const { return localPort_; }
  pid_t pid() const { return pid_; }
  // Waits (up to timeoutMs) for the client to end; its exit status, or -1.
  int Wait(int timeoutMs);

 private:
  SshForward() = default;
  pid_t pid_ = -1;
  uint16_t localPort_ = 0;
  UniqueFd stdout_;  // the ready line came through here; kept open
};

}  // namespace qelto::testing

#endif  // QELTO_TESTING_SSH_TOOL_H_
