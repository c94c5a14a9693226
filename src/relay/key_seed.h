#ifndef QELTO_RELAY_KEY_SEED_H_
#define QELTO_RELAY_KEY_SEED_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace qelto {

// A byte buffer that wipes itself when it goes away or shrinks; holds the
// seed and the private key text. Not thread-safe (a value).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : data_(n) {}
  ~SecretBytes() { Wipe(); }
  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      Wipe();
      data_ = std::move(o.data_);
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  uint8_t* data() { return data_.data(); }
  const uint8_t* data() const { return data_.data(); }
  size_t size() const { return data_.size(); }
  void push_back(uint8_t b);
  void Append(const void* p, size_t n);
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data_.data()), data_.size()};
  }
  void Wipe();

 private:
  std::vector<uint8_t> data_;
};

// Decodes standard Base64 (RFC 4648 section 4) strictly: "=" padding is
// required, carriage returns and line feeds are skipped, every other byte
// outside the alphabet is an error; bits that the padding cuts off are
// ignored. The error text names the offending byte's offset.
Result<SecretBytes> DecodeBase64Strict(std::string_view text);

// Decodes a key seed and checks its length; the errors carry the login's
// message texts ("解码 seed 失败: %w", "无效的 Ed25519 seed 长度: ...").
Result<SecretBytes> DecodeKeySeed(std::string_view keySeed);

// Derives the Ed25519 public key (RFC 8032) of a 32-byte seed.
// REQUIRES: seed.size() == 32
Result<std::vector<uint8_t>> Ed25519PublicKey(const SecretBytes& seed);

// Builds an unencrypted OpenSSH private key file ("openssh-key-v1", PEM
// armoured) holding the seed and its derived public key, for libssh to import.
// REQUIRES: seed.size() == 32
Result<SecretBytes> OpenSSHPrivateKeyPem(const SecretBytes& seed);

// "ssh-ed25519 AAAA..." of a 32-byte public key.
std::string OpenSSHPublicKeyLine(const std::vector<uint8_t>& pub);

std::string Base64Encode(const uint8_t* p, size_t n);

}  // namespace qelto

#endif  // QELTO_RELAY_KEY_SEED_H_
