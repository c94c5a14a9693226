/*
 * Checks the crypto interface against fixed answers: SHA-256 digests and RFC 8032 Ed25519 key
 * pairs, both compared as lowercase hex, plus the behaviour of random output and wiping. Hex and
 * Unhex convert between raw bytes and these hex test vectors.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "util/crypto.h"

namespace qelto::crypto {
namespace {

std::string Hex(const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The high nibble comes first, so byte 0xAB gives 'a' then 'b'.
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0xF]);
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  // Reads two digits at a time; an odd trailing digit is skipped, so "abc" gives the single byte
  // 0xab.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(CryptoTest, Sha256KnownAnswers) {
  struct Case {
    std::string input, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    const Sha256Digest d = Sha256(c.input);
    EXPECT_EQ(Hex(d.data(), d.size()), c.digest) << c.input;
  }
  // Embedded NUL bytes and non-ASCII text are hashed as bytes, not cut short.
  const std::string withNul("a\0b", 3);
  // Sha256("a") sees a one-byte C string, so equality here would mean the embedded NUL had cut the
  // input short.
  EXPECT_NE(Sha256(withNul), Sha256("a"));
  EXPECT_EQ(Sha256(withNul), Sha256(std::string_view("a\0b", 3)));
}

TEST(CryptoTest, Ed25519PublicKeyOfRfc8032Vectors) {
  struct Case {
    std::string seed, pub;
  } cases[] = {
      // RFC 8032 section 7.1, tests 1 and 2.
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
  };
  for (const auto& c : cases) {
    Result<Ed25519Public> pub = Ed25519PublicFromSeed(Unhex(c.seed));
    ASSERT_TRUE(pub.ok()) << pub.error().message();
    EXPECT_EQ(Hex(pub->data(), pub->size()), c.pub);
  }
}

TEST(CryptoTest, RandomBytesDifferAndWipeZeroes) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string buf(32, '\0');
    ASSERT_TRUE(RandomBytes(buf.data(), buf.size()).ok());
    seen.insert(buf);
  }
  // Eight distinct buffers out of eight, none of them all zeros, show that each call fills in
  // fresh bytes.
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen.count(std::string(32, '\0')), 0u);

  std::string secret = "a secret that must not stay";
  Wipe(secret.data(), secret.size());
  EXPECT_EQ(secret, std::string(secret.size(), '\0'));
  // A zero-length request must succeed even with a null buffer; both implementations return before
  // touching it.
  EXPECT_TRUE(RandomBytes(nullptr, 0).ok());
}

}  // namespace
}  // namespace qelto::crypto
