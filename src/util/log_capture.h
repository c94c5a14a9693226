#ifndef QELTO_UTIL_LOG_CAPTURE_H_
#define QELTO_UTIL_LOG_CAPTURE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/log.h"

namespace qelto {

// Test helper: while alive, collects every log line (without its stamp and
// line break) instead of writing to stderr. Thread-safe.
class LogCapture {
 public:
  LogCapture() {
    SetLogSinkForTesting([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
      lines_.push_back(line.size() > 20 ? line.substr(20, line.size() - 21) : line);
      raw_.push_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { SetLogSinkForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<std::string> RawLines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return raw_;
  }
  bool Contains(const std::string& message) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_)
      if (l == message) return true;
    return false;
  }
  int Count(const std::string& message) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& l : lines_)
      if (l == message) ++n;
    return n;
  }
  // Waits until a line equal to `message` was logged, up to `timeout`.
  bool WaitFor(const std::string& message,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_)
        if (l == message) return true;
      return false;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
    raw_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::string> raw_;
};

}  // namespace qelto

#endif  // QELTO_UTIL_LOG_CAPTURE_H_
