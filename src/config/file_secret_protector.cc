/*
 * Encrypts and decrypts a text with AES-256-GCM under a 32-byte secret read from a private file,
 * with the machine's identity bound in as associated data. Protect loads the secret, making it
 * from random bytes on first need, draws a fresh nonce, encrypts, and returns the prefix followed
 * by the Base64 of nonce, ciphertext and tag. Unprotect checks the prefix and minimum size, loads
 * the secret without ever making it, and lets the GCM tag check reject any other secret, identity
 * or changed byte. No state is kept: each call rereads the secret file and rebuilds the associated
 * data.
 */
#include "config/file_secret_protector.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <memory>

#include "config/base64.h"
#include "config/file_io.h"
#include "util/format.h"

namespace qelto {
namespace {

constexpr size_t kSecretSize = 32;  // AES-256 key
// GCM's 96-bit nonce length; Protect sets it explicitly, and Unprotect uses the same value to
// split the blob.
constexpr size_t kNonceSize = 12;
// Full-length GCM tag, always the last 16 bytes of the blob.
constexpr size_t kTagSize = 16;
// Leads the associated data, so any change to this text makes every stored value fail to open.
constexpr std::string_view kContext = "qelto-keyseed-v1";

// Deleter for CipherCtx, so the OpenSSL context is freed on every return path, including early
// failures in the chained checks.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Views text as the unsigned byte pointers OpenSSL takes; the cast changes no bytes.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Strips spaces, tabs, CR and LF at both ends; an empty or all-whitespace input gives the empty
// string, e.g. " \n" gives "".
std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

FileSecretProtector::FileSecretProtector(Options opts) : options(std::move(opts)) {}

std::string FileSecretProtector::SecretPathFor(const std::string& configPath) {
  return configPath + ".secret";
}

std::string FileSecretProtector::MachineIdentityFrom(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    // A missing or unreadable file is skipped rather than reported, so the next path is tried.
    Result<std::string> text = config_internal::ReadWholeFile(p);
    if (!text.ok()) continue;
    const std::string id = Trim(*text);
    if (!id.empty() && id != "uninitialized") return id;
  }
  return "no-machine-id";
}

std::string FileSecretProtector::DefaultMachineIdentity() {
  return MachineIdentityFrom({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

// The NUL keeps the fixed context from running into the identity. The identity is asked for on
// every call, so a changed id file changes the associated data and older values stop opening.
std::string FileSecretProtector::associatedData() const {
  std::string ad(kContext);
  ad.push_back('\0');
  ad += options.machineIdentity ? options.machineIdentity() : DefaultMachineIdentity();
  return ad;
}

Result<std::string> FileSecretProtector::loadSecret(bool create) const {
  const std::string& path = options.secretPath;
  int err = 0;
  // Only a private file of ours: a secret that anyone else could have
  // planted or read protects nothing.
  Result<std::string> secret = config_internal::ReadPrivateFile(path, &err, kSecretSize + 1);
  // Only a missing file (ENOENT) leads to creation; any other read failure, or create=false from
  // Unprotect, goes on to the error handling below.
  if (!secret.ok() && err == ENOENT && create) {
    std::string fresh(kSecretSize, '\0');
    // RAND_bytes returns 1 only on success; on failure no file is written.
    if (RAND_bytes(Bytes(fresh), static_cast<int>(fresh.size())) != 1) {
      return Error("生成密钥失败: 随机数不可用");
    }
    bool created = false;
    // created stays false when the file already existed, as when another process won the race; the
    // secret is then reread so every caller uses the one file.
    if (Status s = config_internal::CreateFileOnce(path, fresh, 0600, &created); !s.ok()) {
      return s.error();
    }
    if (created) return fresh;
    // Another process made it first: use theirs.
    secret = config_internal::ReadPrivateFile(path, &err, kSecretSize + 1);
  }
  if (!secret.ok()) {
    // These errnos are reported as an unsafe secret file and refused, wrapping the original error.
    if (err == EPERM || err == ELOOP || err == EINVAL) {
      return Error::Wrap(secret.error(), Format("密钥文件 %s 不安全，拒绝使用: %%w", path));
    }
    return secret.error();
  }
  // Any length other than 32 is reported as damage rather than used as a key; e.g. a 5-byte file
  // fails here.
  if (secret->size() != kSecretSize) {
    return Error(Format("密钥文件 %s 已损坏: 长度为 %d 字节", path,
                        static_cast<long long>(secret->size())));
  }
  return secret;
}

Result<std::string> FileSecretProtector::Protect(std::string_view plain) {
  Result<std::string> secret = loadSecret(/*create=*/true);
  if (!secret.ok()) return secret.error();
  const std::string ad = associatedData();

  // GCM adds no padding, so the ciphertext has the plain text's length; e.g. a 44-byte seed gives
  // 12 + 44 + 16 = 72 bytes.
  std::string blob(kNonceSize + plain.size() + kTagSize, '\0');
  unsigned char* nonce = Bytes(blob);
  unsigned char* body = nonce + kNonceSize;
  if (RAND_bytes(nonce, kNonceSize) != 1) return Error("加密密钥种子失败: 随机数不可用");

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Order matters: choose the cipher, set the nonce length, then give key and nonce, then feed the
  // associated data with a null output buffer.
  bool ok = ctx != nullptr &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(*secret), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(ad), static_cast<int>(ad.size())) == 1;
  // The empty text skips the update; the tag still covers the associated data, so an empty value
  // round-trips.
  if (ok && !plain.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), body, &len, Bytes(plain), static_cast<int>(plain.size())) ==
             1 &&
         static_cast<size_t>(len) == plain.size();
  }
  // For GCM, Final writes no bytes; the tag is then placed right after the ciphertext.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), body + plain.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) == 1;
  if (!ok) return Error("加密密钥种子失败");
  return std::string(kPrefix) + config_internal::Base64Encode(blob);
}

Result<std::string> FileSecretProtector::Unprotect(std::string_view stored) {
  // substr clamps, so a text shorter than the prefix just fails to match.
  if (stored.substr(0, kPrefix.size()) != kPrefix) {
    return Error("不是受保护的密钥种子");
  }
  const auto blob = config_internal::Base64Decode(stored.substr(kPrefix.size()));
  // 28 bytes is the least that holds nonce and tag; exactly 28 is an encrypted empty text.
  if (!blob || blob->size() < kNonceSize + kTagSize) {
    return Error("受保护的密钥种子格式错误");
  }
  // create=false: a missing secret fails here instead of making a fresh one that could never open
  // this value.
  Result<std::string> secret = loadSecret(/*create=*/false);
  if (!secret.ok()) return secret.error();
  const std::string ad = associatedData();

  const size_t bodySize = blob->size() - kNonceSize - kTagSize;
  const unsigned char* nonce = Bytes(*blob);
  const unsigned char* body = nonce + kNonceSize;
  // Copied into a mutable string for the SET_TAG control call.
  std::string tag = blob->substr(kNonceSize + bodySize);
  std::string plain(bodySize, '\0');

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(*secret), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(ad), static_cast<int>(ad.size())) == 1;
  if (ok && bodySize > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), Bytes(plain), &len, body, static_cast<int>(bodySize)) == 1;
  }
  // The expected tag has to be set before Final, which compares against it.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, Bytes(tag)) == 1;
  // The tag check: fails for another secret, another machine or changed bytes.
  unsigned char tail[16];
  // GCM decryption writes no further bytes here; tail only gives Final an output buffer.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), tail, &len) == 1;
  if (!ok) {
    return Error("受保护的密钥种子无法解密（来自其他用户或其他机器，或已被修改）");
  }
  return plain;
}

// The secret goes beside the configuration as configPath + ".secret", and the empty
// machineIdentity selects DefaultMachineIdentity.
std::unique_ptr<SecretProtector> NewPlatformProtector(const std::string& configPath) {
  return std::make_unique<FileSecretProtector>(
      FileSecretProtector::Options{FileSecretProtector::SecretPathFor(configPath), nullptr});
}

}  // namespace qelto
