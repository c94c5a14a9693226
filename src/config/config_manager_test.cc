#include "config/config_manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "brand/brand.h"
#include "config/file_io.h"
#include "config/file_secret_protector.h"
#include "config/test_support.h"
#include "util/log_capture.h"

namespace qelto {
namespace {

using config_test::EnvVar;
using config_test::Exists;
using config_test::Golden;
using config_test::ListDir;
using config_test::ModeOf;
using config_test::ReadFileOrDie;
using config_test::ScratchDir;
using config_test::WriteFileOrDie;
using RuleSets = std::map<std::string, std::vector<ForwardRule>>;
using Rules = std::vector<ForwardRule>;

// Two seeds and their seed keys ("k:" + 16 hex of SHA-256 over the text).
constexpr const char* kSeedA = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
constexpr const char* kKeyA = "k:b01198f80d752350";
constexpr const char* kSeedB = "//////////////////////////////////////////8=";
constexpr const char* kKeyB = "k:135ac29d93fc19f0";
// Decodes to the same 32 bytes as kSeedB, but is another text.
constexpr const char* kSeedB2 = "//////////////////////////////////////////+=";
constexpr const char* kKeyB2 = "k:51f99e0df4ac5249";
constexpr const char* kAddr = "ops.example.test:64422";

const ForwardRule kWeb{"web", 8080, "SN001@pc", 80, false};
const ForwardRule kSsh{"ssh", 2222, "SN002@nas", 22, false};
const ForwardRule kDb{"db", 5432, "SN003@db", 5432, true};

std::string RuleJson(const ForwardRule& r) {
  return "{\"id\": \"" + r.ID + "\", \"localPort\": " + std::to_string(r.LocalPort) +
         ", \"targetDevice\": \"" + r.TargetDevice + "\", \"targetPort\": " +
         std::to_string(r.TargetPort) + ", \"running\": " + (r.Running ? "true" : "false") + "}";
}

// Replaces the stored key seed of a file's text by "@PROTECTED@" and returns
// the stored value through *stored.
std::string MaskSeed(const std::string& text, std::string* stored) {
  const std::string open = "\"keySeed\": \"";
  const size_t at = text.find(open);
  if (at == std::string::npos) return text;
  const size_t from = at + open.size();
  const size_t to = text.find('"', from);
  *stored = text.substr(from, to - from);
  if (stored->empty()) return text;
  return text.substr(0, from) + "@PROTECTED@" + text.substr(to);
}

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// Every test runs with HOME in a scratch directory of its own.
class ConfigManagerTest : public ::testing::Test {
 public:  // the table cases' lambdas reach the fixture through a pointer
  ConfigManagerTest() {
    oldUmask = ::umask(022);
    FreshHome();
  }
  ~ConfigManagerTest() override { ::umask(oldUmask); }

  // Starts over in a new, empty home directory.
  void FreshHome() {
    home.reset();
    dir = std::make_unique<ScratchDir>();
    home = std::make_unique<EnvVar>("HOME", dir->path());
  }
  std::string Home(const std::string& rel) const { return dir->File(rel); }
  std::string NewPath() const { return Home(".config/qeltodesktop/config.json"); }
  std::string OldPath() const { return Home(".config/qeltoagent/config.json"); }
  std::string File() const { return ReadFileOrDie(NewPath()); }

  // A manager for the default path with the real platform protector.
  std::unique_ptr<ConfigManager> Open() {
    return std::make_unique<ConfigManager>(ConfigManager::GetDefaultConfigPath());
  }
  std::unique_ptr<ConfigManager> OpenLoaded() {
    auto m = Open();
    Status s = m->Load();
    EXPECT_TRUE(s.ok()) << s.error().message();
    return m;
  }
  // The protector of a manager at NewPath() with a given machine identity.
  std::unique_ptr<SecretProtector> ProtectorFor(const std::string& machine) {
    return std::make_unique<FileSecretProtector>(FileSecretProtector::Options{
        FileSecretProtector::SecretPathFor(NewPath()), [machine] { return machine; }});
  }

  // Compares the file with a golden file, the protected key seed masked; the
  // stored seed must open to `seed`.
  void ExpectFile(const std::string& golden, const std::string& seed) {
    std::string stored;
    const std::string text = MaskSeed(File(), &stored);
    EXPECT_EQ(text, Replace(Golden(golden), "@RELAY@", brand::RelayEndpoint())) << golden;
    if (seed.empty()) {
      EXPECT_EQ(stored, "") << golden;
    } else {
      auto plain = NewPlatformProtector(NewPath())->Unprotect(stored);
      ASSERT_TRUE(plain.ok()) << golden << ": " << plain.error().message();
      EXPECT_EQ(*plain, seed) << golden;
    }
  }

