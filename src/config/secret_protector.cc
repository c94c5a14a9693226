#include "config/secret_protector.h"

#include <string>

#include "config/base64.h"

namespace qelto {

bool IsPlainKeySeed(std::string_view text) {
  // Line breaks are skipped, as the login's decoder skips them: a seed that
  // was pasted into the file with one still logs in.
  std::string joined;
  joined.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') joined.push_back(c);
  }
  const auto bytes = config_internal::Base64Decode(joined);
  return bytes.has_value() && bytes->size() == 32;
}

}  // namespace qelto
