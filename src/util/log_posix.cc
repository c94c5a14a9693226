/*
 * POSIX side of the logger: localtime_r supplies the stamps, and a write loop puts whole lines on
 * standard error.
 */
#include <unistd.h>

#include <cerrno>

#include "util/log_platform.h"

namespace qelto::log_internal {

bool LocalTime(std::time_t t, std::tm* out) { return localtime_r(&t, out) != nullptr; }

void WriteLine(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      // An interrupted write is retried; any other error drops the rest of the line.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace qelto::log_internal