  std::unique_ptr<ScratchDir> dir;
  std::unique_ptr<EnvVar> home;
  mode_t oldUmask = 0;
};

// ---- Load -------------------------------------------------------------------

TEST_F(ConfigManagerTest, LoadPaths) {
  const std::string legacyFile = std::string("{\"keySeed\": \"") + kSeedA +
                                 "\", \"serverAddr\": \"old:1\", \"username\": \"alice\", "
                                 "\"rules\": [" + RuleJson(kWeb) + ", " + RuleJson(kSsh) + "]}";
  const std::string migrated = "[Config] 已迁移 2 条规则到 RuleSets[key=" + std::string(kKeyA) + "]";
  struct Case {
    const char* name;
    std::function<void(ConfigManagerTest*)> setup;
    bool ok;
    const char* error;          // part of the error text
    Config want;                // what GetConfig returns afterwards
    Rules wantRules;            // what GetRules returns afterwards
    std::function<void(ConfigManagerTest*)> check;  // files afterwards
    std::string log = {};       // a line that must have been logged
  };
  const Config empty{"", "", "", Rules{}, std::nullopt};
  const Config defaults{"", brand::RelayEndpoint(), "qelto", Rules{}, RuleSets{}};
  const Case cases[] = {
      {"neither file", [](ConfigManagerTest*) {}, true, "", defaults, {},
       [](ConfigManagerTest* t) {
         EXPECT_EQ(t->File(), Replace(Golden("default.json"), "@RELAY@", brand::RelayEndpoint()));
         EXPECT_EQ(ModeOf(t->Home(".config/qeltodesktop")), 0755u);
         EXPECT_EQ(ModeOf(t->NewPath()), 0644u);
       }},
      {"old file only",
       [](ConfigManagerTest* t) {
         WriteFileOrDie(t->OldPath(), R"({"serverAddr": "old:1", "username": "bob", "extra": 1})");
       },
       true, "", Config{"", "old:1", "bob", Rules{}, RuleSets{}}, {},
       [](ConfigManagerTest* t) {
         EXPECT_FALSE(Exists(t->OldPath()));
         EXPECT_EQ(t->File(),
                   "{\n  \"keySeed\": \"\",\n  \"serverAddr\": \"old:1\",\n  \"username\": "
                   "\"bob\",\n  \"rules\": null\n}");
       }},
      {"old file with legacy rules and a seed",
       [&](ConfigManagerTest* t) { WriteFileOrDie(t->OldPath(), legacyFile); }, true, "",
       Config{kSeedA, "old:1", "alice", Rules{kWeb, kSsh}, RuleSets{{kKeyA, {kWeb, kSsh}}}},
       {kWeb, kSsh},
       [](ConfigManagerTest* t) {
         EXPECT_FALSE(Exists(t->OldPath()));
         std::string stored;
         const std::string text = MaskSeed(t->File(), &stored);
         EXPECT_EQ(stored.rfind("aesgcm1:", 0), 0u);
         EXPECT_NE(text.find("\"rules\": null,\n  \"ruleSets\": {\n    \"k:b01198f80d752350\": [\n"),
                   std::string::npos)
             << text;
       },
       migrated},
      {"existing file with legacy rules",
       [&](ConfigManagerTest* t) { WriteFileOrDie(t->NewPath(), legacyFile); }, true, "",
       Config{kSeedA, "old:1", "alice", Rules{kWeb, kSsh}, RuleSets{{kKeyA, {kWeb, kSsh}}}},
       {kWeb, kSsh},
       [&](ConfigManagerTest* t) { EXPECT_EQ(t->File(), legacyFile); },  // not written
       migrated},
      {"file holding null", [](ConfigManagerTest* t) { WriteFileOrDie(t->NewPath(), "null"); },
       true, "", Config{"", "", "", Rules{}, RuleSets{}}, {},
       [](ConfigManagerTest* t) { EXPECT_EQ(t->File(), "null"); }},
      {"file holding {}", [](ConfigManagerTest* t) { WriteFileOrDie(t->NewPath(), " {} "); }, true,
       "", Config{"", "", "", Rules{}, RuleSets{}}, {},
       [](ConfigManagerTest* t) { EXPECT_EQ(t->File(), " {} "); }},
      {"file not JSON",
       [](ConfigManagerTest* t) {
         WriteFileOrDie(t->NewPath(), "keySeed=x");
         WriteFileOrDie(t->OldPath(), "{}");
       },
       false, "invalid JSON", empty, {},
       [](ConfigManagerTest* t) {
         EXPECT_EQ(t->File(), "keySeed=x");
         EXPECT_TRUE(Exists(t->OldPath()));
       }},
      {"file with a port out of range",
       [](ConfigManagerTest* t) {
         WriteFileOrDie(t->NewPath(), R"({"username": "u", "rules": [{"localPort": 65536}]})");
       },
       false, "localPort", Config{"", "", "u", Rules{}, std::nullopt}, {}, nullptr},
      {"directory in the file's place",
       [](ConfigManagerTest* t) { std::filesystem::create_directories(t->NewPath()); },
       false, "Is a directory", empty, {}, nullptr},
      {"directory cannot be made",
       [](ConfigManagerTest* t) { WriteFileOrDie(t->Home(".config"), "a file"); }, false,
       "Not a directory", empty, {}, nullptr},
      {"old file not JSON",
       [](ConfigManagerTest* t) { WriteFileOrDie(t->OldPath(), "{"); }, true, "", defaults, {},
       [](ConfigManagerTest* t) {
         EXPECT_EQ(ReadFileOrDie(t->OldPath()), "{");  // stays where it is
         EXPECT_EQ(t->File(), Replace(Golden("default.json"), "@RELAY@", brand::RelayEndpoint()));
       }},
      {"old file with a text for a port",
       [](ConfigManagerTest* t) { WriteFileOrDie(t->OldPath(), R"({"rules": [{"targetPort": "22"}]})"); },
       true, "", defaults, {}, [](ConfigManagerTest* t) { EXPECT_TRUE(Exists(t->OldPath())); }},
      {"old file not readable (a directory)",
       [](ConfigManagerTest* t) { std::filesystem::create_directories(t->OldPath()); },
       true, "", defaults, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshHome();
    ConfigManagerTest* self = this;
    LogCapture log;
    c.setup(self);
    auto m = Open();
    Status s = m->Load();
    EXPECT_EQ(s.ok(), c.ok) << (s.ok() ? "" : s.error().message());
    if (!s.ok()) {
      EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
    }
    EXPECT_EQ(m->GetConfig(), c.want);
    EXPECT_EQ(m->GetRules(), c.wantRules);
    if (c.check) c.check(self);
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Contains(c.log)) << c.log;
    }
  }
}

// Runs `body` as an unprivileged user when the tests run as root (root reads
// any file, so "unreadable" needs another user). Returns body's result.
int RunUnprivileged(const std::function<int()>& body) {
  if (::geteuid() != 0) return body();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 99;
  return WEXITSTATUS(status);
}

TEST_F(ConfigManagerTest, UnreadableFileFailsAndIsKeptBesideOnSave) {
  const std::string original = R"({"username": "mine", "rules": null})";
  WriteFileOrDie(NewPath(), original, 0000);
  // Let the unprivileged user reach the directory and write in it.
  for (const std::string& d : {Home(""), Home(".config"), Home(".config/qeltodesktop")}) {
    ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  }
  const std::string path = NewPath();
  const int rc = RunUnprivileged([&]() -> int {
    LogCapture log;
    ConfigManager m(path);
    Status s = m.Load();
    if (s.ok()) return 1;
    if (s.error().message().find("Permission denied") == std::string::npos) return 2;
    if (!(m.GetConfig() == Config{"", "", "", Rules{}, std::nullopt})) return 3;
    if (!m.Save().ok()) return 4;
    for (const auto& line : log.Lines()) {
      if (line.rfind("[Config] 配置文件无法加载，原文件已保留为: " + path + ".broken-", 0) == 0) {
        return 0;
      }
    }
    return 5;
  });
  ASSERT_EQ(rc, 0);
  std::string kept;
  for (const auto& name : ListDir(Home(".config/qeltodesktop"))) {
    if (name.rfind("config.json.broken-", 0) == 0) kept = name;
  }
  ASSERT_FALSE(kept.empty());
  ::chmod(Home(".config/qeltodesktop/" + kept).c_str(), 0600);
  EXPECT_EQ(ReadFileOrDie(Home(".config/qeltodesktop/" + kept)), original);
  EXPECT_EQ(File(), "{\n  \"keySeed\": \"\",\n  \"serverAddr\": \"\",\n  \"username\": \"\",\n"
                    "  \"rules\": null\n}");
  // A new file, not one that inherits the unreadable mode of the old one.
  EXPECT_EQ(ModeOf(NewPath()), 0644u);
}

TEST_F(ConfigManagerTest, NoHomeDirectoryUsesRelativeNames) {
  ScratchDir cwd;
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvVar noHome("HOME", value);
    EXPECT_EQ(ConfigManager::GetDefaultConfigPath(), ".qeltodesktop.json");
    EXPECT_EQ(ConfigManager::GetOldConfigPath(), ".qeltoagent.json");
  }
  {
    EnvVar noHome("HOME", std::nullopt);
    WriteFileOrDie(cwd.File(".qeltoagent.json"), R"({"username": "from-old"})");
    ConfigManager m(ConfigManager::GetDefaultConfigPath());
    Status s = m.Load();
    EXPECT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(m.GetConfig().Username, "from-old");
    EXPECT_FALSE(Exists(cwd.File(".qeltoagent.json")));
    EXPECT_NE(ReadFileOrDie(cwd.File(".qeltodesktop.json")).find("from-old"), std::string::npos);
  }
  ASSERT_EQ(::chdir(here), 0);
}

TEST_F(ConfigManagerTest, PathsFollowHome) {
  EnvVar h("HOME", "/home/someone/");
  EXPECT_EQ(ConfigManager::GetDefaultConfigPath(), "/home/someone/.config/qeltodesktop/config.json");
  EXPECT_EQ(ConfigManager::GetOldConfigPath(), "/home/someone/.config/qeltoagent/config.json");
}

