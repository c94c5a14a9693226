/*
 * Tests the key-seed protection: the plain-seed form check, the Base64 helpers, and
 * FileSecretProtector's round trip, its binding to secret and machine, rejection of changed
 * values, broken secret files, concurrent first use and machine-id lookup. Each test works in its
 * own ScratchDir, and Protector fixes the machine identity through Options so results do not
 * depend on the host's id files. The last test goes through NewPlatformProtector to check where
 * the platform's protector keeps its secret.
 */
#include "config/secret_protector.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "config/base64.h"
#include "config/file_secret_protector.h"
#include "config/test_support.h"

namespace qelto {
namespace {

using config_test::ScratchDir;

constexpr const char* kSeed = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

// The callback returns the captured text; two protectors sharing a secret path but given different
// texts stand for two machines.
FileSecretProtector Protector(const std::string& secretPath, std::string machine = "machine-1") {
  return FileSecretProtector(
      FileSecretProtector::Options{secretPath, [machine] { return machine; }});
}

// Covers padded, unpadded, wrongly sized, other-alphabet, whitespace-carrying and prefixed texts;
// only CR and LF are skipped, so a tab or a leading space makes a text not a plain seed.
TEST(SecretProtectorTest, PlainSeedForm) {
  const struct {
    std::string text;
    bool plain;
  } cases[] = {
      {kSeed, true},
      {"//////////////////////////////////////////8=", true},
      {"//////////////////////////////////////////+=", true},  // same bytes, other text
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", true},
      {"", false},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},     // 33 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", false},     // 31 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},      // unpadded
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-=", false},     // URL alphabet
      // Line breaks are skipped, as the login's decoder skips them.
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n", true},
      {"AAAAAAAAAAAAAAAAAAAAAA\r\nAAAAAAAAAAAAAAAAAAAAA=", true},
      {"\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\r", true},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\t", false},
      {" AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=AAA", false},     // pad inside
      {"aesgcm1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},
  };
  // Streaming the text makes a failing case name itself.
  for (const auto& c : cases) EXPECT_EQ(IsPlainKeySeed(c.text), c.plain) << c.text;
}

// The inputs cover every length remainder modulo 3, the empty input, and the bytes 0 and 0xff;
// encoded length must be a multiple of 4 and decoding must give the bytes back.
TEST(SecretProtectorTest, Base64) {
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("foob"), std::string("\0\xff\x10", 3)}) {
    const std::string text = config_internal::Base64Encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(config_internal::Base64Decode(text), bytes) << text;
  }
  // One fixed vector pins the standard alphabet and the padding.
  EXPECT_EQ(config_internal::Base64Encode("foob"), "Zm9vYg==");
}

TEST(SecretProtectorTest, RoundTripAndSecretFile) {
  ScratchDir dir;
  const std::string secret = dir.File("config.json.secret");
  FileSecretProtector p = Protector(secret);
  // The seed, the empty text, and non-ASCII text with control and high bytes must all round-trip.
  for (std::string plain : {std::string(kSeed), std::string(), std::string("任意文本 \x01\xff")}) {
    Result<std::string> stored = p.Protect(plain);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_EQ(stored->rfind("aesgcm1:", 0), 0u);
    EXPECT_FALSE(IsPlainKeySeed(*stored));
    // The stored text must not contain the plain text; for the empty text, which every string
    // contains, the byte 0x01 is searched for instead.
    EXPECT_EQ(stored->find(plain.empty() ? "\x01" : plain), std::string::npos);
    Result<std::string> back = p.Unprotect(*stored);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
  // A fresh nonce every time.
  EXPECT_NE(*p.Protect(kSeed), *p.Protect(kSeed));

  // The secret file made on first Protect has mode 0600 and holds exactly the 32 raw bytes.
  EXPECT_EQ(config_test::ModeOf(secret), 0600u);
  EXPECT_EQ(config_test::ReadFileOrDie(secret).size(), 32u);
  // No temporary file stays behind.
  EXPECT_EQ(config_test::ListDir(dir.path()), std::vector<std::string>{"config.json.secret"});

  // A second protector with the same secret and machine opens the value.
  FileSecretProtector again = Protector(secret);
  // Opening on a second instance shows nothing needed is held by the first.
  EXPECT_EQ(*again.Unprotect(*p.Protect(kSeed)), kSeed);
}

// A stored value must fail with another machine identity, another secret file, or a missing secret
// file.
TEST(SecretProtectorTest, OpensOnlyForTheSameSecretAndMachine) {
  ScratchDir dir;
  FileSecretProtector p = Protector(dir.File("a.secret"), "machine-1");
  const std::string stored = *p.Protect(kSeed);

  FileSecretProtector otherMachine = Protector(dir.File("a.secret"), "machine-2");
  EXPECT_FALSE(otherMachine.Unprotect(stored).ok());

  // Another user (another secret) on the same machine.
  FileSecretProtector otherUser = Protector(dir.File("b.secret"), "machine-1");
  // Making b.secret first means the failure below comes from the tag check, not from a missing
  // file; the message checked is Unprotect's decryption error.
  ASSERT_TRUE(otherUser.Protect("x").ok());  // makes b.secret
  Result<std::string> r = otherUser.Unprotect(stored);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("无法解密"), std::string::npos) << r.error().message();

  // A lost secret: the value no longer opens, and Unprotect does not make a
  // new secret.
  FileSecretProtector lost = Protector(dir.File("missing.secret"), "machine-1");
  EXPECT_FALSE(lost.Unprotect(stored).ok());
  // Unprotect loads with create=false, so the missing secret stays missing.
  EXPECT_FALSE(config_test::Exists(dir.File("missing.secret")));
}

