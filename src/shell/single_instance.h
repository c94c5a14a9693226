#ifndef QELTO_SHELL_SINGLE_INSTANCE_H_
#define QELTO_SHELL_SINGLE_INSTANCE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/result.h"
#include "util/unique_fd.h"

namespace qelto {

// One running instance per user, without a desktop session bus.
//
// The instance that holds an exclusive flock(2) on "<dir>/<id>-<uid>.lock" is
// the primary; it listens on the Unix socket "<dir>/<id>-<uid>.sock". A later
// start finds the lock taken, connects to the socket, sends its arguments and
// working directory and waits for the primary's acknowledgement. The lock is
// what settles two simultaneous starts (exactly one gets it) and it goes away
// with its process, so a crashed primary never blocks the next start; the
// socket file it leaves behind is replaced by the next primary.
//
// <dir> is $XDG_RUNTIME_DIR when that is a directory of ours with no access
// for others, else the private directory "<tmp>/<id>-<uid>" (mode 0700, made
// on first use, refused if it is a symbolic link, not ours, or open to
// others), where <tmp> is $TMPDIR or /tmp.
//
// Thread-safe: the primary's listener runs on a thread of its own and calls
// the handover callback there.
class SingleInstance {
 public:
  // What a second start handed over.
  struct Handover {
    std::vector<std::string> args;
    std::string cwd;
  };
  using HandoverFn = std::function<void(const Handover&)>;

  // The outcome of Acquire: this process is the primary (instance() set) or
  // it has handed its start over to the running primary (instance() null).
  struct Outcome {
    std::unique_ptr<SingleInstance> instance;
    bool secondary() const { return instance == nullptr; }
  };

  // Becomes the primary for `id`, or hands `args` and the working directory
  // to the running primary. `onHandover` (may be empty) runs in the primary
  // for every later start. Fails when the directory is unsafe or unusable, or
  // when the primary holds the lock but does not answer within `timeout`.
  static Result<Outcome> Acquire(const std::string& id, const std::vector<std::string>& args,
                                 HandoverFn onHandover,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Stops listening and releases the lock (the program never calls it: the
  // lock lives as long as the process).
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  const std::string& lockPath() const { return lockPath_; }

  // The directory that Acquire would use for `id` (for tests and messages).
  static Result<std::string> Directory(const std::string& id);

 private:
  SingleInstance() = default;
  void serve();

  UniqueFd lock_;
  UniqueFd listener_;
  std::string socketPath_;
  std::string lockPath_;
  HandoverFn onHandover_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace qelto

#endif  // QELTO_SHELL_SINGLE_INSTANCE_H_