// ---- the file's bytes after each kind of change -------------------------

TEST_F(ConfigManagerTest, FileAfterEachChange) {
  auto m = OpenLoaded();
  ExpectFile("default.json", "");

  ASSERT_TRUE(m->UpdateLogin(kSeedA, kAddr, "alice").ok());
  ExpectFile("seq_02_login.json", kSeedA);

  ASSERT_TRUE(m->AddRule(kWeb).ok());
  ExpectFile("seq_03_add.json", kSeedA);

  ASSERT_TRUE(m->AddRule(kSsh).ok());
  ExpectFile("seq_04_add2.json", kSeedA);

  ASSERT_TRUE(m->UpdateRule(ForwardRule{"web", 8081, "SN001@pc", 8080, true}).ok());
  ExpectFile("seq_05_update.json", kSeedA);

  ASSERT_TRUE(m->MigrateUserID(42).ok());
  ExpectFile("seq_06_migrate.json", kSeedA);

  ASSERT_TRUE(m->RemoveRule("web").ok());
  ExpectFile("seq_07_remove.json", kSeedA);

  ASSERT_TRUE(m->RemoveRule("ssh").ok());
  ExpectFile("seq_08_remove_last.json", kSeedA);

  ASSERT_TRUE(m->SetRules({ForwardRule{"db<1>", 5432, "SN<&>@db", 5432, false}}).ok());
  ExpectFile("seq_09_setrules.json", kSeedA);
  // Reads back unchanged.
  EXPECT_EQ(OpenLoaded()->GetConfig().RuleSets->at("u:42").at(0).TargetDevice, "SN<&>@db");

  ASSERT_TRUE(m->SetConfig(Config{"", kAddr, "bob", std::nullopt, RuleSets{}}).ok());
  ExpectFile("seq_10_setconfig.json", "");

  // Every save replaced the file whole: nothing else is left in the directory.
  EXPECT_EQ(ListDir(Home(".config/qeltodesktop")),
            (std::vector<std::string>{"config.json", "config.json.secret"}));
  EXPECT_EQ(ModeOf(NewPath()), 0644u);
  EXPECT_EQ(ModeOf(NewPath() + ".secret"), 0600u);
}

