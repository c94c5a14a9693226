/*
 * Builds OpenSSH client command lines that read neither the user's configuration nor any
 * known_hosts but the test's own, writes that one-entry known_hosts file, and runs a background
 * local port forward. SshForward::Start extends the SshArgs command with forward options and puts
 * the host back last. It spawns the client with its standard output on a pipe and waits for a
 * ready marker, trying up to five free ports. Wait and the destructor are the two places the child
 * gets reaped.
 */
#include "testing/ssh_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "testing/process.h"
#include "testing/services.h"
#include "util/format.h"

namespace qelto::testing {

std::vector<std::string> SshArgs(const SshLogin& login) {
  auto colon = login.addr.rfind(':');
  std::string host = login.addr.substr(0, colon);
  std::string port = login.addr.substr(colon + 1);
  std::vector<std::string> args = {"/usr/bin/ssh", "-F", "/dev/null",
                                   "-i", login.keyPath,
                                   "-o", "IdentitiesOnly=yes",
                                   "-o", "IdentityAgent=none",
                                   "-o", "BatchMode=yes",
                                   "-o", "StrictHostKeyChecking=yes",
                                   "-o", "UserKnownHostsFile=" + login.knownHostsPath,
                                   "-o", "GlobalKnownHostsFile=/dev/null",
                                   "-o", "HostKeyAlgorithms=ssh-ed25519",
                                   "-o", "ConnectTimeout=20",
                                   "-p", port,
                                   "-l", login.user};
  args.insert(args.end(), login.options.begin(), login.options.end());
  args.push_back(host);
  return args;
}

Status WriteKnownHosts(const std::string& path, const std::string& addr,
                       const std::string& hostKeyLine) {
  auto colon = addr.rfind(':');
  std::ofstream f(path, std::ios::trunc);
  f << "[" << addr.substr(0, colon) << "]:" << addr.substr(colon + 1) << " " << hostKeyLine << "\n";
  f.close();
  // Checking the stream after close catches a failed open, write or flush alike.
  if (!f) return Error(Format("cannot write %s", path));
  return OkStatus();
}

Result<std::unique_ptr<SshForward>> SshForward::Start(const SshLogin& login, const std::string& target) {
  // The client runs LocalCommand after its forwards listen; its output on the
  // client's standard output is the ready signal.
  constexpr char kReady[] = "qelto-ssh-forward-ready";
  Error last("ssh -L did not start");
  // FreePort releases its port before ssh binds it, so another process may take it;
  // ExitOnForwardFailure then makes the client exit, and the attempt is retried on a new port,
  // five times at most.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = FreePort();
    if (!port.ok()) return port.error();
    auto args = SshArgs(login);
    std::string host = args.back();
    args.pop_back();
    for (std::string a : {"-N", "-o", "LogLevel=ERROR", "-o", "ExitOnForwardFailure=yes", "-o",
                          "PermitLocalCommand=yes", "-o"}) {
      args.push_back(a);
    }
    args.push_back(std::string("LocalCommand=echo ") + kReady);
    args.push_back("-L");
    args.push_back(Format("127.0.0.1:%d:%s", *port, target));
    args.push_back(host);

    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Error(Format("pipe: %s", std::strerror(errno)));
    UniqueFd rd(p[0]), wr(p[1]);
    auto pid = Spawn(args, -1, wr.get(), -1);
    if (!pid.ok()) return pid.error();
    // Dropping the parent's write end leaves the child as the only writer, so read returns 0 as
    // soon as the client exits instead of waiting out the deadline.
    wr.Reset();

    std::string out;
    bool ready = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[256];
    while (!ready) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pf{rd.get(), POLLIN, 0};
      int rc = ::poll(&pf, 1, int(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      ssize_t n = ::read(rd.get(), buf, sizeof buf);
      if (n <= 0) break;  // the client ended (e.g. the port was taken)
      out.append(buf, size_t(n));
      // Searching all output read so far finds the marker even when it arrives split over two
      // reads.
      ready = out.find(kReady) != std::string::npos;
    }
    if (!ready) {
      ::kill(*pid, SIGKILL);
      // Reaping the killed client keeps a zombie from being left behind for each failed attempt.
      WaitChild(*pid, -1);
      last = Error(Format("ssh -L to %s did not come up (port %d)", target, *port));
      continue;
    }
    std::unique_ptr<SshForward> f(new SshForward());
    f->pid_ = *pid;
    f->localPort_ = *port;
    f->stdout_ = std::move(rd);
    return f;
  }
  return last;
}

int SshForward::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  int status = WaitChild(pid_, timeoutMs);
  if (status == -1) return -1;
  // Clearing pid_ only after a successful wait keeps the destructor from signalling a reaped,
  // possibly reused pid; a -1 from WaitChild leaves it set, so Wait can be called again.
  pid_ = -1;
  // A client ended by signal 9 yields 137, following the shell's convention.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

SshForward::~SshForward() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    WaitChild(pid_, -1);
  }
}

}  // namespace qelto::testing
