#include <windows.h>

#include "util/log_platform.h"

namespace qelto::log_internal {

bool LocalTime(std::time_t t, std::tm* out) { return localtime_s(out, &t) == 0; }

void WriteLine(std::string_view line) {
  // The bytes as they are (UTF-8), not through the console's code page.
  const HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    DWORD written = 0;
    const DWORD chunk = left > 65536 ? 65536 : static_cast<DWORD>(left);
    if (!::WriteFile(h, p, chunk, &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

}  // namespace qelto::log_internal
