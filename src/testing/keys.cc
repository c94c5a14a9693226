#include "testing/keys.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <vector>

#include "util/format.h"
#include "util/unique_fd.h"

namespace qelto::testing {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= uint32_t{p[i + 1]} << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string Base64(const Bytes& b) { return Base64(b.data(), b.size()); }

// Plain RFC 4648 decoding; test input is trusted to be well formed apart from
// its length, so only the alphabet and the padding are checked.
Result<Bytes> Unbase64(std::string_view text) {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad) return Error("padding inside Base64 text");
    const char* pos = std::char_traits<char>::find(kAlphabet, 64, c);
    if (!pos) return Error(Format("invalid Base64 character %s", std::string(1, c)));
    acc = (acc << 6) | uint32_t(pos - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t((acc >> bits) & 0xff));
    }
  }
  return out;
}

void PutU32(Bytes* b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b->push_back(uint8_t(v >> s));
}
void PutString(Bytes* b, const void* p, size_t n) {
  PutU32(b, uint32_t(n));
  auto* c = static_cast<const uint8_t*>(p);
  b->insert(b->end(), c, c + n);
}
void PutString(Bytes* b, std::string_view s) { PutString(b, s.data(), s.size()); }

struct KeyPair {
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 32> pub{};
  ~KeyPair() { OPENSSL_cleanse(seed.data(), seed.size()); }
};

Result<KeyPair> Derive(std::string_view seedBase64) {
  auto raw = Unbase64(seedBase64);
  if (!raw.ok()) return raw.error();
  if (raw->size() != 32) {
    OPENSSL_cleanse(raw->data(), raw->size());
    return Error(Format("seed is %d bytes, not 32", raw->size()));
  }
  KeyPair kp;
  std::copy(raw->begin(), raw->end(), kp.seed.begin());
  OPENSSL_cleanse(raw->data(), raw->size());
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kp.seed.data(), 32);
  if (!pkey) return Error("EVP_PKEY_new_raw_private_key failed");
  size_t len = kp.pub.size();
  int rc = EVP_PKEY_get_raw_public_key(pkey, kp.pub.data(), &len);
  EVP_PKEY_free(pkey);
  if (rc != 1 || len != 32) return Error("EVP_PKEY_get_raw_public_key failed");
  return kp;
}

Bytes PublicBlob(const std::array<uint8_t, 32>& pub) {
  Bytes blob;
  PutString(&blob, "ssh-ed25519");
  PutString(&blob, pub.data(), pub.size());
  return blob;
}

}  // namespace

std::string RandomSeed() {
  std::array<uint8_t, 32> seed{};
  if (RAND_bytes(seed.data(), int(seed.size())) != 1) std::abort();
  std::string out = Base64(seed.data(), seed.size());
  OPENSSL_cleanse(seed.data(), seed.size());
  return out;
}

Result<std::string> PublicKeyLineFromSeed(std::string_view seedBase64) {
  auto kp = Derive(seedBase64);
  if (!kp.ok()) return kp.error();
  return "ssh-ed25519 " + Base64(PublicBlob(kp->pub));
}

namespace {

Status WriteKeyFile(const KeyPair& signing, const std::array<uint8_t, 32>& claimed, const std::string& path) {
  const KeyPair* kp = &signing;
  // openssh-key-v1, unencrypted: magic, cipher/kdf "none", one key, the public
  // blob, then the private section (check words, key, comment, padding 1,2,3..).
  Bytes priv;
  uint32_t check = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
  PutU32(&priv, check);
  PutU32(&priv, check);
  PutString(&priv, "ssh-ed25519");
  PutString(&priv, claimed.data(), 32);
  Bytes both(kp->seed.begin(), kp->seed.end());
  both.insert(both.end(), claimed.begin(), claimed.end());
  PutString(&priv, both.data(), both.size());
  OPENSSL_cleanse(both.data(), both.size());
  PutString(&priv, "test");
  for (uint8_t pad = 1; priv.size() % 8 != 0; ++pad) priv.push_back(pad);

  Bytes blob;
  const char magic[] = "openssh-key-v1";
  blob.insert(blob.end(), magic, magic + sizeof magic);  // with its NUL
  PutString(&blob, "none");
  PutString(&blob, "none");
  PutString(&blob, "");
  PutU32(&blob, 1);
  Bytes pubBlob = PublicBlob(claimed);
  PutString(&blob, pubBlob.data(), pubBlob.size());
  PutString(&blob, priv.data(), priv.size());
  OPENSSL_cleanse(priv.data(), priv.size());

  std::string b64 = Base64(blob);
  OPENSSL_cleanse(blob.data(), blob.size());
  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) text += b64.substr(i, 70) + "\n";
  text += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(b64.data(), b64.size());

  ::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return Error(Format("open %s failed", path));
  bool ok = ::write(fd.get(), text.data(), text.size()) == ssize_t(text.size());
  OPENSSL_cleanse(text.data(), text.size());
  if (!ok) return Error(Format("write %s failed", path));
  return OkStatus();
}

}  // namespace

Status WriteOpenSshPrivateKey(std::string_view seedBase64, const std::string& path) {
  auto kp = Derive(seedBase64);
  if (!kp.ok()) return kp.error();
  return WriteKeyFile(*kp, kp->pub, path);
}

Status WriteMismatchedOpenSshPrivateKey(std::string_view signingSeed, std::string_view claimedSeed,
                                        const std::string& path) {
  auto signing = Derive(signingSeed);
  if (!signing.ok()) return signing.error();
  auto claimed = Derive(claimedSeed);
  if (!claimed.ok()) return claimed.error();
  return WriteKeyFile(*signing, claimed->pub, path);
}

Result<std::string> Fingerprint(std::string_view publicKeyLine) {
  auto sp = publicKeyLine.find(' ');
  if (sp == std::string_view::npos) return Error("public key line without a space");
  std::string_view rest = publicKeyLine.substr(sp + 1);
  rest = rest.substr(0, rest.find(' '));
  auto blob = Unbase64(rest);
  if (!blob.ok()) return blob.error();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_Digest(blob->data(), blob->size(), md, &mdLen, EVP_sha256(), nullptr) != 1) {
    return Error("SHA-256 failed");
  }
  std::string b64 = Base64(md, mdLen);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

}  // namespace qelto::testing
