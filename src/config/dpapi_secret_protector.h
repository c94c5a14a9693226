#ifndef QELTO_CONFIG_DPAPI_SECRET_PROTECTOR_H_
#define QELTO_CONFIG_DPAPI_SECRET_PROTECTOR_H_

#include <string_view>

#include "config/secret_protector.h"

namespace qelto {

// The Windows protector: the data protection API in user scope
// (CryptProtectData without CRYPTPROTECT_LOCAL_MACHINE), so only the same user
// account on the same machine can open a value. A fixed entropy text ties the
// value to this use.
//
// Stored text: "dpapi1:" followed by the standard Base64 of the DPAPI blob.
// The colon is outside the Base64 alphabet, so no stored text is ever taken
// for a plain seed.
//
// Thread-safe: no state.
class DpapiSecretProtector : public SecretProtector {
 public:
  static constexpr std::string_view kPrefix = "dpapi1:";

  Result<std::string> Protect(std::string_view plain) override;
  Result<std::string> Unprotect(std::string_view stored) override;
};

}  // namespace qelto

#endif  // QELTO_CONFIG_DPAPI_SECRET_PROTECTOR_H_
