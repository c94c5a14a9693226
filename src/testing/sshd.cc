/*
 * Runs a private OpenSSH daemon for tests inside a temporary directory that holds its host key,
 * authorized keys, a forced-command script, the reply files for "info" and "list", its config and
 * a known_hosts file. Start generates those files; launch then spawns sshd on a free port and
 * reads its standard error until it reports listening. On success a thread keeps draining that
 * pipe into a capped log guarded by logMu_. Stop, Continue and Kill signal the daemon's process
 * tree, and the destructor kills the tree before stopping the log thread and deleting the
 * directory.
 */
#include "testing/sshd.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "testing/process.h"
#include "testing/services.h"
#include "util/format.h"

namespace qelto::testing {
namespace {

constexpr char kSshd[] = "/usr/sbin/sshd";
constexpr char kSshKeygen[] = "/usr/bin/ssh-keygen";
constexpr size_t kLogCap = 1 << 20;  // keep the last MiB of the daemon's log

// Falls back to "root" when the uid has no passwd entry; the name goes into AllowUsers, so it has
// to be the account the tests log in as.
std::string CurrentUser() {
  if (passwd* pw = ::getpwuid(::getuid())) return pw->pw_name;
  return "root";
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

Result<std::unique_ptr<Sshd>> Sshd::Start(SshdOptions options) {
  if (::access(kSshd, X_OK) != 0) return Error(Format("%s is missing", kSshd));
  if (::access(kSshKeygen, X_OK) != 0) return Error(Format("%s is missing", kSshKeygen));
  // Privilege separation wants its empty directory even for a private daemon.
  if (::geteuid() == 0 && ::access("/run/sshd", F_OK) != 0) {
    ::mkdir("/run/sshd", 0755);
  }

  auto dir = TempDir::Create("qelto-sshd-");
  if (!dir.ok()) return dir.error();
  // From here the Sshd owns the directory, so any early return below removes the files already
  // written.
  std::unique_ptr<Sshd> s(new Sshd(std::move(dir).value()));
  s->user_ = CurrentUser();
  const TempDir& d = s->dir_;

  // The empty -N passphrase lets sshd load the host key unattended, and the empty -C comment keeps
  // the public line to type and key.
  auto gen = RunCommand({kSshKeygen, "-q", "-t", options.hostKeyType, "-N", "", "-C", "", "-f",
                         d.File("host_key")});
  if (!gen.ok()) return gen.error();
  s->hostKeyLine_ = Trim(ReadFile(d.File("host_key.pub")));

  std::string keys;
  // One key per line; an empty list writes an empty file, so no key can log in.
  for (const auto& k : options.authorizedKeys) keys += k + "\n";
  if (auto st = d.WriteFile("authorized_keys", keys); !st.ok()) return st.error();
  // The reply files exist before the daemon starts, so the first command already finds them.
  if (auto st = s->SetCommand("info", options.infoOutput, options.infoExit); !st.ok()) return st.error();
  if (auto st = s->SetCommand("list", options.listOutput, options.listExit); !st.ok()) return st.error();

  // The forced command answers the two queries from files that SetCommand
  // rewrites; forwarding is not affected by ForceCommand.
  std::string script =
      "#!/bin/sh\n"
      "case \"$SSH_ORIGINAL_COMMAND\" in\n"
      "  info|list)\n"
      "    cat \"" + d.path() + "/$SSH_ORIGINAL_COMMAND.out\"\n"
      "    exit \"$(cat \"" + d.path() + "/$SSH_ORIGINAL_COMMAND.exit\")\" ;;\n"
      "  *) echo \"unknown command: $SSH_ORIGINAL_COMMAND\" >&2; exit 127 ;;\n"
      "esac\n";
  // Mode 0755 because sshd runs the script directly as the ForceCommand.
  if (auto st = d.WriteFile("force.sh", script, 0755); !st.ok()) return st.error();

  std::string config =
      "ListenAddress 127.0.0.1\n"
      "HostKey " + d.File("host_key") + "\n"
      "PidFile none\n"
      "AuthorizedKeysFile " + d.File("authorized_keys") + "\n"
      "AuthenticationMethods publickey\n"
      "PubkeyAuthentication yes\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      "HostbasedAuthentication no\n"
      "PermitRootLogin prohibit-password\n"
      "AllowUsers " + s->user_ + "\n"
      "UsePAM no\n"
      "StrictModes no\n"
      "AllowTcpForwarding yes\n"
      "AllowAgentForwarding no\n"
      "X11Forwarding no\n"
      "PermitTunnel no\n"
      "PrintMotd no\n"
      "PrintLastLog no\n"
      "UseDNS no\n"
      "ClientAliveInterval 0\n"
      "MaxSessions 100\n"
      "MaxStartups 200:30:400\n"
      "LoginGraceTime 60\n"
      "LogLevel INFO\n"
      "ForceCommand " + d.File("force.sh") + "\n";
  // Prepending puts later entries first: {"A","B"} yields "B", "A", then the defaults, so extra
  // lines override the defaults, and the last extra entry wins over earlier ones for the same
  // keyword.
  for (const auto& line : options.extraConfig) config = line + "\n" + config;  // first one wins in sshd
  if (auto st = d.WriteFile("sshd_config", config); !st.ok()) return st.error();

  // Bind to a free port; another process may take it between our probe and
  // sshd's bind, so a failed bind is retried on a new port.
  Error last("sshd did not start");
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = FreePort();
    if (!port.ok()) return port.error();
    auto st = s->launch(*port);
    if (st.ok()) {
      s->port_ = *port;
      s->addr_ = Format("127.0.0.1:%d", *port);
      std::string known = Format("[127.0.0.1]:%d ", *port) + s->hostKeyLine_ + "\n";
      // known_hosts is written only now because its entry names the port that succeeded.
      if (auto w = d.WriteFile("known_hosts", known); !w.ok()) return w.error();
      return s;
    }
    // Keeping the latest error makes a final failure report the last attempt's log.
    last = st.error();
  }
  return last;
}

Status Sshd::launch(uint16_t port) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error(Format("pipe: %s", std::strerror(errno)));
  UniqueFd rd(p[0]), wr(p[1]);
  // -D keeps sshd in the foreground, so pid is the daemon itself, and -e sends its log to standard
  // error, here the pipe's write end.
  auto pid = Spawn({kSshd, "-D", "-e", "-f", dir_.File("sshd_config"), "-p", std::to_string(port)},
                   -1, -1, wr.get());
  if (!pid.ok()) return pid.error();
  // Without the parent's write end, read returns 0 once the daemon exits, e.g. on a taken port,
  // rather than blocking until the deadline.
  wr.Reset();

