#ifndef QELTO_CONFIG_BASE64_H_
#define QELTO_CONFIG_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

namespace qelto::config_internal {

// Standard Base64 ("+/" alphabet, "=" padding). Pure functions, thread-safe.
std::string Base64Encode(std::string_view bytes);

// Decodes padded standard Base64. Returns nullopt for any character outside the
// alphabet, a length that is not a multiple of four, or misplaced padding.
// Unused low bits of the last group are not checked, so more than one text can
// decode to the same bytes.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace qelto::config_internal

#endif  // QELTO_CONFIG_BASE64_H_
