#ifndef QELTO_CONFIG_FILE_SECRET_PROTECTOR_H_
#define QELTO_CONFIG_FILE_SECRET_PROTECTOR_H_

#include <functional>
#include <string>
#include <vector>

#include "config/secret_protector.h"

namespace qelto {

// The protector for platforms without a per-user data-protection service
// (Linux): AES-256-GCM under a random 32-byte secret kept in a file that only
// the user can read (mode 0600, made on first need beside the configuration),
// with the machine's identity bound in as associated data.
//
// Stored text: "aesgcm1:" followed by the standard Base64 of
//   nonce (12 random bytes) || ciphertext || GCM tag (16 bytes).
// The associated data is "qelto-keyseed-v1" NUL machine-identity, so a value
// opens only with the same secret file on a machine with the same identity.
//
// Thread-safe: every call reads the secret file afresh and keeps no state.
class FileSecretProtector : public SecretProtector {
 public:
  static constexpr std::string_view kPrefix = "aesgcm1:";

  struct Options {
    // Where the secret lives (made with mode 0600 when Protect first needs it).
    std::string secretPath;
    // Gives the machine's identity; DefaultMachineIdentity when empty.
    std::function<std::string()> machineIdentity;
  };

  explicit FileSecretProtector(Options options);

  Result<std::string> Protect(std::string_view plain) override;
  Result<std::string> Unprotect(std::string_view stored) override;

  // The secret file that belongs to the configuration at `configPath`.
  static std::string SecretPathFor(const std::string& configPath);

  // The first usable machine id among `paths` (trimmed; systemd's
  // "uninitialized" placeholder is skipped); without one the fixed text
  // "no-machine-id", so that the value stays bound to the secret alone
  // rather than to something that changes, such as the host name.
  static std::string MachineIdentityFrom(const std::vector<std::string>& paths);
  // MachineIdentityFrom /etc/machine-id, then /var/lib/dbus/machine-id.
  static std::string DefaultMachineIdentity();

 private:
  // Reads the 32-byte secret; when it is missing and `create` is set, makes it.
  Result<std::string> loadSecret(bool create) const;
  std::string associatedData() const;

  const Options options;
};

}  // namespace qelto

#endif  // QELTO_CONFIG_FILE_SECRET_PROTECTOR_H_
