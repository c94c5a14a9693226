#ifndef QELTO_RELAY_FORWARD_STATS_H_
#define QELTO_RELAY_FORWARD_STATS_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "util/mutex.h"

namespace qelto {

// What one running forward has done since it started.
struct ForwardStats {
  uint64_t openConnections = 0;   // forwarded connections open right now
  uint64_t totalConnections = 0;  // connections accepted since the start
  uint64_t bytesSent = 0;         // local program -> device
  uint64_t bytesReceived = 0;     // device -> local program
  std::string lastFailure;        // the last failure's message text; "" when none
  int64_t lastFailureAtMs = 0;    // when it happened, ms since 1970; 0 when none

  bool operator==(const ForwardStats&) const = default;
};

// The live counters of one forward. The session loop counts into them from
// its thread while the relay client reads snapshots from any thread; each
// accepted connection holds them for as long as it lives, so a connection that
// outlives its listener still counts (into counters nobody reads any more).
class ForwardCounters {
 public:
  void Accepted() {
    total_.fetch_add(1, std::memory_order_relaxed);
    open_.fetch_add(1, std::memory_order_relaxed);
  }
  void Closed() { open_.fetch_sub(1, std::memory_order_relaxed); }
  void Sent(uint64_t n) { sent_.fetch_add(n, std::memory_order_relaxed); }
  void Received(uint64_t n) { received_.fetch_add(n, std::memory_order_relaxed); }
  // Records `text` as the last failure, stamped with the current time.
  void Failed(std::string text) EXCLUDES(mu_);

  ForwardStats Snapshot() const EXCLUDES(mu_);

 private:
  std::atomic<uint64_t> open_{0};
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> received_{0};
  mutable Mutex mu_;
  std::string lastFailure_ GUARDED_BY(mu_);
  int64_t lastFailureAtMs_ GUARDED_BY(mu_) = 0;
};

}  // namespace qelto

#endif  // QELTO_RELAY_FORWARD_STATS_H_
