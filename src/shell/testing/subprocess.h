#ifndef QELTO_SHELL_TESTING_SUBPROCESS_H_
#define QELTO_SHELL_TESTING_SUBPROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/result.h"
#include "util/unique_fd.h"

namespace qelto::testing {

// A child process for tests, with its standard output read line by line and
// its standard error collected in the background. The destructor kills it
// (SIGKILL) and reaps it. Not thread-safe: one test thread drives it.
class Subprocess {
 public:
  struct Options {
    std::vector<std::string> argv;
    // Environment changes on top of this process's environment; nullopt
    // removes the variable.
    std::map<std::string, std::optional<std::string>> env;
    std::string cwd;  // empty: this process's
  };

  static Result<std::unique_ptr<Subprocess>> Start(Options options);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output (without its line break); fails on
  // timeout or end of output.
  Result<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Waits until standard error holds `text`; false on timeout.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  std::string Stderr();

  // Waits for the exit; returns the exit status, or 128 + signal number.
  // Fails on timeout (the child keeps running).
  Result<int> Wait(std::chrono::milliseconds timeout);
  // True while the child has not exited.
  bool Running();
  void Signal(int sig);

 private:
  Subprocess() = default;

  pid_t pid_ = -1;
  std::optional<int> status_;
  UniqueFd stdout_;
  std::string outBuf_;
  std::thread errReader_;
  std::mutex errMu_;
  std::condition_variable errCv_;
  std::string err_;
  bool errDone_ = false;
};

// The value of an environment variable for a test, or `fallback`.
std::string EnvOr(const char* name, const std::string& fallback);

}  // namespace qelto::testing

#endif  // QELTO_SHELL_TESTING_SUBPROCESS_H_