TEST_F(ConfigManagerTest, SaveKeepsModeAndFollowsSymlink) {
  auto m = OpenLoaded();
  ASSERT_EQ(::chmod(NewPath().c_str(), 0600), 0);
  ASSERT_TRUE(m->Save().ok());
  EXPECT_EQ(ModeOf(NewPath()), 0600u);

  // A configuration kept elsewhere and linked in stays linked.
  const std::string real = Home("dotfiles/qelto.json");
  WriteFileOrDie(real, "{}");
  ASSERT_EQ(::unlink(NewPath().c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), NewPath().c_str()), 0);
  ASSERT_TRUE(m->SetConfig(Config{"", "a", "b", std::nullopt, std::nullopt}).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(NewPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(ReadFileOrDie(real).find("\"serverAddr\": \"a\""), std::string::npos);
}

// A link at the configuration path whose target is missing: the first start
// writes the default configuration through it, making the target, and the
// link stays a link (absolute, relative and chained links alike).
TEST_F(ConfigManagerTest, DanglingSymlinkIsWrittenThrough) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link -> text it holds
    std::string target;
  };
  const Case cases[] = {
      {"absolute", {{"config.json", "@/dotfiles/qelto.json"}}, "dotfiles/qelto.json"},
      {"relative", {{"config.json", "../../dotfiles/qelto.json"}}, "dotfiles/qelto.json"},
      {"chained", {{"config.json", "hop.json"}, {"hop.json", "@/dotfiles/qelto.json"}},
       "dotfiles/qelto.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshHome();
    ASSERT_EQ(::mkdir(Home("dotfiles").c_str(), 0755), 0);
    WriteFileOrDie(NewPath(), "");
    ASSERT_EQ(::unlink(NewPath().c_str()), 0);
    for (const auto& [link, to] : c.links) {
      const std::string text = to[0] == '@' ? dir->path() + to.substr(1) : to;
      ASSERT_EQ(::symlink(text.c_str(), Home(".config/qeltodesktop/" + link).c_str()), 0);
    }
    auto m = OpenLoaded();
    ASSERT_TRUE(m->SetConfig(Config{"", "a", "b", std::nullopt, std::nullopt}).ok());
    for (const auto& [link, to] : c.links) {
      struct stat st {};
      ASSERT_EQ(::lstat(Home(".config/qeltodesktop/" + link).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
    EXPECT_EQ(ModeOf(Home(c.target)), 0644u);
    EXPECT_NE(ReadFileOrDie(Home(c.target)).find("\"serverAddr\": \"a\""), std::string::npos);
    EXPECT_EQ(OpenLoaded()->GetConfig().ServerAddr, "a");
  }
}

// ---- a file that fails to load is never lost ------------------------------

TEST_F(ConfigManagerTest, BrokenFileIsKeptBesideBeforeTheFirstSave) {
  const char* originals[] = {"{\"keySeed\": \"x\", oops", R"({"rules": [{"localPort": 70000}]})"};
  for (const std::string original : originals) {
    SCOPED_TRACE(original);
    FreshHome();
    WriteFileOrDie(NewPath(), original);
    LogCapture log;
    auto m = Open();
    ASSERT_FALSE(m->Load().ok());
    EXPECT_EQ(File(), original);  // loading alone writes nothing

    ASSERT_TRUE(m->Save().ok());
    std::vector<std::string> kept;
    for (const auto& name : ListDir(Home(".config/qeltodesktop"))) {
      if (name.rfind("config.json.broken-", 0) == 0) kept.push_back(name);
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadFileOrDie(Home(".config/qeltodesktop/" + kept[0])), original);
    EXPECT_TRUE(log.Contains("[Config] 配置文件无法加载，原文件已保留为: " +
                             Home(".config/qeltodesktop/" + kept[0])));
    EXPECT_NE(File(), original);

    // Later saves write normally and keep nothing more.
    ASSERT_TRUE(m->Save().ok());
    ASSERT_TRUE(m->Save().ok());
    int n = 0;
    for (const auto& name : ListDir(Home(".config/qeltodesktop"))) {
      n += name.rfind("config.json.broken-", 0) == 0;
    }
    EXPECT_EQ(n, 1);
  }
}

// ---- the protected key seed --------------------------------------------------

TEST_F(ConfigManagerTest, PlainSeedIsAcceptedAndSavedProtected) {
  const std::string original = std::string("{\"keySeed\": \"") + kSeedA + "\"}";
  WriteFileOrDie(NewPath(), original);
  auto m = OpenLoaded();
  EXPECT_EQ(m->GetConfig().KeySeed, kSeedA);
  EXPECT_EQ(File(), original);
  ASSERT_TRUE(m->Save().ok());
  const std::string text = File();
  EXPECT_EQ(text.find(kSeedA), std::string::npos);
  std::string stored;
  MaskSeed(text, &stored);
  EXPECT_EQ(stored.rfind("aesgcm1:", 0), 0u);
  EXPECT_EQ(m->GetConfig().KeySeed, kSeedA);
  EXPECT_EQ(OpenLoaded()->GetConfig().KeySeed, kSeedA);
}

// A plain seed that was pasted into the file with a line break in it or
// around it: the login's decoder skips line breaks, so it is a plain seed, not
// a protected value that fails to open.
TEST_F(ConfigManagerTest, PlainSeedWithLineBreaksIsAccepted) {
  for (const std::string& seed : {std::string(kSeedA) + "\n", std::string(kSeedA) + "\r\n",
                                 std::string("AQIDBAUGBwgJCgsMDQ4PEBES\nExQVFhcYGRobHB0eHyA=")}) {
    SCOPED_TRACE(seed);
    FreshHome();
    std::string escaped;
    for (char ch : seed) escaped += ch == '\n' ? "\\n" : ch == '\r' ? "\\r" : std::string(1, ch);
    WriteFileOrDie(NewPath(), "{\"keySeed\": \"" + escaped + "\"}");
    LogCapture log;
    auto m = OpenLoaded();
    EXPECT_EQ(m->GetConfig().KeySeed, seed);
    EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
    ASSERT_TRUE(m->Save().ok());
    EXPECT_EQ(OpenLoaded()->GetConfig().KeySeed, seed);
  }
}

TEST_F(ConfigManagerTest, SeedFromAnotherMachineLoadsEmptyAndIsKept) {
  {
    ConfigManager here(NewPath(), ProtectorFor("machine-1"));
    ASSERT_TRUE(here.Load().ok());
    ASSERT_TRUE(here.UpdateLogin(kSeedA, kAddr, "alice").ok());
    ASSERT_TRUE(here.AddRule(kWeb).ok());
  }
  std::string stored;
  MaskSeed(File(), &stored);

  LogCapture log;
  ConfigManager there(NewPath(), ProtectorFor("machine-2"));
  ASSERT_TRUE(there.Load().ok());
  const Config c = there.GetConfig();
  EXPECT_EQ(c.KeySeed, "");
  EXPECT_EQ(c.Username, "alice");
  EXPECT_EQ(c.RuleSets, (RuleSets{{kKeyA, {kWeb}}}));
  bool logged = false;
  for (const auto& line : log.Lines()) {
    logged |= line.rfind("[Config] 无法解密配置文件中的密钥种子，按空密钥种子载入: ", 0) == 0;
  }
  EXPECT_TRUE(logged);

  // Saving meanwhile writes the stored value back as it was, so a seed that
  // failed to open for a passing reason is not destroyed.
  ASSERT_TRUE(there.Save().ok());
  std::string after;
  MaskSeed(File(), &after);
  EXPECT_EQ(after, stored);
  ConfigManager back(NewPath(), ProtectorFor("machine-1"));
  ASSERT_TRUE(back.Load().ok());
  EXPECT_EQ(back.GetConfig().KeySeed, kSeedA);

  // A new login replaces it.
  ASSERT_TRUE(there.UpdateLogin(kSeedB, kAddr, "bob").ok());
  ConfigManager again(NewPath(), ProtectorFor("machine-2"));
  ASSERT_TRUE(again.Load().ok());
  EXPECT_EQ(again.GetConfig().KeySeed, kSeedB);
}

TEST_F(ConfigManagerTest, TamperedSeedLoadsEmptyWhileTheRestLoads) {
  {
    auto m = OpenLoaded();
    ASSERT_TRUE(m->UpdateLogin(kSeedA, kAddr, "alice").ok());
  }
  std::string stored;
  MaskSeed(File(), &stored);
  std::string tampered = stored;
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  WriteFileOrDie(NewPath(), Replace(File(), stored, tampered));
  LogCapture log;
  auto m = OpenLoaded();
  EXPECT_EQ(m->GetConfig().KeySeed, "");
  EXPECT_EQ(m->GetConfig().Username, "alice");
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST_F(ConfigManagerTest, FailureToProtectFailsTheSaveAndWritesNoPlainSeed) {
  auto m = OpenLoaded();
  const std::string before = File();
  // A directory where the secret belongs: the protector cannot work.
  ASSERT_EQ(::mkdir((NewPath() + ".secret").c_str(), 0700), 0);
  Status s = m->UpdateLogin(kSeedA, kAddr, "alice");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("保护密钥种子失败: ", 0), 0u) << s.error().message();
  EXPECT_EQ(File(), before);
  EXPECT_EQ(m->GetConfig().KeySeed, kSeedA);  // the change stays in memory
}

// ---- GetConfig / SetConfig ------------------------------------------------------

TEST_F(ConfigManagerTest, GetConfigFillsAnAbsentLegacyList) {
  auto m = OpenLoaded();
  // No key seed, legacy list absent: a present, empty list.
  ASSERT_TRUE(m->SetConfig(Config{"", kAddr, "u", std::nullopt, RuleSets{{kKeyA, {kWeb}}}}).ok());
  EXPECT_EQ(m->GetConfig().Rules, Rules{});
  // A key seed whose set exists: a copy of that set.
  ASSERT_TRUE(m->SetConfig(Config{kSeedA, kAddr, "u", std::nullopt, RuleSets{{kKeyA, {kWeb}}}}).ok());
  EXPECT_EQ(m->GetConfig().Rules, Rules{kWeb});
  // A present legacy list, even an empty one, is returned as it is.
  ASSERT_TRUE(m->SetConfig(Config{kSeedA, kAddr, "u", Rules{}, RuleSets{{kKeyA, {kWeb}}}}).ok());
  EXPECT_EQ(m->GetConfig().Rules, Rules{});
  ASSERT_TRUE(m->SetConfig(Config{kSeedA, kAddr, "u", Rules{kSsh}, RuleSets{{kKeyA, {kWeb}}}}).ok());
  EXPECT_EQ(m->GetConfig().Rules, Rules{kSsh});
  // The record itself is unchanged by GetConfig.
  ASSERT_TRUE(m->SetConfig(Config{kSeedA, kAddr, "u", std::nullopt, RuleSets{{kKeyA, {kWeb}}}}).ok());
  (void)m->GetConfig();
  EXPECT_NE(File().find("\"rules\": null"), std::string::npos);
}

TEST_F(ConfigManagerTest, SetConfigWhoseSaveFailsKeepsTheNewRecord) {
  auto m = OpenLoaded();
  ASSERT_EQ(::unlink(NewPath().c_str()), 0);
  ASSERT_EQ(::mkdir(NewPath().c_str(), 0755), 0);
  const Config next{"", "x", "y", Rules{kWeb}, RuleSets{{"u:1", {}}}};
  Status s = m->SetConfig(next);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find(NewPath()), std::string::npos) << s.error().message();
  EXPECT_EQ(m->GetConfig(), next);
}

// ---- rule sets ------------------------------------------------------------------

TEST_F(ConfigManagerTest, WithoutAnAccountRuleChangesFail) {
  auto m = OpenLoaded();
  ASSERT_TRUE(m->SetConfig(Config{"", kAddr, "u", Rules{kWeb}, RuleSets{}}).ok());
  const std::string before = File();
  const Status set = m->SetRules({kSsh});
  const Status add = m->AddRule(kSsh);
  const Status update = m->UpdateRule(kSsh);
  ASSERT_FALSE(set.ok());
  ASSERT_FALSE(add.ok());
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(set.error().message(), "未设置用户标识，无法保存规则");
  EXPECT_EQ(add.error().message(), "未设置用户标识，无法添加规则");
  EXPECT_EQ(update.error().message(), "未设置用户标识，无法更新规则");
  EXPECT_TRUE(m->RemoveRule("web").ok());
  // The legacy list is not shown without an account, and nothing changed.
  EXPECT_EQ(m->GetRules(), Rules{});
  EXPECT_EQ(File(), before);
  EXPECT_EQ(m->GetConfig(), (Config{"", kAddr, "u", Rules{kWeb}, RuleSets{}}));
}

TEST_F(ConfigManagerTest, RuleOperations) {
  auto m = OpenLoaded();
  ASSERT_TRUE(m->SetConfig(Config{kSeedA, kAddr, "u", Rules{kDb}, RuleSets{}}).ok());
  // The set is missing: the legacy list is shown.
  EXPECT_EQ(m->GetRules(), Rules{kDb});

  ASSERT_TRUE(m->SetRules({}).ok());
  // An existing, empty set stops the fallback and is written as [].
  EXPECT_EQ(m->GetRules(), Rules{});
  EXPECT_NE(File().find("\"rules\": null,\n  \"ruleSets\": {\n    \"k:b01198f80d752350\": []\n  }"),
            std::string::npos)
      << File();

  ASSERT_TRUE(m->AddRule(kWeb).ok());
  ASSERT_TRUE(m->AddRule(kSsh).ok());
  // An id that is present: success, nothing changes, the file is not written
  // (a write would protect the seed again with a fresh nonce).
  const std::string before = File();
  ASSERT_TRUE(m->AddRule(ForwardRule{"web", 1, "other", 2, true}).ok());
  EXPECT_EQ(m->GetRules(), (Rules{kWeb, kSsh}));
  EXPECT_EQ(File(), before);

  // UpdateRule replaces in place, running included, or appends.
  const ForwardRule web2{"web", 9000, "SN009@x", 9001, true};
  ASSERT_TRUE(m->UpdateRule(web2).ok());
  ASSERT_TRUE(m->UpdateRule(kDb).ok());
  EXPECT_EQ(m->GetRules(), (Rules{web2, kSsh, kDb}));

  // Ids are compared byte for byte.
  ASSERT_TRUE(m->AddRule(ForwardRule{"WEB", 1, "d", 2, false}).ok());
  EXPECT_EQ(m->GetRules().size(), 4u);
  ASSERT_TRUE(m->RemoveRule("WEB").ok());

  // Removing an id nobody has: success, no write.
  const std::string before2 = File();
  ASSERT_TRUE(m->RemoveRule("nope").ok());
  EXPECT_EQ(File(), before2);

  ASSERT_TRUE(m->RemoveRule("ssh").ok());
  EXPECT_EQ(m->GetRules(), (Rules{web2, kDb}));

  // Duplicates from SetRules: update and remove act on the first.
  const ForwardRule dupA{"dup", 1, "a", 1, false};
  const ForwardRule dupB{"dup", 2, "b", 2, false};
  const ForwardRule dupC{"dup", 3, "c", 3, true};
  ASSERT_TRUE(m->SetRules({dupA, dupB}).ok());
  ASSERT_TRUE(m->UpdateRule(dupC).ok());
  EXPECT_EQ(m->GetRules(), (Rules{dupC, dupB}));
  ASSERT_TRUE(m->RemoveRule("dup").ok());
  EXPECT_EQ(m->GetRules(), (Rules{dupB}));

  // The returned list is the caller's own.
  Rules mine = m->GetRules();
  mine.clear();
  EXPECT_EQ(m->GetRules(), (Rules{dupB}));
}

TEST_F(ConfigManagerTest, SeedKeyHashesTheText) {
  auto m = OpenLoaded();
  ASSERT_TRUE(m->UpdateLogin(kSeedB, kAddr, "u").ok());
  ASSERT_TRUE(m->AddRule(kWeb).ok());
  ASSERT_TRUE(m->UpdateLogin(kSeedB2, kAddr, "u").ok());
  EXPECT_EQ(m->GetRules(), Rules{});
  ASSERT_TRUE(m->AddRule(kSsh).ok());
  EXPECT_EQ(m->GetConfig().RuleSets, (RuleSets{{kKeyB, {kWeb}}, {kKeyB2, {kSsh}}}));
}

TEST_F(ConfigManagerTest, MigrationsAcrossTwoAccountsAndARestart) {
  {
    LogCapture log;
    auto m = OpenLoaded();
    // Account A's first login: its rules go from the seed key to "u:1".
    ASSERT_TRUE(m->UpdateLogin(kSeedA, kAddr, "alice").ok());
    ASSERT_TRUE(m->AddRule(kWeb).ok());
    ASSERT_TRUE(m->AddRule(kSsh).ok());
    ASSERT_TRUE(m->MigrateUserID(1).ok());
    EXPECT_TRUE(log.Contains("[Config] 已从 k:b01198f80d752350 迁移 2 条规则到 u:1"));
    EXPECT_EQ(m->GetRules(), (Rules{kWeb, kSsh}));
    EXPECT_NE(File().find("\"rules\": null"), std::string::npos);

    // Account B logs in in the same process; neither of its sets exists.
    ASSERT_TRUE(m->UpdateLogin(kSeedB, kAddr, "bob").ok());
    ASSERT_TRUE(m->MigrateUserID(2).ok());
    EXPECT_EQ(m->GetRules(), Rules{});
    ASSERT_TRUE(m->AddRule(kDb).ok());
    EXPECT_EQ(m->GetConfig().RuleSets, (RuleSets{{"u:1", {kWeb, kSsh}}, {"u:2", {kDb}}}));
    // A MigrateUserID with 0 or below changes nothing.
    ASSERT_TRUE(m->MigrateUserID(0).ok());
    ASSERT_TRUE(m->MigrateUserID(-5).ok());
    EXPECT_EQ(m->GetRules(), Rules{kDb});
  }
  // Restart: the user id is forgotten, the key is B's seed key until B's login.
  auto m = OpenLoaded();
  EXPECT_EQ(m->GetConfig().KeySeed, kSeedB);
  EXPECT_EQ(m->GetRules(), Rules{});
  EXPECT_EQ(m->AddRule(kWeb).ok(), true);  // lands under B's seed key
  const std::string before = File();
  LogCapture log;
  ASSERT_TRUE(m->MigrateUserID(2).ok());
  // "u:2" exists: nothing moves, nothing is written, the seed-key set stays.
  EXPECT_EQ(File(), before);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(m->GetRules(), Rules{kDb});
  EXPECT_EQ(m->GetConfig().RuleSets,
            (RuleSets{{"u:1", {kWeb, kSsh}}, {"u:2", {kDb}}, {kKeyB, {kWeb}}}));

  // A logs in again.
  ASSERT_TRUE(m->UpdateLogin(kSeedA, kAddr, "alice").ok());
  ASSERT_TRUE(m->MigrateUserID(1).ok());
  EXPECT_EQ(m->GetRules(), (Rules{kWeb, kSsh}));
}

TEST_F(ConfigManagerTest, FirstLoginWithAnEmptySeedSetOrNone) {
  auto m = OpenLoaded();
  ASSERT_TRUE(m->UpdateLogin(kSeedA, kAddr, "alice").ok());
  ASSERT_TRUE(m->SetRules({}).ok());
  const std::string before = File();
  ASSERT_TRUE(m->MigrateUserID(7).ok());
  EXPECT_NE(File(), before);  // saved
  EXPECT_EQ(m->GetConfig().RuleSets, (RuleSets{{kKeyA, {}}}));
  EXPECT_EQ(m->GetRules(), Rules{});
  ASSERT_TRUE(m->AddRule(kWeb).ok());
  EXPECT_EQ(m->GetConfig().RuleSets, (RuleSets{{kKeyA, {}}, {"u:7", {kWeb}}}));

  FreshHome();
  auto n = OpenLoaded();
  ASSERT_TRUE(n->UpdateLogin(kSeedA, kAddr, "alice").ok());
  ASSERT_TRUE(n->MigrateUserID(8).ok());
  EXPECT_NE(File().find("\"rules\": null"), std::string::npos);
  EXPECT_EQ(n->GetRules(), Rules{});
}

// Legacy rules that were loaded without a key seed belong to nobody yet; the
// step that would drop them folds them into the account's set instead.
TEST_F(ConfigManagerTest, UnownedLegacyRulesAreFoldedNotDropped) {
  const std::string legacy = "{\"rules\": [" + RuleJson(kWeb) + ", " + RuleJson(kSsh) + "]}";
  struct Case {
    const char* name;
    std::function<Status(ConfigManager*)> step;
    Rules want;
    std::string key;
  };
  const Case cases[] = {
      {"MigrateUserID", [](ConfigManager* m) { return m->MigrateUserID(7); }, {kWeb, kSsh}, "u:7"},
      {"AddRule", [](ConfigManager* m) { return m->AddRule(kDb); }, {kWeb, kSsh, kDb}, kKeyA},
      {"AddRule of a legacy id", [](ConfigManager* m) { return m->AddRule(kWeb); }, {kWeb, kSsh},
       kKeyA},
      {"UpdateRule", [](ConfigManager* m) { return m->UpdateRule(ForwardRule{"ssh", 1, "x", 2, true}); },
       {kWeb, ForwardRule{"ssh", 1, "x", 2, true}}, kKeyA},
      {"SetRules", [](ConfigManager* m) { return m->SetRules({kDb}); }, {kDb, kWeb, kSsh}, kKeyA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshHome();
    WriteFileOrDie(NewPath(), legacy);
    LogCapture log;
    auto m = OpenLoaded();
    EXPECT_TRUE(log.Lines().empty());  // no key: nothing moved at load
    EXPECT_EQ(m->GetRules(), Rules{});
    // The login as the core does it.
    ASSERT_TRUE(m->UpdateLogin(kSeedA, kAddr, "alice").ok());
    EXPECT_EQ(m->GetRules(), (Rules{kWeb, kSsh}));
    ASSERT_TRUE(c.step(m.get()).ok());
    EXPECT_EQ(m->GetRules(), c.want);
    EXPECT_EQ(m->GetConfig().RuleSets->at(c.key), c.want);
    EXPECT_TRUE(log.Contains("[Config] 已迁移 2 条规则到 RuleSets[key=" + c.key + "]"))
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(OpenLoaded()->GetConfig().RuleSets->at(c.key), c.want);
    EXPECT_NE(File().find("\"rules\": null"), std::string::npos);
  }
}

// A legacy list that is only a copy of a set (as a login leaves it) is not
// folded back: a rule removed from the set stays removed.
TEST_F(ConfigManagerTest, StaleLegacyCopyDoesNotBringRemovedRulesBack) {
  auto m = OpenLoaded();
  ASSERT_TRUE(m->UpdateLogin(kSeedA, kAddr, "alice").ok());
  ASSERT_TRUE(m->AddRule(kWeb).ok());
  ASSERT_TRUE(m->AddRule(kSsh).ok());
  // A second login whose account query failed: no MigrateUserID.
  ASSERT_TRUE(m->UpdateLogin(kSeedA, kAddr, "qelto").ok());
  EXPECT_EQ(m->GetConfig().Rules, (Rules{kWeb, kSsh}));
  ASSERT_TRUE(m->RemoveRule("web").ok());
  ASSERT_TRUE(m->AddRule(kDb).ok());
  EXPECT_EQ(m->GetRules(), (Rules{kSsh, kDb}));
  // Also after a restart, where the copy is loaded beside the set.
  ASSERT_TRUE(m->UpdateLogin(kSeedA, kAddr, "qelto").ok());
  ASSERT_TRUE(m->RemoveRule("ssh").ok());
  auto n = OpenLoaded();
  ASSERT_TRUE(n->AddRule(kWeb).ok());
  EXPECT_EQ(n->GetRules(), (Rules{kDb, kWeb}));
}

// A legacy list that equals a stored set is a copy of it (older versions
// wrote one at every login, from whichever account was current). Loading must
// not move another account's rules under this seed's key.
TEST_F(ConfigManagerTest, LegacyCopyOfAStoredSetIsDroppedNotMigrated) {
  const std::string text = std::string("{\"keySeed\": \"") + kSeedA + "\", \"rules\": [" +
                           RuleJson(kDb) + "], \"ruleSets\": {\"u:1\": [" + RuleJson(kWeb) +
                           "], \"u:2\": [" + RuleJson(kDb) + "]}}";
  WriteFileOrDie(NewPath(), text);
  LogCapture log;
  auto m = OpenLoaded();
  EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
  EXPECT_EQ(m->GetRules(), Rules{});
  EXPECT_EQ(m->GetConfig().Rules, Rules{});
  EXPECT_EQ(m->GetConfig().RuleSets, (RuleSets{{"u:1", {kWeb}}, {"u:2", {kDb}}}));
  ASSERT_TRUE(m->AddRule(kSsh).ok());
  EXPECT_EQ(m->GetRules(), Rules{kSsh});
  EXPECT_EQ(OpenLoaded()->GetConfig().RuleSets,
            (RuleSets{{"u:1", {kWeb}}, {"u:2", {kDb}}, {kKeyA, {kSsh}}}));

  // A legacy list of rules no set holds is still moved as before.
  FreshHome();
  WriteFileOrDie(NewPath(), std::string("{\"keySeed\": \"") + kSeedA + "\", \"rules\": [" +
                                RuleJson(kDb) + "], \"ruleSets\": {\"u:1\": [" + RuleJson(kWeb) +
                                "]}}");
  EXPECT_EQ(OpenLoaded()->GetRules(), Rules{kDb});
}

// Two accounts logging in in turn: the logins leave the legacy list alone, so
// after a restart no account's seed key holds the other's rules.
TEST_F(ConfigManagerTest, LoginsInTurnLeaveNoCopyInTheLegacyList) {
  {
    auto m = OpenLoaded();
    ASSERT_TRUE(m->UpdateLogin(kSeedA, kAddr, "alice").ok());
    ASSERT_TRUE(m->MigrateUserID(1).ok());
    ASSERT_TRUE(m->AddRule(kWeb).ok());
    ASSERT_TRUE(m->UpdateLogin(kSeedB, kAddr, "bob").ok());
    ASSERT_TRUE(m->MigrateUserID(2).ok());
    ASSERT_TRUE(m->AddRule(kDb).ok());
    ASSERT_TRUE(m->UpdateLogin(kSeedA, kAddr, "alice").ok());
    ASSERT_TRUE(m->MigrateUserID(1).ok());
    EXPECT_EQ(m->GetRules(), Rules{kWeb});
    EXPECT_NE(File().find("\"rules\": null"), std::string::npos) << File();
  }
  auto m = OpenLoaded();
  EXPECT_EQ(m->GetRules(), Rules{});
  EXPECT_EQ(m->GetConfig().RuleSets, (RuleSets{{"u:1", {kWeb}}, {"u:2", {kDb}}}));
}

// A login with another key seed forgets the previous account's user id, so a
// login whose account query failed works on its own seed key.
TEST_F(ConfigManagerTest, AnotherSeedDoesNotInheritTheUserID) {
  auto m = OpenLoaded();
  ASSERT_TRUE(m->UpdateLogin(kSeedA, kAddr, "alice").ok());
  ASSERT_TRUE(m->MigrateUserID(1).ok());
  ASSERT_TRUE(m->AddRule(kWeb).ok());
  // The same seed again without a user id (its query failed): still alice.
  ASSERT_TRUE(m->UpdateLogin(kSeedA, kAddr, "qelto").ok());
  EXPECT_EQ(m->GetRules(), Rules{kWeb});
  // Bob, whose query failed: his seed key, not alice's rules.
  ASSERT_TRUE(m->UpdateLogin(kSeedB, kAddr, "qelto").ok());
  EXPECT_EQ(m->GetRules(), Rules{});
  ASSERT_TRUE(m->AddRule(kDb).ok());
  ASSERT_TRUE(m->RemoveRule("web").ok());
  EXPECT_EQ(m->GetConfig().RuleSets, (RuleSets{{"u:1", {kWeb}}, {kKeyB, {kDb}}}));
}

// While the account has no set, the page shows the legacy list; removing and
// updating act on those rules, which become the account's set.
TEST_F(ConfigManagerTest, ChangesActOnLegacyRulesThePageShows) {
  struct Case {
    const char* name;
    std::function<Status(ConfigManager*)> step;
    Rules want;
  };
  const ForwardRule ssh2{"ssh", 2223, "SN002@nas", 22, true};
  const Case cases[] = {
      {"RemoveRule", [](ConfigManager* m) { return m->RemoveRule("web"); }, {kSsh}},
      {"RemoveRule of the last", [](ConfigManager* m) {
         if (Status s = m->RemoveRule("web"); !s.ok()) return s;
         return m->RemoveRule("ssh");
       }, {}},
      {"UpdateRule", [&](ConfigManager* m) { return m->UpdateRule(ssh2); }, {kWeb, ssh2}},
      {"AddRule", [](ConfigManager* m) { return m->AddRule(kDb); }, {kWeb, kSsh, kDb}},
  };
  // Two ways the legacy list comes to be shown: loaded without a key seed,
  // and loaded beside another account's set, then a login with a seed whose
  // account query failed.
  const std::string origins[] = {
      "{\"rules\": [" + RuleJson(kWeb) + ", " + RuleJson(kSsh) + "]}",
      std::string("{\"keySeed\": \"") + kSeedA + "\", \"rules\": [" + RuleJson(kWeb) + ", " +
          RuleJson(kSsh) + "], \"ruleSets\": {\"" + kKeyA + "\": [" + RuleJson(kDb) + "]}}",
  };
  for (const std::string& origin : origins) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " after " + origin);
      FreshHome();
      WriteFileOrDie(NewPath(), origin);
      auto m = OpenLoaded();
      ASSERT_TRUE(m->UpdateLogin(kSeedB, kAddr, "qelto").ok());
      ASSERT_EQ(m->GetRules(), (Rules{kWeb, kSsh}));
      ASSERT_TRUE(c.step(m.get()).ok());
      EXPECT_EQ(m->GetRules(), c.want);
      auto reread = OpenLoaded();
      EXPECT_EQ(reread->GetRules(), c.want);
      EXPECT_EQ(reread->GetConfig().RuleSets->at(kKeyB), c.want);
      EXPECT_NE(File().find("\"rules\": null"), std::string::npos);
    }
  }
}

