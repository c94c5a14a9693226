#include "util/log.h"

#include <ctime>
#include <mutex>

#include "util/log_platform.h"

namespace qelto {
namespace {

std::mutex& LogMutex() {
  // Leaked on purpose: threads may still log while static objects are destroyed.
  static auto* mu = new std::mutex;
  return *mu;
}

LogSink& Sink() {
  static auto* sink = new LogSink;
  return *sink;
}

}  // namespace

std::string LogStamp(long long unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm_local{};
  log_internal::LocalTime(t, &tm_local);
  char buf[32];
  const size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm_local);
  return std::string(buf, n);
}

void LogLine(std::string_view message) {
  // One line break ends each line, also for a message that carries its own
  // (relay output quoted whole, say).
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = LogStamp(static_cast<long long>(time(nullptr)));
  line.reserve(line.size() + message.size() + 2);
  line.push_back(' ');
  line.append(message);
  line.push_back('\n');

  std::lock_guard<std::mutex> lock(LogMutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  log_internal::WriteLine(line);
}

void SetLogSinkForTesting(LogSink sink) {
  std::lock_guard<std::mutex> lock(LogMutex());
  Sink() = std::move(sink);
}

}  // namespace qelto
