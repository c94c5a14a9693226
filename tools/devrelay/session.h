#ifndef QELTO_TOOLS_DEVRELAY_SESSION_H_
#define QELTO_TOOLS_DEVRELAY_SESSION_H_

#include <libssh/libssh.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "relay_state.h"
#include "util/mutex.h"
#include "util/unique_fd.h"

namespace devrelay {

// Counters since the start; read by the "stats" control command.
struct Stats {
  std::atomic<int64_t> sessions{0};
  std::atomic<int64_t> sessionsTotal{0};
  std::atomic<int64_t> authenticated{0};
  std::atomic<int64_t> authRefused{0};
  std::atomic<int64_t> channels{0};
  std::atomic<int64_t> channelsTotal{0};
  std::atomic<int64_t> channelsRefused{0};
  std::atomic<int64_t> keepAlives{0};
  std::atomic<int64_t> execs{0};
};

// What the sessions share with the main thread. Thread-safe.
class Hub {
 public:
  std::shared_ptr<const State> state() const EXCLUDES(mu_) {
    qelto::MutexLock l(&mu_);
    return state_;
  }
  void setState(std::shared_ptr<const State> s) EXCLUDES(mu_) {
    qelto::MutexLock l(&mu_);
    state_ = std::move(s);
  }
  Stats stats;

 private:
  mutable qelto::Mutex mu_;
  std::shared_ptr<const State> state_ GUARDED_BY(mu_);
};

// One client connection of the relay, served by a thread of its own that makes
// every libssh call of its session: key exchange, login, the queries,
// keep-alives and the direct-tcpip channels with their target sockets.
// Thread-safe only through Drop() and finished(); the rest belongs to the
// session's thread.
class Session {
 public:
  // Takes ownership of `session` (accepted, key exchange not yet run).
  Session(Hub* hub, ssh_session session, int id);
  ~Session();  // joins the thread
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the session's thread; `onExit` is written to (an eventfd) when it ends.
  void Start(int onExit);
  // Ends the session at once: its TCP connection is shut down without an SSH
  // disconnect message. Returns at once; the thread ends soon after.
  void Drop() EXCLUDES(fdMu_);
  bool finished() const { return finished_.load(); }
  int id() const { return id_; }

  class Impl;  // the thread's state (session.cc)

 private:
  void run(int onExit);

  Hub* const hub_;
  ssh_session session_;
  const int id_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> dropped_{false};
  qelto::Mutex fdMu_;
  int fd_ GUARDED_BY(fdMu_) = -1;  // the session's socket while it is open
  qelto::UniqueFd wake_;           // eventfd: Drop() wakes the loop
};

}  // namespace devrelay

#endif  // QELTO_TOOLS_DEVRELAY_SESSION_H_
