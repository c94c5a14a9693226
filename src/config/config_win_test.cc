// The configuration store's Windows seams under the real system calls: the
// home directory from USERPROFILE, wide (Chinese) paths, the atomic replace of
// an existing file, and the key seed protected with DPAPI in user scope.
#include <windows.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "config/config_manager.h"
#include "config/dpapi_secret_protector.h"
#include "config/file_io.h"
#include "config/secret_protector.h"
#include "config/test_support.h"
#include "util/win_text.h"

namespace qelto {
namespace {

using config_test::EnvVar;
using config_test::Exists;
using config_test::ListDir;
using config_test::ReadFileOrDie;
using config_test::ScratchDir;
using config_test::WriteFileOrDie;

constexpr char kSeed[] = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
// A user name outside every ANSI code page but the Chinese ones.
constexpr char kChineseUser[] = "用户张三";

TEST(WinFileIoTest, AtomicWriteReplacesAnExistingFileAndLeavesNoTemporaries) {
  ScratchDir dir;
  const std::string path = dir.path() + "\\配置.json";
  ASSERT_TRUE(config_internal::WriteFileAtomic(path, "first", 0644).ok());
  // The second write must replace the file (a plain rename fails here).
  Status s = config_internal::WriteFileAtomic(path, "second, longer text", 0644);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(ReadFileOrDie(path), "second, longer text");
  // A shorter text leaves nothing of the longer one behind.
  ASSERT_TRUE(config_internal::WriteFileAtomic(path, "3", 0644).ok());
  EXPECT_EQ(ReadFileOrDie(path), "3");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"配置.json"});

  // A reader that holds the file for a moment (a virus scanner, an indexer)
  // delays the replace instead of failing it.
  HANDLE reader = ::CreateFileW(win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::thread closer([reader] {
    ::Sleep(200);
    ::CloseHandle(reader);
  });
  s = config_internal::WriteFileAtomic(path, "fourth", 0644);
  closer.join();
  EXPECT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(ReadFileOrDie(path), "fourth");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"配置.json"});
}

TEST(WinFileIoTest, FailingBeforeRenameKeepsTheOldFile) {
  ScratchDir dir;
  const std::string path = dir.path() + "\\c.json";
  WriteFileOrDie(path, "old");
  Status s = config_internal::WriteFileAtomic(path, "new", 0644,
                                              [] { return Status(Error("stop")); });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "stop");
  EXPECT_EQ(ReadFileOrDie(path), "old");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"c.json"});
}

TEST(WinFileIoTest, PathsAndErrors) {
  ScratchDir dir;
  // Nested Chinese folders, made with every missing parent; a second call is fine.
  const std::string deep = config_internal::JoinPaths(dir.path(), {"甲", "乙", "丙"});
  ASSERT_TRUE(config_internal::MakeDirs(deep, 0755).ok());
  ASSERT_TRUE(config_internal::MakeDirs(deep, 0755).ok());
  EXPECT_TRUE(std::filesystem::is_directory(win::Widen(deep)));

  struct {
    std::string path, dir;
  } dirCases[] = {
      {"C:\\Users\\x\\config.json", "C:\\Users\\x"},
      {"C:\\config.json", "C:\\"},
      {"a/b\\c.json", "a/b"},
      {"config.json", "."},
  };
  for (const auto& c : dirCases) EXPECT_EQ(config_internal::DirName(c.path), c.dir) << c.path;
  EXPECT_EQ(config_internal::JoinPaths("C:\\Users\\张三", {".config", "app", "config.json"}),
            "C:\\Users\\张三\\.config\\app\\config.json");

  // A missing file reads as ENOENT (Load's first-start path depends on it).
  int err = 0;
  Result<std::string> missing = config_internal::ReadWholeFile(deep + "\\none.json", &err);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(err, ENOENT);
  EXPECT_NE(missing.error().message().find("none.json"), std::string::npos);
  // A file where a folder must go is an error, not success.
  WriteFileOrDie(dir.path() + "\\file", "x");
  EXPECT_FALSE(config_internal::MakeDirs(dir.path() + "\\file\\sub", 0755).ok());
  // A folder in the file's place is not overwritten.
  EXPECT_FALSE(config_internal::WriteFileAtomic(deep, "x", 0644).ok());
  EXPECT_TRUE(std::filesystem::is_directory(win::Widen(deep)));

  // CreateFileOnce makes a file once and leaves an existing one alone.
  bool created = false;
  ASSERT_TRUE(config_internal::CreateFileOnce(deep + "\\secret", "one", 0600, &created).ok());
  EXPECT_TRUE(created);
  ASSERT_TRUE(config_internal::CreateFileOnce(deep + "\\secret", "two", 0600, &created).ok());
  EXPECT_FALSE(created);
  EXPECT_EQ(ReadFileOrDie(deep + "\\secret"), "one");
  EXPECT_EQ(ListDir(deep), std::vector<std::string>{"secret"});

  Result<std::string> aside = config_internal::MoveAside(deep + "\\secret", "broken");
  ASSERT_TRUE(aside.ok()) << aside.error().message();
  EXPECT_FALSE(Exists(deep + "\\secret"));
  EXPECT_EQ(ReadFileOrDie(*aside), "one");
}

