/*
 * Expands the directives described in format.h in one left-to-right pass, taking arguments
 * strictly in order.
 */
#include "util/format.h"

namespace qelto {

std::string FormatTexts(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out.push_back(c);
      continue;
    }
    const char verb = format[i + 1];
    if (verb == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    if ((verb == 's' || verb == 'd' || verb == 'v' || verb == 'w') && next < args.size()) {
      out.append(args[next++]);
      ++i;
      continue;
    }
    // An unknown letter, or a directive with no argument left, keeps its '%' and the letter is
    // copied on the next round: "%s %s" with one argument "a" gives "a %s".
    out.push_back(c);
  }
  return out;
}

}  // namespace qelto
