#ifndef QELTO_TESTING_KEYS_H_
#define QELTO_TESTING_KEYS_H_

#include <string>
#include <string_view>

#include "util/result.h"

namespace qelto::testing {

// Key helpers for tests and tools. They derive keys with OpenSSL on their own,
// independently of the relay client's code, so that a test compares two
// separate derivations. Thread-safe (no shared state).

// A fresh key seed: the standard Base64 (with "=" padding, 44 characters) of 32
// random bytes from OpenSSL's generator.
std::string RandomSeed();

// The OpenSSH public key line "ssh-ed25519 AAAA..." (no comment) of the
// Ed25519 key whose 32-byte seed is the Base64 text `seedBase64`. Fails when
// the text is not Base64 of exactly 32 bytes.
Result<std::string> PublicKeyLineFromSeed(std::string_view seedBase64);

// Writes the key pair of `seedBase64` as an unencrypted OpenSSH private key
// file ("-----BEGIN OPENSSH PRIVATE KEY-----"), mode 0600, so that the
// OpenSSH client (`ssh -i path`) logs in with the same key as the agent.
Status WriteOpenSshPrivateKey(std::string_view seedBase64, const std::string& path);

// Writes a deliberately broken key file: it claims the public key of
// `claimedSeed` but signs with the private key of `signingSeed`, so every
// signature it makes fails to verify. For checking that a server refuses a
// bad signature instead of trusting the offered key.
Status WriteMismatchedOpenSshPrivateKey(std::string_view signingSeed, std::string_view claimedSeed,
                                        const std::string& path);

// "SHA256:..." fingerprint of a public key line, as `ssh-keygen -lf` prints it.
Result<std::string> Fingerprint(std::string_view publicKeyLine);

}  // namespace qelto::testing

#endif  // QELTO_TESTING_KEYS_H_
