// Key seed decoding and the key that the relay client logs in with, checked
// against independent derivations (the test fixtures' OpenSSL code and
// ssh-keygen).

#include "relay/key_seed.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "relay/ssh_client.h"
#include "testing/keys.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace qelto {
namespace {

// RFC 8032 section 7.1, test 1.
constexpr char kRfcSeed[] = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
constexpr char kRfcPublicLine[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea";

struct SeedCase {
  const char* name;
  std::string text;
  // Empty: the seed is accepted. Otherwise the exact error message.
  std::string error;
};

std::vector<SeedCase> SeedCases() {
  const std::string valid = kRfcSeed;
  std::string dash = valid, underscore = valid;
  dash[3] = '-';
  underscore[10] = '_';
  return {
      {"valid", valid, ""},
      {"line break inside is skipped", valid.substr(0, 20) + "\n" + valid.substr(20), ""},
      {"CRLF around is skipped", "\r\n" + valid + "\r\n", ""},
      {"missing pad", valid.substr(0, 43), "解码 seed 失败: illegal base64 data at input byte 43"},
      {"url-safe dash", dash, "解码 seed 失败: illegal base64 data at input byte 3"},
      {"url-safe underscore", underscore, "解码 seed 失败: illegal base64 data at input byte 10"},
      {"space inside", valid.substr(0, 8) + " " + valid.substr(8), "解码 seed 失败: illegal base64 data at input byte 8"},
      {"data after the pad", valid + "AAAA", "解码 seed 失败: illegal base64 data at input byte 44"},
      {"pad too early", "A===", "解码 seed 失败: illegal base64 data at input byte 1"},
      // 31 bytes: 40 characters for 30 bytes plus "AQ==" for one more.
      {"31 bytes", valid.substr(0, 40) + "AQ==", "无效的 Ed25519 seed 长度: 期望 32 字节，实际 31 字节"},
      {"35 bytes", valid.substr(0, 40) + "AAAAAAA=", "无效的 Ed25519 seed 长度: 期望 32 字节，实际 35 字节"},
      {"empty", "", "无效的 Ed25519 seed 长度: 期望 32 字节，实际 0 字节"},
      {"only line breaks", "\n\r\n", "无效的 Ed25519 seed 长度: 期望 32 字节，实际 0 字节"},
  };
}

TEST(KeySeedTest, DecodingTable) {
  SecretBytes expected;
  {
    auto d = DecodeBase64Strict(kRfcSeed);
    ASSERT_TRUE(d.ok());
    expected = std::move(d).value();
  }
  for (const SeedCase& c : SeedCases()) {
    SCOPED_TRACE(c.name);
    auto r = DecodeKeySeed(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->view(), expected.view());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The same table through Connect: a bad seed fails before any network use and
// leaves the client as it was.
TEST(KeySeedTest, ConnectReportsSeedErrors) {
  SSHClient client(SSHClientOptions{});
  for (const SeedCase& c : SeedCases()) {
    if (c.error.empty()) continue;
    SCOPED_TRACE(c.name);
    Status s = client.Connect(c.text, "127.0.0.1:1", "qelto");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(client.GetConnectionInfo().keySeed, "");
  }
}

TEST(KeySeedTest, Base64RoundTripsAllLengths) {
  for (size_t n = 0; n < 40; ++n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + n);
    const std::string text = Base64Encode(bytes.data(), n);
    auto back = DecodeBase64Strict(text);
    ASSERT_TRUE(back.ok()) << text;
    ASSERT_EQ(back->size(), n);
    EXPECT_EQ(0, n ? memcmp(back->data(), bytes.data(), n) : 0);
  }
}

TEST(KeySeedTest, PublicKeyMatchesRfc8032AndFixtureDerivation) {
  auto seed = DecodeKeySeed(kRfcSeed);
  ASSERT_TRUE(seed.ok());
  auto pub = Ed25519PublicKey(seed.value());
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(OpenSSHPublicKeyLine(*pub), kRfcPublicLine);

  // Random seeds: our derivation equals the fixtures' independent one.
  for (int i = 0; i < 5; ++i) {
    const std::string text = testing::RandomSeed();
    auto s = DecodeKeySeed(text);
    ASSERT_TRUE(s.ok());
    auto p = Ed25519PublicKey(s.value());
    ASSERT_TRUE(p.ok());
    auto other = testing::PublicKeyLineFromSeed(text);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(OpenSSHPublicKeyLine(*p), *other);
  }
}

// The in-memory key container is a valid OpenSSH private key file: ssh-keygen
// reads it and derives the same public key.
TEST(KeySeedTest, ContainerIsReadByOpenSsh) {
  auto dir = testing::TempDir::Create();
  ASSERT_TRUE(dir.ok());
  const std::string text = testing::RandomSeed();
  auto seed = DecodeKeySeed(text);
  ASSERT_TRUE(seed.ok());
  auto pem = OpenSSHPrivateKeyPem(seed.value());
  ASSERT_TRUE(pem.ok());
  ASSERT_EQ(pem->view().back(), '\0');
  const std::string path = dir->File("id");
  {
    std::ofstream f(path);
    f << pem->view().substr(0, pem->size() - 1);
  }
  chmod(path.c_str(), 0600);
  auto derived = testing::RunCommand({"/usr/bin/ssh-keygen", "-y", "-f", path});
  ASSERT_TRUE(derived.ok()) << derived.error().message();
  auto expected = testing::PublicKeyLineFromSeed(text);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(derived->substr(0, expected->size()), *expected);
}

}  // namespace
}  // namespace qelto
