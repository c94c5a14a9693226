/*
 * Starts a child with posix_spawn in its own process group, with an environment built from this
 * process's environment and the caller's changes, and with stdout and stderr on pipes. ReadLine
 * reads stdout on demand into outBuf_. A background thread drains stderr into err_ under errMu_,
 * and WaitForStderr and Stderr read it from there. Wait and Running reap the child and cache its
 * exit code in status_. The destructor kills the group, reaps the child if needed and joins the
 * reader thread.
 */
#include "shell/testing/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace qelto::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Maps a wait status to one number: the exit code, or 128 plus the signal, so SIGKILL (9) gives
// 137; -1 for any other state.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

Result<std::unique_ptr<Subprocess>> Subprocess::Start(Options options) {
  if (options.argv.empty()) return Error("no program");
  std::map<std::string, std::string> env;
  // Entries without '=' are dropped.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // A value replaces the inherited one and nullopt removes the variable; the map also orders the
  // final environment by name.
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // These pointers point into envStrings and options.argv, which stay alive until posix_spawn has
  // returned.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : options.argv) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the child except through the dup2 actions, whose target
  // descriptors do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return Error(std::strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return Error(std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a test can signal the child and whatever it starts.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // A group id of 0 makes the child's process group id equal to its pid, which is what kill(-pid_)
  // below relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  // argv[0] is used as a path; posix_spawn does not search PATH.
  const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent closes its write ends so that reads hit end of file once the child and its
  // descendants close theirs.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return Error(std::string("spawn ") + options.argv[0] + ": " + std::strerror(rc));
  }
  std::unique_ptr<Subprocess> p(new Subprocess);
  p->pid_ = pid;
  p->stdout_ = UniqueFd(out[0]);
  // The thread keeps only a raw pointer; the destructor joins the thread before the object goes
  // away.
  Subprocess* raw = p.get();
  const int errFd = err[0];
  p->errReader_ = std::thread([raw, errFd] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(errFd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(raw->errMu_);
      // End of file or a read error sets errDone_, which ends the wait in WaitForStderr.
      if (n <= 0) {
        raw->errDone_ = true;
        raw->errCv_.notify_all();
        break;
      }
      raw->err_.append(buf, static_cast<size_t>(n));
      raw->errCv_.notify_all();
    }
    close(errFd);
  });
  return p;
}

// If no exit has been recorded, kills the group and the child, then reaps the child and retries
// waitpid on EINTR.
Subprocess::~Subprocess() {
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // Children of the child may still hold the pipe; end the group for good.
  if (pid_ > 0) kill(-pid_, SIGKILL);
  // The join returns only after every write end of the stderr pipe is closed.
  if (errReader_.joinable()) errReader_.join();
}

// Returns buffered lines first. A trailing part without a newline stays buffered, and end of
// output then gives an error even if such a part is left.
Result<std::string> Subprocess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (size_t nl = outBuf_.find('\n'); nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error("timeout waiting for a line of output");
    struct pollfd p = {stdout_.get(), POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll timeout or error loops back, and the deadline check then ends the call.
    if (n <= 0) continue;
    char buf[4096];
    const ssize_t r = read(stdout_.get(), buf, sizeof buf);
    if (r == 0) return Error("end of output");
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    outBuf_.append(buf, static_cast<size_t>(r));
  }
}

// Wakes when the text appears or stderr ends; the final search tells which case happened, so end
// of stderr without the text gives false.
bool Subprocess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(errMu_);
  return errCv_.wait_for(lock, timeout,
                         [&] { return err_.find(text) != std::string::npos || errDone_; }) &&
         err_.find(text) != std::string::npos;
}

std::string Subprocess::Stderr() {
  std::lock_guard<std::mutex> lock(errMu_);
  return err_;
}

// Once the exit has been seen, the cached code is returned without any system call.
Result<int> Subprocess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  // A pidfd becomes readable when the child exits.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  if (!pidfd) return Error(std::string("pidfd_open: ") + std::strerror(errno));
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    // waitpid is tried before each poll, so an exit that happened before the pidfd was opened is
    // still seen.
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(st);
      return *status_;
    }
    if (r < 0 && errno != EINTR) return Error(std::strerror(errno));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error("timeout waiting for the exit");
    struct pollfd p = {pidfd.get(), POLLIN, 0};
    // The poll result is not checked; the loop retries waitpid and checks the deadline after it.
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

// A finished child is reaped here and its code is cached, so a later Wait returns it at once.
bool Subprocess::Running() {
  if (status_) return false;
  int st = 0;
  const pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = DecodeStatus(st);
    return false;
  }
  return true;
}

// Only the child itself is signalled, and only while its exit is unrecorded, because after reaping
// its pid may belong to another process.
void Subprocess::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

}  // namespace qelto::testing
