#ifndef QELTO_SHELL_SINGLE_INSTANCE_H_
#define QELTO_SHELL_SINGLE_INSTANCE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace qelto {

// One running instance per user, without a desktop session bus.
//
// Linux (single_instance_posix.cc): the instance that holds an exclusive
// flock(2) on "<dir>/<id>-<uid>.lock" is the primary; it listens on the Unix
// socket "<dir>/<id>-<uid>.sock". <dir> is $XDG_RUNTIME_DIR when that is a
// directory of ours with no access for others, else the private directory
// "<tmp>/<id>-<uid>" (mode 0700, made on first use, refused if it is a
// symbolic link, not ours, or open to others), where <tmp> is $TMPDIR or /tmp.
// The socket file a crashed primary leaves behind is replaced by the next one.
//
// Windows (single_instance_win.cc): the primary owns the named mutex
// "Local\<id>-<user SID>" and listens on the named pipe
// "\\.\pipe\<id>-<user SID>", both open to the user alone (and the pipe to
// local clients only). Ownership of a mutex whose owner died passes on (it is
// "abandoned"), so a crashed primary never blocks the next start either.
//
// A later start finds the lock taken, connects, sends its arguments and
// working directory and waits for the primary's acknowledgement. The lock is
// what settles two simultaneous starts (exactly one gets it) and it goes away
// with its process.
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

  // Where second starts reach the primary: the Unix socket's path, or the
  // pipe's name on Windows.
  const std::string& socketPath() const;
  // The lock: the lock file's path, or the mutex's name on Windows.
  const std::string& lockPath() const;

  // Whether `error` of Acquire means that another process holds the lock.
  static bool HeldByAnother(const Error& error);

  // The directory that Acquire would use for `id` (for tests and messages);
  // on Windows the names' common part, "Local\<id>-<user SID>".
  static Result<std::string> Directory(const std::string& id);

 private:
  struct Impl;  // the platform's lock and listener
  explicit SingleInstance(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace qelto

#endif  // QELTO_SHELL_SINGLE_INSTANCE_H_
