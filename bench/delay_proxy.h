#ifndef QELTO_BENCH_DELAY_PROXY_H_
#define QELTO_BENCH_DELAY_PROXY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/result.h"
#include "util/unique_fd.h"

namespace qelto::bench {

// A TCP proxy on 127.0.0.1 that holds every byte for a fixed time in each
// direction before passing it on, so that a loopback path gets a round-trip
// time of twice that delay and no bandwidth limit. Bytes in flight are
// buffered up to a large cap per direction (then it stops reading, like a full
// pipe). Used only by the benchmark; one thread per direction per connection.
// Thread-safe to destroy while connections run (they are shut down).
class DelayProxy {
 public:
  static Result<std::unique_ptr<DelayProxy>> Start(uint16_t targetPort, std::chrono::microseconds oneWay);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  uint16_t port() const { return port_; }

 private:
  DelayProxy() = default;
  void acceptLoop();

  UniqueFd listener_;
  UniqueFd stop_;
  uint16_t port_ = 0;
  uint16_t target_ = 0;
  std::chrono::microseconds delay_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
  std::vector<int> sockets_;  // every accepted and connected socket, for shutdown
};

}  // namespace qelto::bench

#endif  // QELTO_BENCH_DELAY_PROXY_H_