  // Read the log until the daemon says it listens, or it exits (a taken port).
  std::string log;
  bool listening = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[4096];
  while (!listening) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pf{rd.get(), POLLIN, 0};
    int rc = ::poll(&pf, 1, int(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n <= 0) break;
    log.append(buf, size_t(n));
    // The marker is searched in the whole accumulated log, so a line split across reads still
    // matches.
    listening = log.find("Server listening on") != std::string::npos;
  }
  if (!listening) {
    ::kill(*pid, SIGKILL);
    WaitChild(*pid, -1);
    return Error(Format("sshd on port %d did not start: %s", port, Trim(log)));
  }
  pid_ = *pid;
  {
    MutexLock l(&logMu_);
    log_ = log;
  }
  // Keep draining the daemon's standard error (its children inherit it) so
  // that no process ever blocks on a full pipe.
  logFd_ = int(::eventfd(0, EFD_CLOEXEC));
  int stopFd = logFd_;
  // The thread owns the read end, which closes when the thread returns; it ends on the stop
  // signal, at end of stream or on a read error.
  logReader_ = std::thread([this, fd = std::move(rd), stopFd] {
    char b[8192];
    for (;;) {
      pollfd pf[2] = {{fd.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (::poll(pf, 2, -1) < 0 && errno == EINTR) continue;
      if (pf[1].revents) return;
      ssize_t n = ::read(fd.get(), b, sizeof b);
      if (n <= 0) return;
      MutexLock l(&logMu_);
      log_.append(b, size_t(n));
      // Past 1 MiB the front is cut so the newest half remains: at 1,048,600 bytes, 524,312 are
      // erased, leaving 524,288, so trimming does not happen on every read.
      if (log_.size() > kLogCap) log_.erase(0, log_.size() - kLogCap / 2);
    }
  });
  return OkStatus();
}

std::string Sshd::Log() const {
  MutexLock l(&logMu_);
  return log_;
}

Status Sshd::SetCommand(const std::string& name, const std::string& output, int exitStatus) {
  // Other names are refused because force.sh only reads reply files for these two.
  if (name != "info" && name != "list") return Error("only info and list can be set");
  if (auto st = dir_.WriteFile(name + ".out", output); !st.ok()) return st;
  // The status is stored as text, e.g. 3 as "3\n"; the script's $(cat) drops the newline.
  return dir_.WriteFile(name + ".exit", std::to_string(exitStatus) + "\n");
}

void Sshd::signalTree(int sig) {
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  // The daemon is signalled first, then each process Descendants lists below it.
  for (pid_t p : Descendants(pid_)) ::kill(p, sig);
}

void Sshd::Stop() {
  if (pid_ > 0) StopTree(pid_);
}

void Sshd::Continue() { signalTree(SIGCONT); }

void Sshd::Kill() {
  if (pid_ <= 0) return;
  // Stop the whole tree first so that nothing forks or gets re-parented
  // between the listing and the kill.
  for (pid_t p : StopTree(pid_)) ::kill(p, SIGKILL);
  // reap waits for the daemon and sets pid_ to -1, so later Kill, Stop and Continue calls do
  // nothing.
  reap();
}

void Sshd::reap() {
  WaitChild(pid_, -1);
  pid_ = -1;
}

Sshd::~Sshd() {
  // Killing comes first; the reader is then stopped and joined before logMu_ and log_, which the
  // thread reaches through this, are destroyed.
  Kill();
  if (logReader_.joinable()) {
    uint64_t one = 1;
    (void)!::write(logFd_, &one, sizeof one);
    logReader_.join();
  }
  if (logFd_ >= 0) ::close(logFd_);
}

}  // namespace qelto::testing
