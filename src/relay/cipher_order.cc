#include "relay/cipher_order.h"

#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace qelto {

bool HasAesInstructions() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__) && defined(__linux__)
  const unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) && (caps & HWCAP_PMULL);
#else
  return false;
#endif
}

std::string OfferedCiphers() {
  // libssh's default order puts ChaCha20-Poly1305 first, the better choice
  // without AES instructions. With them AES-GCM moves to the front, the way
  // several SSH clients order it; the rest of the list is libssh's own.
  if (!HasAesInstructions()) return {};
  return "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
         "aes256-ctr,aes192-ctr,aes128-ctr";
}

}  // namespace qelto
