// The relay client's key against independent derivations: the test
// fixtures' own OpenSSL code and OpenSSH's ssh-keygen.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "relay/key_seed.h"
#include "testing/keys.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace qelto {
namespace {

TEST(KeySeedTest, PublicKeyMatchesFixtureDerivation) {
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
