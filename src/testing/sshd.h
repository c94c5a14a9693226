#ifndef QELTO_TESTING_SSHD_H_
#define QELTO_TESTING_SSHD_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "util/mutex.h"
#include "util/result.h"

namespace qelto::testing {

struct SshdOptions {
  // Public key lines ("ssh-ed25519 AAAA...") allowed to log in; the login user
  // is the user running the tests (Sshd::user()).
  std::vector<std::string> authorizedKeys;
  // What the forced command prints for "info" and "list" and the exit status
  // it ends with; any other command prints nothing and exits 127.
  std::string infoOutput = R"({"user_id":1,"username":"sshd"})";
  int infoExit = 0;
  std::string listOutput = "[]";
  int listExit = 0;
  // Extra sshd_config lines (e.g. "Ciphers aes128-gcm@openssh.com").
  std::vector<std::string> extraConfig;
  // The host key's type, as ssh-keygen -t takes it ("ed25519", "rsa", ...).
  std::string hostKeyType = "ed25519";
};

// A private OpenSSH daemon, `/usr/sbin/sshd -D -f <config> -p <port>`, on a
// free port of 127.0.0.1, with its own host key (Ed25519 unless the options
// say otherwise), public-key login only,
// TCP forwarding allowed and a forced command that answers "info" and "list".
// It runs as the current user (UsePAM no, StrictModes no). The destructor
// kills the daemon and its session processes and removes its files. Not
// thread-safe: use one instance from one thread.
class Sshd {
 public:
  // Starts the daemon and waits (up to 30 s) until it listens. Fails when
  // sshd or ssh-keygen is missing or the daemon does not come up.
  static Result<std::unique_ptr<Sshd>> Start(SshdOptions options);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  // "127.0.0.1:<port>".
  const std::string& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  // The daemon's host key, "ssh-ed25519 AAAA..." (or the type asked for).
  const std::string& hostKeyLine() const { return hostKeyLine_; }
  // The user name to log in with (the user running the tests).
  const std::string& user() const { return user_; }
  pid_t pid() const { return pid_; }
  // Directory holding the daemon's files (config, keys, log).
  const std::string& dir() const { return dir_.path(); }
  // A known_hosts file that holds hostKeyLine() for addr(), for `ssh`.
  std::string knownHostsPath() const { return dir_.File("known_hosts"); }
  // What the daemon logged so far (sshd -e output).
  std::string Log() const;

  // Changes what "info" / "list" print and their exit status, for every
  // command run from now on.
  Status SetCommand(const std::string& name, const std::string& output, int exitStatus);

  // Signals to the listening daemon AND every process below it (the
  // per-connection sshd processes), so that open sessions stop or die too.
  // Kill = SIGKILL and waits for the daemon's exit; Stop = SIGSTOP; Continue =
  // SIGCONT.
  void Kill();
  void Stop();
  void Continue();
  bool running() const { return pid_ > 0; }

 private:
  explicit Sshd(TempDir dir) : dir_(std::move(dir)) {}
  Status launch(uint16_t port);
  void signalTree(int sig);
  void reap();

  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string addr_;
  std::string hostKeyLine_;
  std::string user_;
  int logFd_ = -1;
  std::thread logReader_;
  mutable Mutex logMu_;
  std::string log_ GUARDED_BY(logMu_);
};

}  // namespace qelto::testing

#endif  // QELTO_TESTING_SSHD_H_
