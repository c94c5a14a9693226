#ifndef QELTO_RELAY_CIPHER_ORDER_H_
#define QELTO_RELAY_CIPHER_ORDER_H_

#include <string>

namespace qelto {

// True when the processor has AES and carry-less multiply instructions, which
// make AES-GCM cheaper per byte than ChaCha20-Poly1305.
bool HasAesInstructions();

// The ciphers the relay client offers, best first, as an SSH comma list; empty
// to keep libssh's own order. The relay still picks the first of these that it
// supports, so a relay without AES-GCM gets the same session as before.
std::string OfferedCiphers();

}  // namespace qelto

#endif  // QELTO_RELAY_CIPHER_ORDER_H_
