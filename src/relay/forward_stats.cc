/*
 * Stamps a forward's last failure in milliseconds since 1970 under the mutex, and builds snapshots
 * whose four counters are read lock-free while the failure text and its time are read together
 * under the lock.
 */
#include "relay/forward_stats.h"

#include <chrono>

namespace qelto {

void ForwardCounters::Failed(std::string text) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  MutexLock lock(&mu_);
  lastFailure_ = std::move(text);
  lastFailureAtMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

ForwardStats ForwardCounters::Snapshot() const {
  ForwardStats s;
  s.openConnections = open_.load(std::memory_order_relaxed);
  s.totalConnections = total_.load(std::memory_order_relaxed);
  s.bytesSent = sent_.load(std::memory_order_relaxed);
  s.bytesReceived = received_.load(std::memory_order_relaxed);
  // The counters above were read without the lock, so they may not match the failure's moment;
  // only the text and its time always belong together.
  MutexLock lock(&mu_);
  s.lastFailure = lastFailure_;
  s.lastFailureAtMs = lastFailureAtMs_;
  return s;
}

}  // namespace qelto