TEST(WinFileIoTest, ReadsOnlyDiskFilesWithinTheBound) {
  ScratchDir dir;
  const std::string file = dir.path() + "\\文件.json";
  WriteFileOrDie(file, std::string(100, 'x'));
  // (path, bound, errno expected; 0 = the file's text)
  struct {
    const char* what;
    std::string path;
    size_t maxSize;
    int err;
  } cases[] = {
      {"file at the bound", file, 100, 0},
      {"file one byte over", file, 99, EFBIG},
      {"folder", dir.path(), config_internal::kMaxReadSize, EISDIR},
      // A device opens fine but is no file; reading the console would block.
      {"NUL device", "NUL", config_internal::kMaxReadSize, EINVAL},
      {"missing", dir.path() + "\\none", config_internal::kMaxReadSize, ENOENT},
  };
  for (const auto& c : cases) {
    for (bool priv : {false, true}) {
      int err = 0;
      Result<std::string> text =
          priv ? config_internal::ReadPrivateFile(c.path, &err, c.maxSize)
               : config_internal::ReadWholeFile(c.path, &err, c.maxSize);
      if (c.err == 0) {
        ASSERT_TRUE(text.ok()) << c.what << ": " << text.error().message();
        EXPECT_EQ(*text, std::string(100, 'x')) << c.what;
      } else {
        ASSERT_FALSE(text.ok()) << c.what;
        EXPECT_EQ(err, c.err) << c.what << (priv ? " (private)" : "");
      }
    }
  }
}

TEST(DpapiTest, RoundTripAndRefusals) {
  DpapiSecretProtector p;
  Result<std::string> stored = p.Protect(kSeed);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->rfind(DpapiSecretProtector::kPrefix, 0), 0u);
  EXPECT_EQ(stored->find(kSeed), std::string::npos);
  // The stored form is never mistaken for a plain seed.
  EXPECT_FALSE(IsPlainKeySeed(*stored));
  Result<std::string> plain = p.Unprotect(*stored);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(*plain, kSeed);
  // Two protections of one seed differ (DPAPI salts each blob).
  EXPECT_NE(*p.Protect(kSeed), *stored);

  // A changed blob, another form and a value without the prefix all fail.
  // (The change goes into the encrypted data near the blob's end, which its
  // HMAC covers.)
  std::string tampered = *stored;
  const size_t at = stored->size() - 8;
  tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(p.Unprotect(tampered).ok());
  EXPECT_FALSE(p.Unprotect("aesgcm1:AAAA").ok());
  EXPECT_FALSE(p.Unprotect("dpapi1:not base64!").ok());
  EXPECT_FALSE(p.Unprotect(kSeed).ok());
}

class WinConfigManagerTest : public ::testing::Test {
 protected:
  WinConfigManagerTest()
      : home(dir.path() + "\\" + kChineseUser), env("USERPROFILE", home) {
    std::filesystem::create_directories(win::Widen(home));
  }
  std::string NewPath() const { return home + "\\.config\\qeltodesktop\\config.json"; }
  std::string OldPath() const { return home + "\\.config\\qeltoagent\\config.json"; }

  ScratchDir dir;
  std::string home;
  EnvVar env;
};

TEST_F(WinConfigManagerTest, DefaultPathsComeFromUserProfile) {
  EXPECT_EQ(ConfigManager::GetDefaultConfigPath(), NewPath());
  EXPECT_EQ(ConfigManager::GetOldConfigPath(), OldPath());
  EnvVar none("USERPROFILE", std::nullopt);
  EXPECT_EQ(ConfigManager::GetDefaultConfigPath(), ".qeltodesktop.json");
  EXPECT_EQ(ConfigManager::GetOldConfigPath(), ".qeltoagent.json");
}

