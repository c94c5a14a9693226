#ifndef QELTO_CONFIG_SECRET_PROTECTOR_H_
#define QELTO_CONFIG_SECRET_PROTECTOR_H_

#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qelto {

// Protects the key seed at rest: Protect turns the plain text into the text
// stored in the configuration file, Unprotect turns it back. A value protected
// for one user on one machine opens only for that user on that machine.
//
// Every stored text starts with a prefix that holds a character outside the
// Base64 alphabet, so no stored text can be taken for a plain seed.
//
// Implementations are thread-safe: they keep no state between calls.
class SecretProtector {
 public:
  virtual ~SecretProtector() = default;

  // Returns the stored text for `plain` (any text, the empty one included).
  // Fails when the platform's facility cannot protect; callers then write
  // nothing rather than the plain text.
  virtual Result<std::string> Protect(std::string_view plain) = 0;

  // Returns the plain text of a stored text made by Protect. Fails for a text
  // of another form, one made for another user or machine, or one that was
  // changed.
  virtual Result<std::string> Unprotect(std::string_view stored) = 0;
};

// True for a plain key seed as stored by older files: a standard Base64 text
// that decodes to exactly 32 bytes once carriage returns and line feeds are
// skipped.
bool IsPlainKeySeed(std::string_view text);

// The platform's protector for the configuration file at `configPath`. Each
// platform's source file defines it (file_secret_protector.cc on Linux).
std::unique_ptr<SecretProtector> NewPlatformProtector(const std::string& configPath);

}  // namespace qelto

#endif  // QELTO_CONFIG_SECRET_PROTECTOR_H_
