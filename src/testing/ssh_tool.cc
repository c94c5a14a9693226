#include "testing/ssh_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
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
  if (!f) return Error(Format("cannot write %s", path));
  return OkStatus();
}

Result<std::unique_ptr<SshForward>> SshForward::Start(const SshLogin& login, const std::string& target) {
  Error last("ssh -L did not start");
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = FreePort();
    if (!port.ok()) return port.error();
    auto args = SshArgs(login);
    std::string host = args.back();
    args.pop_back();
    for (std::string a : {"-N", "-v", "-o", "ExitOnForwardFailure=yes", "-L"}) args.push_back(a);
    args.push_back(Format("127.0.0.1:%d:%s", *port, target));
    args.push_back(host);

    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Error(Format("pipe: %s", std::strerror(errno)));
    UniqueFd rd(p[0]), wr(p[1]);
    auto pid = Spawn(args, -1, -1, wr.get());
    if (!pid.ok()) return pid.error();
    wr.Reset();

    // "-v" makes the client say when the local forward listens. It logs
    // "Local forwarding listening" before its bind and listen, so wait for
    // the session loop's start, which comes after the forwards are set up.
    std::string log;
    bool ready = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[4096];
    while (!ready) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pf{rd.get(), POLLIN, 0};
      int rc = ::poll(&pf, 1, int(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      ssize_t n = ::read(rd.get(), buf, sizeof buf);
      if (n <= 0) break;
      log.append(buf, size_t(n));
      ready = log.find("Local forwarding listening on 127.0.0.1 port") != std::string::npos &&
              log.find("Entering interactive session") != std::string::npos;
    }
    if (!ready) {
      ::kill(*pid, SIGKILL);
      WaitChild(*pid, -1);
      last = Error(Format("ssh -L did not come up: %s", log.size() > 4000 ? log.substr(log.size() - 4000) : log));
      continue;
    }
    std::unique_ptr<SshForward> f(new SshForward());
    f->pid_ = *pid;
    f->localPort_ = *port;
    f->stopFd_.Reset(::eventfd(0, EFD_CLOEXEC));
    // The debug output goes on for every connection: drain it.
    f->drain_ = std::thread([fd = std::move(rd), stop = f->stopFd_.get()] {
      char b[8192];
      for (;;) {
        pollfd pf[2] = {{fd.get(), POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(pf, 2, -1) < 0 && errno == EINTR) continue;
        if (pf[1].revents) return;
        if (::read(fd.get(), b, sizeof b) <= 0) return;
      }
    });
    return f;
  }
  return last;
}

int SshForward::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  int status = WaitChild(pid_, timeoutMs);
  if (status == -1) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

SshForward::~SshForward() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    WaitChild(pid_, -1);
  }
  if (drain_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stopFd_.get(), &one, sizeof one);
    drain_.join();
  }
}

}  // namespace qelto::testing
