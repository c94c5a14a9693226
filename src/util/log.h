#ifndef QELTO_UTIL_LOG_H_
#define QELTO_UTIL_LOG_H_

#include <functional>
#include <string>
#include <string_view>

#include "util/format.h"

namespace qelto {

// The process-wide logger. Thread-safe: every line is written with one write(2)
// under a lock, so lines of different threads never interleave.
//
// Each line is "YYYY/MM/DD HH:MM:SS message\n" in local time, on standard error;
// line breaks at the end of the message are dropped first, so one ends it.
// A Windows program of the GUI subsystem, which has no console, writes every
// line to "%LOCALAPPDATA%\QeLTO Desktop\logs\qeltodesktop.log" as well; past
// 1 MiB that file becomes qeltodesktop.log.1 and a new one starts.
void LogLine(std::string_view message);

// printf-style convenience: Logf("[SSH] 连接成功: %s@%s", user, addr). Uses the
// agent's own formatter (util/format.h), so %v and %w take an Error or a text.
template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  LogLine(Format(format, args...));
}

// Test seam: while a sink is set, finished lines (with their stamp and line
// break) go to it instead of standard error. Pass nullptr to restore stderr.
using LogSink = std::function<void(const std::string& line)>;
void SetLogSinkForTesting(LogSink sink);

// "YYYY/MM/DD HH:MM:SS" for the given time in local time.
std::string LogStamp(long long unix_seconds);

}  // namespace qelto

#endif  // QELTO_UTIL_LOG_H_
