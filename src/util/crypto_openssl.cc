/*
 * Implements the crypto interface on OpenSSL's EVP and RAND calls with no explicit setup step; the
 * derived key is held in a unique_ptr that frees it on every return.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "util/crypto.h"

namespace qelto::crypto {

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Status RandomBytes(void* out, size_t n) {
  if (n == 0) return OkStatus();
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    return Error("随机数不可用");
  }
  return OkStatus();
}

void Wipe(void* p, size_t n) {
  if (n > 0) OPENSSL_cleanse(p, n);
}

Result<Ed25519Public> Ed25519PublicFromSeed(std::string_view seed) {
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
      seed.size()));
  Ed25519Public out{};
  size_t len = out.size();
  // A null key (a seed OpenSSL rejects) and a public key of any length other than 32 bytes give
  // the same error; len is in/out and holds the buffer size going in.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 ||
      len != out.size()) {
    return Error("Ed25519 公钥推导失败");
  }
  return out;
}

}  // namespace qelto::crypto
