#ifndef QELTO_UTIL_CRYPTO_H_
#define QELTO_UTIL_CRYPTO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace qelto::crypto {

// The few primitives the agent needs, behind one interface: OpenSSL on Linux
// (crypto_openssl.cc), libgcrypt on Windows (crypto_gcrypt.cc). All functions
// are thread-safe.

using Sha256Digest = std::array<uint8_t, 32>;
using Ed25519Public = std::array<uint8_t, 32>;

// SHA-256 (FIPS 180-4) of `data`.
Sha256Digest Sha256(std::string_view data);

// Fills `out` with `n` bytes from the system's secure random source. Fails
// only when that source is unavailable.
Status RandomBytes(void* out, size_t n);

// Overwrites `n` bytes at `p` with zeros in a way the compiler cannot drop.
void Wipe(void* p, size_t n);

// The Ed25519 public key (RFC 8032) of a 32-byte seed.
// REQUIRES: seed.size() == 32
Result<Ed25519Public> Ed25519PublicFromSeed(std::string_view seed);

}  // namespace qelto::crypto

#endif  // QELTO_UTIL_CRYPTO_H_
