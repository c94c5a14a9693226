/*
 * Implements the crypto interface on libgcrypt. Every entry point except Wipe first runs a
 * one-time library setup and then calls libgcrypt directly, with RAII holders releasing the
 * S-expressions and EC contexts it creates. The Ed25519 public key comes from building a
 * private-key S-expression out of the seed and asking an EC context built from it for its public
 * point.
 */
#include <gcrypt.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "util/crypto.h"
#include "util/format.h"

namespace qelto::crypto {
namespace {

// libgcrypt wants one initialisation per process before any other call.
void EnsureInit() {
  // call_once makes concurrent first callers wait until setup has ended, so no thread reaches
  // libgcrypt before initialisation is marked finished.
  static std::once_flag once;
  std::call_once(once, [] {
    (void)gcry_check_version(nullptr);
    // Secure memory is switched off first, and only then is initialisation marked finished, which
    // is the order libgcrypt's setup expects.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpFree>;

struct CtxFree {
  void operator()(gcry_ctx_t c) const { gcry_ctx_release(c); }
};

Error GcryError(std::string_view what, gcry_error_t err) {
  return Error(Format("%s: %s", what, gcry_strerror(err)));
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  EnsureInit();
  Sha256Digest out{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), data.data(), data.size());
  return out;
}

Status RandomBytes(void* out, size_t n) {
  EnsureInit();
  // gcry_randomize returns nothing, so this version reports success for every call, n == 0
  // included.
  if (n > 0) gcry_randomize(out, n, GCRY_STRONG_RANDOM);
  return OkStatus();
}

void Wipe(void* p, size_t n) {
  if (n == 0) return;
  // A volatile pointer keeps the stores from being optimised away.
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = 0;
}

Result<Ed25519Public> Ed25519PublicFromSeed(std::string_view seed) {
  EnsureInit();
  gcry_sexp_t raw = nullptr;
  // An EdDSA key given by its seed ("d"); the curve computes "q" on request.
  gcry_error_t err = gcry_sexp_build(&raw, nullptr,
                                     "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                                     static_cast<int>(seed.size()), seed.data());
  if (err) return GcryError("Ed25519 公钥推导失败", err);
  Sexp key(raw);
  gcry_ctx_t rawCtx = nullptr;
  err = gcry_mpi_ec_new(&rawCtx, key.get(), nullptr);
  if (err) return GcryError("Ed25519 公钥推导失败", err);
  std::unique_ptr<gcry_context, CtxFree> ctx(rawCtx);
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx.get(), 0);
  if (q == nullptr) return Error("Ed25519 公钥推导失败");
  unsigned int bits = 0;
  const auto* bytes = static_cast<const unsigned char*>(gcry_mpi_get_opaque(q, &bits));
  Ed25519Public out{};
  // An encoded Ed25519 point is 32 bytes, so opaque data of any size other than 256 bits is
  // treated as a failed derivation.
  const bool ok = bytes != nullptr && bits == out.size() * 8;
  if (ok) std::memcpy(out.data(), bytes, out.size());
  // q is released before the result is checked, so neither return path leaks it.
  gcry_mpi_release(q);
  if (!ok) return Error("Ed25519 公钥推导失败");
  return out;
}

}  // namespace qelto::crypto