TEST_F(WinConfigManagerTest, SavesProtectedSeedUnderChineseHomeAndReadsItBack) {
  {
    ConfigManager m(ConfigManager::GetDefaultConfigPath());
    ASSERT_TRUE(m.Load().ok());  // first start: the default file
    EXPECT_TRUE(Exists(NewPath()));
    Config c = m.GetConfig();
    c.KeySeed = kSeed;
    c.Username = "张三";
    // Replaces the existing file.
    Status s = m.SetConfig(c);
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE(m.AddRule(ForwardRule{"r1", 8080, "SN1@设备", 80, false}).ok());
  }
  const std::string text = ReadFileOrDie(NewPath());
  EXPECT_EQ(text.find(kSeed), std::string::npos) << text;
  EXPECT_NE(text.find("\"keySeed\": \"dpapi1:"), std::string::npos) << text;
  EXPECT_NE(text.find("\"username\": \"张三\""), std::string::npos) << text;
  EXPECT_EQ(ListDir(home + "\\.config\\qeltodesktop"), std::vector<std::string>{"config.json"});

  ConfigManager again(ConfigManager::GetDefaultConfigPath());
  ASSERT_TRUE(again.Load().ok());
  const Config c = again.GetConfig();
  EXPECT_EQ(c.KeySeed, kSeed);
  ASSERT_TRUE(c.Rules.has_value());
  ASSERT_EQ(c.Rules->size(), 1u);
  EXPECT_EQ((*c.Rules)[0].TargetDevice, "SN1@设备");
}

TEST_F(WinConfigManagerTest, PlainSeedOfOlderFileIsAcceptedAndProtectedAtNextSave) {
  WriteFileOrDie(NewPath(), std::string("{\"keySeed\": \"") + kSeed +
                                "\", \"serverAddr\": \"a:1\", \"username\": \"u\", \"rules\": []}");
  ConfigManager m(ConfigManager::GetDefaultConfigPath());
  ASSERT_TRUE(m.Load().ok());
  EXPECT_EQ(m.GetConfig().KeySeed, kSeed);
  ASSERT_TRUE(m.Save().ok());
  const std::string text = ReadFileOrDie(NewPath());
  EXPECT_EQ(text.find(kSeed), std::string::npos);
  EXPECT_NE(text.find("dpapi1:"), std::string::npos);
  EXPECT_EQ(m.GetConfig().KeySeed, kSeed);
}

TEST_F(WinConfigManagerTest, OldLocationIsMovedOnce) {
  WriteFileOrDie(OldPath(), R"({"keySeed": "", "serverAddr": "old:1", "username": "旧", "rules": []})");
  ConfigManager m(ConfigManager::GetDefaultConfigPath());
  ASSERT_TRUE(m.Load().ok());
  EXPECT_FALSE(Exists(OldPath()));
  EXPECT_NE(ReadFileOrDie(NewPath()).find("\"username\": \"旧\""), std::string::npos);
}

TEST_F(WinConfigManagerTest, UnloadableFileIsKeptBesideOnSave) {
  WriteFileOrDie(NewPath(), "{not json");
  ConfigManager m(ConfigManager::GetDefaultConfigPath());
  EXPECT_FALSE(m.Load().ok());
  ASSERT_TRUE(m.Save().ok());
  const std::vector<std::string> names = ListDir(home + "\\.config\\qeltodesktop");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "config.json");
  EXPECT_EQ(names[1].rfind("config.json.broken-", 0), 0u);
  EXPECT_EQ(ReadFileOrDie(home + "\\.config\\qeltodesktop\\" + names[1]), "{not json");
}

TEST_F(WinConfigManagerTest, LoadRemovesOnlyItsOwnStaleTemporaries) {
  const std::string folder = home + "\\.config\\qeltodesktop";
  ASSERT_TRUE(config_internal::MakeDirs(folder, 0700).ok());
  WriteFileOrDie(folder + "\\config.json",
                 R"({"keySeed": "", "serverAddr": "a:1", "username": "u", "rules": []})");
  // Left by saves that a crash cut short.
  WriteFileOrDie(folder + "\\.config.json.tmp-0123456789abcdef", "{\"keySeed\": \"dpapi1:AAAA\"}");
  WriteFileOrDie(folder + "\\.config.json.tmp-fedcba9876543210", "{}");
  // Not ours: another name pattern, another file's temporary, a folder.
  WriteFileOrDie(folder + "\\.config.json.tmp-notes", "mine");
  WriteFileOrDie(folder + "\\.other.json.tmp-0123456789abcdef", "mine");
  ASSERT_TRUE(config_internal::MakeDirs(folder + "\\.config.json.tmp-00000000000000aa", 0700).ok());

  ConfigManager m(ConfigManager::GetDefaultConfigPath());
  ASSERT_TRUE(m.Load().ok());
  EXPECT_EQ(m.GetConfig().Username, "u");
  EXPECT_EQ(ListDir(folder), (std::vector<std::string>{".config.json.tmp-00000000000000aa",
                                                        ".config.json.tmp-notes",
                                                        ".other.json.tmp-0123456789abcdef",
                                                        "config.json"}));
}

}  // namespace
}  // namespace qelto
