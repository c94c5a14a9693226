#include "testing/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "util/format.h"
#include "util/unique_fd.h"

extern char** environ;

namespace qelto::testing {

Result<pid_t> Spawn(const std::vector<std::string>& argv, int stdinFd, int stdoutFd, int stderrFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&fa, stderrFd, 2);
  // Sockets of the test (libssh's among them) must not live on in the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The child starts with default signal dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error(Format("spawn %s: %s", argv[0], std::strerror(rc)));
  return pid;
}

int WaitChild(pid_t pid, int timeoutMs) {
  int status = 0;
  if (timeoutMs < 0) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return status;
  }
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return status;
  if (r < 0) return -1;
  // A pidfd becomes readable when the child exits.
  UniqueFd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd pf{pidfd.get(), POLLIN, 0};
    ::poll(&pf, 1, int(left.count()));
  }
}

Result<CommandResult> RunCapture(const std::vector<std::string>& argv, const std::string& input,
                                 int timeoutMs) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Error(Format("pipe: %s", std::strerror(errno)));
  UniqueFd inR(in[0]), inW(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return Error(Format("pipe: %s", std::strerror(errno)));
  UniqueFd outR(out[0]), outW(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return Error(Format("pipe: %s", std::strerror(errno)));
  UniqueFd errR(err[0]), errW(err[1]);
  auto pid = Spawn(argv, inR.get(), outW.get(), errW.get());
  if (!pid.ok()) return pid.error();
  inR.Reset();
  outW.Reset();
  errW.Reset();
  ::fcntl(inW.get(), F_SETFL, O_NONBLOCK);
  if (input.empty()) inW.Reset();

  CommandResult result;
  size_t written = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[16384];
  bool timedOut = false;
  while (outR || errR) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd pf[3] = {{outR.get(), POLLIN, 0}, {errR.get(), POLLIN, 0}, {inW.get(), POLLOUT, 0}};
    int rc = ::poll(pf, 3, int(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (!pf[i].revents) continue;
      UniqueFd& fd = i == 0 ? outR : errR;
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) {
        fd.Reset();
      } else {
        (i == 0 ? result.output : result.errors).append(buf, size_t(n));
      }
    }
    if (pf[2].revents) {
      ssize_t n = ::write(inW.get(), input.data() + written, input.size() - written);
      if (n > 0) written += size_t(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) inW.Reset();
      if (written == input.size()) inW.Reset();
    }
  }
  inW.Reset();
  int status = timedOut ? -1 : WaitChild(*pid, std::max(0, int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   deadline - std::chrono::steady_clock::now())
                                                                   .count())));
  if (status == -1) {
    ::kill(*pid, SIGKILL);
    WaitChild(*pid, -1);
    return Error(Format("%s did not end in time; output: %s %s", argv[0], result.output, result.errors));
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Result<std::string> RunCommand(const std::vector<std::string>& argv, int timeoutMs) {
  auto r = RunCapture(argv, "", timeoutMs);
  if (!r.ok()) return r.error();
  if (r->exitStatus != 0) {
    return Error(Format("%s failed (exit %d): %s%s", argv[0], r->exitStatus, r->output, r->errors));
  }
  return r->output + r->errors;
}

namespace {

// pid -> parent pid of every process in /proc.
std::multimap<pid_t, pid_t> ChildrenByParent() {
  std::multimap<pid_t, pid_t> children;
  DIR* d = ::opendir("/proc");
  if (!d) return children;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(f, stat);
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    children.emplace(pid_t(ppid), pid_t(pid));
  }
  ::closedir(d);
  return children;
}

}  // namespace

std::vector<pid_t> Descendants(pid_t root) {
  auto children = ChildrenByParent();
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [a, b] = children.equal_range(p);
    for (auto it = a; it != b; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

std::vector<pid_t> StopTree(pid_t root) {
  std::vector<pid_t> stopped{root};
  std::set<pid_t> seen{root};
  ::kill(root, SIGSTOP);
  // Two quiet rounds in a row: a fork that was under way in the first shows
  // up in the second.
  for (int round = 0, quiet = 0; round < 100 && quiet < 2; ++round) {
    bool fresh = false;
    for (pid_t p : Descendants(root)) {
      if (seen.insert(p).second) {
        ::kill(p, SIGSTOP);
        stopped.push_back(p);
        fresh = true;
      }
    }
    quiet = fresh ? 0 : quiet + 1;
  }
  return stopped;
}

}  // namespace qelto::testing
