#ifndef QELTO_RELAY_SSH_CLIENT_H_
#define QELTO_RELAY_SSH_CLIENT_H_

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/types.h"
#include "relay/forward_stats.h"
#include "util/result.h"
#include "util/secret_string.h"

namespace qelto {

// Bounds of the relay client's network waits. Tests shorten them.
struct SSHClientOptions {
  // The relay's host public key, an OpenSSH line ("ssh-ed25519 AAAA...").
  std::string hostKey;
  std::chrono::milliseconds tcpConnectTimeout{10000};
  std::chrono::milliseconds handshakeTimeout{15000};   // key exchange + auth
  std::chrono::milliseconds keepAliveTimeout{3000};    // IsConnected's wait
  std::chrono::milliseconds queryTimeout{15000};       // "info" / "list"
};

// SSHClient is the agent's one client of the relay: at most one SSH session,
// the two queries, and the registry of running forwards. Thread-safe: every
// public method may be called from any thread; one owner thread makes every
// libssh call and the methods wait for it.
class SSHClient {
 public:
  explicit SSHClient(SSHClientOptions options);
  ~SSHClient();  // ends the session and every forward
  SSHClient(const SSHClient&) = delete;
  SSHClient& operator=(const SSHClient&) = delete;

  struct ConnectionInfo {
    // The key seed of the session that is up; empty while none is (it is
    // wiped when the session ends). Wiped again when the copy goes.
    SecretString keySeed;
    std::string serverAddr;
    std::string username;
  };

  // Logs in; errors carry the exact message texts of the relay client.
  Status Connect(const std::string& keySeed, const std::string& serverAddr,
                 const std::string& username);
  // Always succeeds; stops every forward and wipes the held key seed.
  Status Disconnect();
  // Keep-alive probe; a broken session is cleaned up and reported false.
  bool IsConnected();
  ConnectionInfo GetConnectionInfo();
  Result<UserInfo> GetUserInfo();
  Result<std::vector<Device>> GetDeviceList();

  // Forwarding. A rule with local port 0 is refused ("本地端口无效: 0"): the
  // system would pick a port that nobody is told.
  Status StartForward(ForwardRule rule);
  Status StopForward(const std::string& id);
  std::map<std::string, bool> GetForwardStatus();
  // The counters of every running forward, by rule id.
  std::map<std::string, ForwardStats> GetForwardStats();
  // Whether a forward could listen on 127.0.0.1:port now: fails with the
  // start's own messages when a running forward holds the port or the listen
  // fails (another program holds it). Needs no session.
  Status CheckLocalPort(uint16_t port);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The relay client of the running program: pinned to the edition's host key.
std::unique_ptr<SSHClient> NewSSHClient();

}  // namespace qelto

#endif  // QELTO_RELAY_SSH_CLIENT_H_
