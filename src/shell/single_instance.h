#ifndef QELTO_SHELL_SINGLE_INSTANCE_H_
#define QELTO_SHELL_SINGLE_INSTANCE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
// The primary serves hand-overs concurrently, each on a thread of its own
// with a short time limit, so that clients that connect and say nothing
// cannot hold up a real second start; past a cap of clients at once, a new
// connection is closed at once (the second start tries again).
//
// Thread-safe: the primary's listener runs on a thread of its own; the
// handover callback runs on the client threads, possibly several at once.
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
  // when the primary holds the lock but does not answer within `timeout`
  // (HeldByAnother then tells the error apart: no second instance may run).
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

  // Whether `error` of Acquire means that another process holds the lock.
  static bool HeldByAnother(const Error& error);

  // The directory that Acquire would use for `id` (for tests and messages).
  static Result<std::string> Directory(const std::string& id);

 private:
  SingleInstance() = default;
  void serve();
  void serveClient(UniqueFd conn);

  UniqueFd lock_;
  UniqueFd listener_;
  std::string socketPath_;
  std::string lockPath_;
  HandoverFn onHandover_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Client threads that run now; the destructor waits for them.
  std::mutex clientsMu_;
  std::condition_variable clientsDone_;
  int clients_ = 0;
};

}  // namespace qelto

#endif  // QELTO_SHELL_SINGLE_INSTANCE_H_
