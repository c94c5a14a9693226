#ifndef QELTO_UTIL_WIN_TEXT_H_
#define QELTO_UTIL_WIN_TEXT_H_

// Windows only: the agent keeps every text in UTF-8; the system's wide calls
// take UTF-16. Thread-safe (pure).

#include <string>
#include <string_view>

namespace qelto::win {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring Widen(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view utf16);

// The system's message text of a Win32 error code (English or the user's
// language), without the trailing line break, with the code in decimal added.
std::string ErrorText(unsigned long code);

}  // namespace qelto::win

#endif  // QELTO_UTIL_WIN_TEXT_H_
