#ifndef QELTO_UTIL_FORMAT_H_
#define QELTO_UTIL_FORMAT_H_

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qelto {

// The message texts of the agent are written with Go-like directives: %s a
// text, %d a decimal integer, %v any value's default text, %w the message of a
// wrapped error, %% a percent sign. Format replaces them in order with the
// arguments' texts; every directive takes the next argument whatever its
// letter, so the argument's type decides its text. Missing arguments leave the
// directive as it stands. Thread-safe (pure).
inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(std::string_view s) { return std::string(s); }
inline std::string ToText(const char* s) { return s ? s : ""; }
inline std::string ToText(const Error& e) { return e.message(); }
inline std::string ToText(bool b) { return b ? "true" : "false"; }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string ToText(T v) {
  return std::to_string(v);
}

std::string FormatTexts(std::string_view format, const std::vector<std::string>& args);

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  return FormatTexts(format, std::vector<std::string>{ToText(args)...});
}

}  // namespace qelto

#endif  // QELTO_UTIL_FORMAT_H_
