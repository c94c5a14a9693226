// Key seed decoding and the key that the relay client logs in with, against
// RFC 8032's vector. key_seed_openssh_test.cc checks it against independent
// derivations (the test fixtures' OpenSSL code and ssh-keygen) where those run.

#include "relay/key_seed.h"

#include <gtest/gtest.h>

#include <cstring>

#include "relay/session_loop.h"
#include "relay/ssh_client.h"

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

TEST(KeySeedTest, PublicKeyMatchesRfc8032) {
  auto seed = DecodeKeySeed(kRfcSeed);
  ASSERT_TRUE(seed.ok());
  auto pub = Ed25519PublicKey(seed.value());
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(OpenSSHPublicKeyLine(*pub), kRfcPublicLine);
}

// The key container carries the seed and its public key where OpenSSH's
// format puts them, and libssh imports it.
TEST(KeySeedTest, ContainerHoldsTheKeyAndLibsshImportsIt) {
  auto seed = DecodeKeySeed(kRfcSeed);
  ASSERT_TRUE(seed.ok());
  auto pem = OpenSSHPrivateKeyPem(seed.value());
  ASSERT_TRUE(pem.ok());
  ASSERT_EQ(pem->view().back(), '\0');
  const std::string_view text = pem->view();
  const std::string_view head = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  std::string body;
  for (char c : text.substr(head.size(), text.find("-----END") - head.size()))
    if (c != '\n') body += c;
  auto blob = DecodeBase64Strict(body);
  ASSERT_TRUE(blob.ok());
  const std::string_view b = blob->view();
  ASSERT_EQ(b.substr(0, 15), std::string_view("openssh-key-v1\0", 15));
  // The public key blob, then the private section holding seed || public.
  auto pub = Ed25519PublicKey(seed.value());
  ASSERT_TRUE(pub.ok());
  const std::string pubBytes(pub->begin(), pub->end());
  const std::string seedAndPub = std::string(seed->view()) + pubBytes;
  EXPECT_NE(b.find(pubBytes), std::string_view::npos);
  EXPECT_NE(b.find(seedAndPub), std::string_view::npos);

  SessionLoop loop;
  auto key = loop.ImportKey(pem.value());
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_TRUE(key->valid());
}

}  // namespace
}  // namespace qelto