// ---- many threads -----------------------------------------------------------

TEST_F(ConfigManagerTest, ConcurrentChangesAreAllKept) {
  auto m = OpenLoaded();
  ASSERT_TRUE(m->UpdateLogin(kSeedA, kAddr, "alice").ok());
  constexpr int kThreads = 6;
  constexpr int kPerThread = 12;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};

  // Readers and a login loop run beside the writers; the login's one-step
  // update must never undo a rule change.
  std::thread reader([&] {
    while (!done.load()) {
      const Config c = m->GetConfig();
      const Rules r = m->GetRules();
      if (c.KeySeed != kSeedA) failures++;
      (void)r;
    }
  });
  std::thread login([&] {
    int n = 0;
    while (!done.load()) {
      const RuleList legacy = m->GetConfig().Rules;
      if (!m->UpdateLogin(kSeedA, kAddr, "alice-" + std::to_string(n++ % 3)).ok()) failures++;
      if (n == 5 && !m->MigrateUserID(77).ok()) failures++;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        const uint16_t port = static_cast<uint16_t>(10000 + t * 100 + i);
        if (!m->AddRule(ForwardRule{id, port, "SN@dev", 22, false}).ok()) failures++;
        if (i % 3 == 1 && !m->UpdateRule(ForwardRule{id, port, "SN@dev", 2222, true}).ok()) failures++;
        if (i % 4 == 2 && !m->RemoveRule(id).ok()) failures++;
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  login.join();
  ASSERT_EQ(failures.load(), 0);

  Rules want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      if (i % 4 == 2) continue;
      const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
      want.push_back(ForwardRule{id, static_cast<uint16_t>(10000 + t * 100 + i), "SN@dev",
                                 static_cast<uint16_t>(i % 3 == 1 ? 2222 : 22), i % 3 == 1});
    }
  }
  auto sorted = [](Rules r) {
    std::sort(r.begin(), r.end(), [](const ForwardRule& a, const ForwardRule& b) { return a.ID < b.ID; });
    return r;
  };
  // The rules may sit under the seed key and "u:77" depending on when the
  // login moved them; together they hold every change.
  Rules all;
  const Config final = m->GetConfig();
  for (const auto& [key, rules] : *final.RuleSets) all.insert(all.end(), rules.begin(), rules.end());
  EXPECT_EQ(sorted(all), sorted(want));
  // The file holds what memory holds.
  auto reloaded = OpenLoaded();
  const Config again = reloaded->GetConfig();
  for (const auto& [key, rules] : *final.RuleSets) {
    ASSERT_EQ(again.RuleSets->count(key), 1u) << key;
    EXPECT_EQ(again.RuleSets->at(key), rules) << key;
  }
}


