#ifndef QELTO_SHELL_TESTING_WIN_PROCESS_H_
#define QELTO_SHELL_TESTING_WIN_PROCESS_H_

// Windows only.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/result.h"

namespace qelto::testing {

// A child process for the Windows tests, with its standard output read line
// by line on a thread of its own; standard error is inherited. The destructor
// kills it (TerminateProcess) and waits for it. Not thread-safe: one test
// thread drives it.
class WinProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // UTF-8; argv[0] is the program's path
    // Environment changes on top of this process's environment; nullopt
    // removes the variable.
    std::map<std::string, std::optional<std::string>> env;
    std::string cwd;  // empty: this process's
  };

  static Result<std::unique_ptr<WinProcess>> Start(Options options);
  ~WinProcess();
  WinProcess(const WinProcess&) = delete;
  WinProcess& operator=(const WinProcess&) = delete;

  unsigned long pid() const { return pid_; }

  // The next line of standard output (without "\r\n" or "\n"); fails on
  // timeout or at the end of the output.
  Result<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Waits for the exit and returns the exit code; fails on timeout.
  Result<unsigned long> Wait(std::chrono::milliseconds timeout);
  bool Running();
  // Ends it at once, as a crash would (no clean-up of its own runs).
  void Kill();

 private:
  WinProcess() = default;
  void readOutput();

  void* process_ = nullptr;  // HANDLE
  void* stdout_ = nullptr;   // HANDLE, read end of the pipe
  unsigned long pid_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::string partial_;
  bool ended_ = false;
};

// Quotes one argument the way CommandLineToArgvW and the C runtime read it.
std::wstring QuoteArgument(const std::wstring& arg);

}  // namespace qelto::testing

#endif  // QELTO_SHELL_TESTING_WIN_PROCESS_H_
