#ifndef QELTO_UTIL_LOG_PLATFORM_H_
#define QELTO_UTIL_LOG_PLATFORM_H_

#include <ctime>
#include <string_view>

namespace qelto::log_internal {

// The logger's platform seams: log_posix.cc, log_win.cc. Thread-safe.

// Local calendar time of `t`; false when it cannot be had.
bool LocalTime(std::time_t t, std::tm* out);

// Writes a finished line (UTF-8) to the process's standard error, whole.
// Errors are dropped: there is nowhere left to report them.
void WriteLine(std::string_view line);

}  // namespace qelto::log_internal

#endif  // QELTO_UTIL_LOG_PLATFORM_H_
