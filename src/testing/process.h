#ifndef QELTO_TESTING_PROCESS_H_
#define QELTO_TESTING_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "util/result.h"

namespace qelto::testing {

// Child-process helpers for the fixtures. Thread-safe (no shared state).

// Starts argv[0] (an absolute path) with the given descriptors as its
// standard input, output and error (-1: /dev/null for input, inherit for the
// others). Every other descriptor of this process is closed in the child.
Result<pid_t> Spawn(const std::vector<std::string>& argv, int stdinFd = -1, int stdoutFd = -1,
                    int stderrFd = -1);

// Runs argv to its end (at most timeoutMs) and returns its standard output and
// error together; fails with that text when it exits non-zero.
Result<std::string> RunCommand(const std::vector<std::string>& argv, int timeoutMs = 60000);

// Runs argv to its end with `input` on its standard input (then closed).
// `exitStatus` is the exit code, or 128 + the signal number when a signal
// ended it. Fails only when it cannot start or does not end within timeoutMs
// (it is killed then).
struct CommandResult {
  int exitStatus = -1;
  std::string output;  // standard output
  std::string errors;  // standard error
};
Result<CommandResult> RunCapture(const std::vector<std::string>& argv, const std::string& input = "",
                                 int timeoutMs = 60000);

// Waits for the child `pid` to end, at most timeoutMs (-1: no limit). Returns
// the waitpid status, or -1 when it did not end in time.
int WaitChild(pid_t pid, int timeoutMs);

// Every process below `root` (children, grandchildren, ...), read from /proc.
std::vector<pid_t> Descendants(pid_t root);

// Sends SIGSTOP to root and everything below it, top-down and repeated until
// no process that is not yet stopped appears, so that none forks behind our
// back. Returns every process it stopped, root first.
std::vector<pid_t> StopTree(pid_t root);

}  // namespace qelto::testing

#endif  // QELTO_TESTING_PROCESS_H_
