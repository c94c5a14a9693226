#include "config/secret_protector.h"

#include "config/base64.h"

namespace qelto {

bool IsPlainKeySeed(std::string_view text) {
  const auto bytes = config_internal::Base64Decode(text);
  return bytes.has_value() && bytes->size() == 32;
}

}  // namespace qelto