// ---- hostile files and folders ------------------------------------------------

constexpr uid_t kOtherUser = 65534;  // nobody

// Runs `body` in a child process as another user. Returns its exit status.
// REQUIRES: root (callers skip otherwise).
int RunAsOtherUser(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 99;
  return WEXITSTATUS(status);
}

std::vector<std::string> TempsIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& name : ListDir(dir)) {
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

int CountLines(const LogCapture& log, const std::string& part) {
  int n = 0;
  for (const auto& line : log.Lines()) n += line.find(part) != std::string::npos;
  return n;
}

// Another user owns the folder (open to all) and plants the secret before the
// victim's first save: the victim must neither use that secret nor write a
// protected seed there, and the other user must find no seed to open.
TEST_F(ConfigManagerTest, ForeignFolderAndPlantedSecretNeverGetTheSeed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user (uid 65534)";
  const std::string folder = Home(".config/qeltodesktop");
  ASSERT_TRUE(config_internal::MakeDirs(folder, 0755).ok());
  ASSERT_EQ(::chmod(Home("").c_str(), 0755), 0);  // the other user may pass through
  ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const std::string secret = FileSecretProtector::SecretPathFor(NewPath());
  ASSERT_EQ(RunAsOtherUser([&] {
              // The other user's part: a secret of their own, in the victim's place.
              bool created = false;
              return config_internal::CreateFileOnce(secret, std::string(32, 'x'), 0600, &created)
                                 .ok() && created
                         ? 0
                         : 1;
            }),
            0);

  LogCapture log;
  auto m = OpenLoaded();
  ASSERT_TRUE(m->UpdateLogin(kSeedA, kAddr, "alice", std::nullopt).ok());
  EXPECT_EQ(m->GetConfig().KeySeed, kSeedA);  // kept in memory
  std::string stored = "unset";
  MaskSeed(File(), &stored);
  EXPECT_EQ(stored, "");
  EXPECT_NE(File().find("\"username\": \"alice\""), std::string::npos);  // the rest is saved
  EXPECT_TRUE(log.Contains("[Config] 配置目录不安全，密钥种子只保存在内存中，不写入文件: " + folder +
                           " 属于另一个用户 (uid 65534)"));
  ASSERT_TRUE(m->Save().ok());
  EXPECT_EQ(CountLines(log, "配置目录不安全"), 1);  // once, not at every save

  // What the other user can read holds no seed in any form.
  const std::string path = NewPath();
  EXPECT_EQ(RunAsOtherUser([&] {
              Result<std::string> text = config_internal::ReadWholeFile(path);
              if (!text.ok()) return 2;
              return text->find("aesgcm1:") == std::string::npos &&
                             text->find(kSeedA) == std::string::npos
                         ? 0
                         : 1;
            }),
            0);

  // The folder is the user's own again: the seed is stored, but never under
  // the planted secret, which the protector refuses.
  ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  Status s = m->Save();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("不安全，拒绝使用"), std::string::npos) << s.error().message();
  MaskSeed(File(), &stored);
  EXPECT_EQ(stored, "");
  ASSERT_EQ(::unlink(secret.c_str()), 0);
  ASSERT_TRUE(m->Save().ok());
  EXPECT_EQ(OpenLoaded()->GetConfig().KeySeed, kSeedA);
}

