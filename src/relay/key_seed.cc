#include "relay/key_seed.h"

#include <algorithm>

#include "util/crypto.h"
#include "util/format.h"

namespace qelto {

void SecretBytes::push_back(uint8_t b) {
  if (data_.size() == data_.capacity()) {
    // Grow by hand so that the old storage is wiped, not just released.
    std::vector<uint8_t> bigger;
    bigger.reserve(data_.capacity() * 2 + 64);
    bigger.assign(data_.begin(), data_.end());
    Wipe();
    data_ = std::move(bigger);
  }
  data_.push_back(b);
}

void SecretBytes::Append(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) push_back(b[i]);
}

void SecretBytes::Wipe() {
  if (!data_.empty()) crypto::Wipe(data_.data(), data_.size());
  data_.clear();
}

namespace {

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string Base64Encode(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kAlphabet[v & 63] : '=');
  }
  return out;
}

Result<SecretBytes> DecodeBase64Strict(std::string_view text) {
  SecretBytes out;
  uint32_t quantum = 0;  // bits of the current 4-character group
  int have = 0;          // characters in the current group
  int pads = 0;          // "=" seen in the current group
  bool finished = false; // a padded group ended the data
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (finished) return Error(Format("illegal base64 data at input byte %d", i));
    if (c == '=') {
      // Padding may only fill the last one or two places of a group.
      if (have < 2) return Error(Format("illegal base64 data at input byte %d", i));
      ++pads;
      ++have;
      quantum <<= 6;
    } else {
      const int v = Base64Value(c);
      if (v < 0 || pads > 0) return Error(Format("illegal base64 data at input byte %d", i));
      quantum = (quantum << 6) | static_cast<uint32_t>(v);
      ++have;
    }
    if (have == 4) {
      const uint8_t b0 = static_cast<uint8_t>(quantum >> 16);
      const uint8_t b1 = static_cast<uint8_t>(quantum >> 8);
      const uint8_t b2 = static_cast<uint8_t>(quantum);
      out.push_back(b0);
      if (pads < 2) out.push_back(b1);
      if (pads < 1) out.push_back(b2);
      finished = pads > 0;
      quantum = 0;
      have = 0;
      pads = 0;
    }
  }
  if (have != 0) return Error(Format("illegal base64 data at input byte %d", text.size()));
  return out;
}

Result<SecretBytes> DecodeKeySeed(std::string_view keySeed) {
  auto decoded = DecodeBase64Strict(keySeed);
  if (!decoded.ok()) return Error::Wrap(decoded.error(), "解码 seed 失败: %w");
  if (decoded->size() != 32) {
    return Error(Format("无效的 Ed25519 seed 长度: 期望 %d 字节，实际 %d 字节", 32, decoded->size()));
  }
  return std::move(decoded).value();
}

Result<std::vector<uint8_t>> Ed25519PublicKey(const SecretBytes& seed) {
  if (seed.size() != 32) return Error("ed25519: seed must be 32 bytes");
  auto pub = crypto::Ed25519PublicFromSeed(seed.view());
  if (!pub.ok()) return Error::Wrap(pub.error(), "ed25519: cannot derive the public key: %w");
  return std::vector<uint8_t>(pub->begin(), pub->end());
}

namespace {

void PutU32(SecretBytes* b, uint32_t v) {
  const uint8_t be[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                         static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  b->Append(be, 4);
}

void PutString(SecretBytes* b, const void* p, size_t n) {
  PutU32(b, static_cast<uint32_t>(n));
  b->Append(p, n);
}

void PutString(SecretBytes* b, std::string_view s) { PutString(b, s.data(), s.size()); }

}  // namespace

Result<SecretBytes> OpenSSHPrivateKeyPem(const SecretBytes& seed) {
  auto pub = Ed25519PublicKey(seed);
  if (!pub.ok()) return pub.error();

  SecretBytes pubBlob;
  PutString(&pubBlob, "ssh-ed25519");
  PutString(&pubBlob, pub->data(), pub->size());

  // The private section: check words, the key, an empty comment, padding to
  // the cipher block size ("none" = 8).
  uint32_t check = 0;
  if (!crypto::RandomBytes(&check, sizeof(check)).ok()) {
    return Error("ed25519: no random bytes for the key container");
  }
  SecretBytes priv;
  PutU32(&priv, check);
  PutU32(&priv, check);
  PutString(&priv, "ssh-ed25519");
  PutString(&priv, pub->data(), pub->size());
  PutU32(&priv, 64);
  priv.Append(seed.data(), seed.size());
  priv.Append(pub->data(), pub->size());
  PutString(&priv, "");
  for (uint8_t pad = 1; priv.size() % 8 != 0; ++pad) priv.push_back(pad);

  SecretBytes blob;
  blob.Append("openssh-key-v1", 15);  // including its NUL
  PutString(&blob, "none");
  PutString(&blob, "none");
  PutString(&blob, "");
  PutU32(&blob, 1);
  PutString(&blob, pubBlob.data(), pubBlob.size());
  PutString(&blob, priv.data(), priv.size());

  std::string b64 = Base64Encode(blob.data(), blob.size());
  SecretBytes pem;
  const std::string_view head = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string_view tail = "-----END OPENSSH PRIVATE KEY-----\n";
  pem.Append(head.data(), head.size());
  for (size_t i = 0; i < b64.size(); i += 70) {
    const size_t n = std::min<size_t>(70, b64.size() - i);
    pem.Append(b64.data() + i, n);
    pem.push_back('\n');
  }
  pem.Append(tail.data(), tail.size());
  pem.push_back('\0');  // libssh takes a C string
  crypto::Wipe(b64.data(), b64.size());
  return pem;
}

std::string OpenSSHPublicKeyLine(const std::vector<uint8_t>& pub) {
  SecretBytes blob;
  PutString(&blob, "ssh-ed25519");
  PutString(&blob, pub.data(), pub.size());
  return "ssh-ed25519 " + Base64Encode(blob.data(), blob.size());
}

}  // namespace qelto