TEST(SecretProtectorTest, RejectsChangedValues) {
  ScratchDir dir;
  FileSecretProtector p = Protector(dir.File("s"));
  const std::string stored = *p.Protect(kSeed);
  // 8 is the length of the "aesgcm1:" prefix.
  const std::string body = stored.substr(8);
  const std::string raw = *config_internal::Base64Decode(body);

  std::vector<std::string> changed;
  // Each byte of nonce, ciphertext and tag flipped in turn.
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string b = raw;
    b[i] = static_cast<char>(b[i] ^ 0x01);
    changed.push_back("aesgcm1:" + config_internal::Base64Encode(b));
  }
  changed.push_back("aesgcm1:" + config_internal::Base64Encode(raw.substr(0, raw.size() - 1)));
  changed.push_back("aesgcm1:" + config_internal::Base64Encode(raw + "x"));
  // 27 bytes is one short of nonce plus tag, so it is refused before any decryption.
  changed.push_back("aesgcm1:" + config_internal::Base64Encode(raw.substr(0, 27)));
  // An empty and a non-Base64 body, then a wrong-case, missing and other-version prefix.
  changed.push_back("aesgcm1:");
  changed.push_back("aesgcm1:!!!!");
  changed.push_back("AESGCM1:" + body);
  changed.push_back(body);
  changed.push_back(std::string("aesgcm2:") + body);
  for (const auto& c : changed) EXPECT_FALSE(p.Unprotect(c).ok()) << c;
  // The unchanged value still opens, so the failures above come from the changes alone.
  EXPECT_TRUE(p.Unprotect(stored).ok());
}

TEST(SecretProtectorTest, BrokenSecretFileFails) {
  ScratchDir dir;
  FileSecretProtector ok = Protector(dir.File("s"));
  const std::string stored = *ok.Protect(kSeed);
  // Replaces the secret with 5 bytes; both calls must then fail the length check rather than use
  // it or make a new one.
  config_test::WriteFileOrDie(dir.File("s"), "short", 0600);
  FileSecretProtector p = Protector(dir.File("s"));
  EXPECT_FALSE(p.Protect(kSeed).ok());
  EXPECT_FALSE(p.Unprotect(stored).ok());
  // A directory where the secret belongs: Protect fails rather than replace it.
  ASSERT_EQ(::mkdir(dir.File("d").c_str(), 0700), 0);
  EXPECT_FALSE(Protector(dir.File("d")).Protect(kSeed).ok());
}

// Two processes (here: threads) protecting at the same first moment end up
// with one secret, and both values open.
TEST(SecretProtectorTest, ConcurrentFirstUseAgreesOnOneSecret) {
  // Twenty rounds give the race between four first users several chances to show; every thread's
  // value must open with the single secret left on disk.
  for (int round = 0; round < 20; ++round) {
    ScratchDir dir;
    const std::string secret = dir.File("s");
    std::vector<std::string> stored(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < stored.size(); ++i) {
      threads.emplace_back([&, i] {
        FileSecretProtector p = Protector(secret);
        Result<std::string> r = p.Protect(kSeed);
        // A failed Protect leaves its slot empty, which Unprotect rejects, so such a failure still
        // fails the test.
        if (r.ok()) stored[i] = *r;
      });
    }
    for (auto& t : threads) t.join();
    FileSecretProtector p = Protector(secret);
    for (const auto& s : stored) {
      Result<std::string> back = p.Unprotect(s);
      ASSERT_TRUE(back.ok()) << "round " << round;
      EXPECT_EQ(*back, kSeed);
    }
  }
}

TEST(SecretProtectorTest, MachineIdentity) {
  ScratchDir dir;
  config_test::WriteFileOrDie(dir.File("uninit"), "uninitialized\n");
  config_test::WriteFileOrDie(dir.File("blank"), " \n");
  config_test::WriteFileOrDie(dir.File("id"), "0123456789abcdef0123456789abcdef\n");
  config_test::WriteFileOrDie(dir.File("id2"), "fedcba9876543210fedcba9876543210\n");
  // The first usable file wins: missing, placeholder and blank files are passed over, and id2 is
  // never read.
  EXPECT_EQ(FileSecretProtector::MachineIdentityFrom(
                {dir.File("missing"), dir.File("uninit"), dir.File("blank"), dir.File("id"),
                 dir.File("id2")}),
            "0123456789abcdef0123456789abcdef");
  // With no usable file the fixed fallback is returned.
  EXPECT_EQ(FileSecretProtector::MachineIdentityFrom({dir.File("missing"), dir.File("blank")}),
            "no-machine-id");
  // On any host the default gives a non-empty text, the fallback at worst.
  EXPECT_FALSE(FileSecretProtector::DefaultMachineIdentity().empty());
}

// The secret lands at config + ".secret" with mode 0600, and a second protector for the same
// configuration opens the value.
TEST(SecretProtectorTest, PlatformProtectorKeepsItsSecretBesideTheConfiguration) {
  ScratchDir dir;
  const std::string config = dir.File("config.json");
  auto p = NewPlatformProtector(config);
  const std::string stored = *p->Protect(kSeed);
  EXPECT_EQ(config_test::ModeOf(config + ".secret"), 0600u);
  EXPECT_EQ(*NewPlatformProtector(config)->Unprotect(stored), kSeed);
}

}  // namespace
}  // namespace qelto