// The secret file is used only when it is a private regular file of the user.
TEST_F(ConfigManagerTest, SecretFileMustBePrivateAndOurs) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"readable by others", false,
       [](const std::string& p) { WriteFileOrDie(p, std::string(32, 's'), 0644); }},
      {"group may write", false,
       [](const std::string& p) { WriteFileOrDie(p, std::string(32, 's'), 0620); }},
      {"symbolic link", false,
       [](const std::string& p) {
         WriteFileOrDie(p + ".real", std::string(32, 's'), 0600);
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       }},
      {"FIFO", false, [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"owned by another user", true,
       [](const std::string& p) {
         WriteFileOrDie(p, std::string(32, 's'), 0600);
         ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      std::printf("[  SKIPPED ] case \"%s\": needs root to make another user's file\n", c.name);
      continue;
    }
    FreshHome();
    auto m = OpenLoaded();
    c.plant(FileSecretProtector::SecretPathFor(NewPath()));
    const std::string before = File();
    Status s = m->UpdateLogin(kSeedA, kAddr, "alice", std::nullopt);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find("不安全，拒绝使用"), std::string::npos) << s.error().message();
    EXPECT_EQ(File(), before);
  }
}

// A crash in the middle of saves leaves temporary files, each with the
// protected seed; the next Load removes them and nothing else.
TEST_F(ConfigManagerTest, LoadRemovesTempFilesThatCrashedSavesLeft) {
  const std::string folder = Home(".config/qeltodesktop");
  ASSERT_TRUE(OpenLoaded()->UpdateLogin(kSeedA, kAddr, "alice", std::nullopt).ok());
  const std::string path = NewPath();
  // Savers killed at arbitrary moments (a kill between creating and renaming
  // the temporary file is likely, not certain: hand-made ones follow).
  for (int round = 0; round < 40; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ConfigManager m(path);
      (void)m.Load();
      for (;;) (void)m.UpdateLogin(kSeedA, kAddr, "alice", std::nullopt);
    }
    ::usleep(3000 + (round * 7919) % 20000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  WriteFileOrDie(folder + "/.config.json.tmp-0123456789abcdef", "{\"keySeed\": \"aesgcm1:AAAA\"}");
  WriteFileOrDie(folder + "/.config.json.secret.tmp-fedcba9876543210", std::string(32, 'k'), 0600);
  // Names that only look alike stay.
  WriteFileOrDie(folder + "/.config.json.tmp-notes", "mine");
  WriteFileOrDie(folder + "/.other.json.tmp-0123456789abcdef", "mine");
  ASSERT_EQ(::symlink("config.json", (folder + "/.config.json.tmp-00000000000000aa").c_str()), 0);
  const size_t before = TempsIn(folder).size();
  ASSERT_GE(before, 5u);

  LogCapture log;
  auto m = OpenLoaded();
  EXPECT_EQ(m->GetConfig().KeySeed, kSeedA);  // the file survived every kill
  EXPECT_EQ(TempsIn(folder), (std::vector<std::string>{".config.json.tmp-00000000000000aa",
                                                       ".config.json.tmp-notes",
                                                       ".other.json.tmp-0123456789abcdef"}));
  EXPECT_TRUE(log.Contains("[Config] 已删除 " + std::to_string(before - 3) + " 个残留的临时文件"));
}

// Only a regular file of bounded size is read; anything else is a load failure
// that never blocks, never exhausts memory and is never replaced by a save.
TEST_F(ConfigManagerTest, NonRegularOrOversizedFileFailsToLoad) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* error;
    bool keptBeside;  // a regular file: moved aside by the next save
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "not a regular file", false},
      {"link to /dev/zero",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "not a regular file", false},
      {"17 MiB of [],",
       [](const std::string& p) {
         std::string big = "{\"rules\": [";
         while (big.size() < (size_t{17} << 20)) big += "[],";
         WriteFileOrDie(p, big);
       },
       "file too large", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshHome();
    ASSERT_TRUE(config_internal::MakeDirs(Home(".config/qeltodesktop"), 0755).ok());
    c.make(NewPath());
    auto m = Open();
    Status s = m->Load();
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
    EXPECT_EQ(m->GetConfig(), (Config{"", "", "", Rules{}, std::nullopt}));
    Status saved = m->Save();
    EXPECT_EQ(saved.ok(), c.keptBeside) << (saved.ok() ? "" : saved.error().message());
    struct stat st {};
    ASSERT_EQ(::stat(NewPath().c_str(), &st), 0);
    if (c.keptBeside) {
      EXPECT_TRUE(OpenLoaded()->GetConfig().RuleSets.has_value());
      int kept = 0;
      for (const auto& name : ListDir(Home(".config/qeltodesktop"))) {
        kept += name.rfind("config.json.broken-", 0) == 0;
      }
      EXPECT_EQ(kept, 1);
    } else {
      EXPECT_FALSE(S_ISREG(st.st_mode));  // still the FIFO or the device
    }
  }
}

}  // namespace
}  // namespace qelto
