#include "shell/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/temp_dir.h"

namespace qelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program at `path` that writes its own name and arguments, one a line, to
// `out`.
void WriteRecorder(const std::string& path, const std::string& out) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n"
                      << "out='" << out << "'\n"
                      << "printf '%s\\n' \"$0\" \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
  fs::permissions(path, fs::perms::owner_all);
}

// Starts the entry the way a desktop session does (GLib's desktop entry
// launcher: TryExec, the string escapes, field codes, the Exec quoting) and
// returns what the started program received as its name and arguments.
std::string LaunchEntry(const std::string& entry, const std::string& out) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return "<entry refused>";
  GError* error = nullptr;
  const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  g_object_unref(info);
  if (!launched) {
    std::string message = error ? error->message : "?";
    g_clear_error(&error);
    return "<launch failed: " + message + ">";
  }
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline;) {
    if (fs::exists(out)) return ReadFile(out);
    std::this_thread::sleep_for(20ms);
  }
  return "<program did not run>";
}

// Program paths with every character that the Exec key's quoting, the string
// escapes or the field codes treat specially: a launcher must hand each one
// on unchanged, with --hidden after it.
TEST(AutostartTest, LauncherStartsTheProgramWithHiddenWhateverItsPath) {
  auto dir = testing::TempDir::Create("qelto-autostart-");
  ASSERT_TRUE(dir.ok());
  const char* names[] = {
      "plain",        "with space",  "quote\"d",   "back\\slash",  "dollar$HOME",
      "back`tick`",   "semi;colon",  "single'quote", "tilde~hash#", "star*?[a]",
      "paren(x)",     "amp&pipe|<>", "中文 目录",   "eq=sign",     "trailing\\",
      "\\\\double",   "$(echo no)",  "\\$\\`\\\"",
  };
  int i = 0;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string base = dir->File("case" + std::to_string(i++));
    const std::string program = base + "/" + name + "/qeltodesktop";
    const std::string out = base + "/args.txt";
    WriteRecorder(program, out);
    Autostart autostart(base + "/autostart", program);
    ASSERT_TRUE(autostart.SetEnabled(true).ok());
    EXPECT_EQ(LaunchEntry(autostart.EntryPath(), out), program + "\n--hidden\n")
        << ReadFile(autostart.EntryPath());
  }
}

// The quoting rules' own examples: four backslashes for one, "\\$" for a
// dollar sign, "%%" for a percent sign.
TEST(AutostartTest, QuoteExecArgFollowsTheDesktopEntryRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/a b", R"("/usr/bin/a b")"},
      {"a\"b", R"("a\\"b")"},
      {"a\\b", R"("a\\\\b")"},
      {"a$b", R"("a\\$b")"},
      {"a`b", R"("a\\`b")"},
      {"50%", R"("50%%")"},
      {"中文", R"("中文")"},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(QuoteExecArg(arg), quoted) << arg;
}

// The entry is a valid desktop entry as the desktop's own checker reads it.
TEST(AutostartTest, EntryPassesDesktopFileValidate) {
  auto dir = testing::TempDir::Create("qelto-autostart-");
  ASSERT_TRUE(dir.ok());
  Autostart autostart(dir->File("autostart"), "/opt/Qe LTO/bin/qelto\"desk$top\\`");
  ASSERT_TRUE(autostart.SetEnabled(true).ok());
  const std::string command = "desktop-file-validate '" + autostart.EntryPath() + "' > '" +
                              dir->File("validate.txt") + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(dir->File("validate.txt"));
  // Hints and warnings are printed even when it succeeds.
  EXPECT_EQ(ReadFile(dir->File("validate.txt")), "");
}

TEST(AutostartTest, OnWritesTheEntryOffRemovesIt) {
  auto dir = testing::TempDir::Create("qelto-autostart-");
  ASSERT_TRUE(dir.ok());
  // Neither the folder nor its parent exists yet (a fresh home).
  Autostart autostart(dir->File("home/.config/autostart"), "/usr/bin/qeltodesktop");
  EXPECT_EQ(autostart.EntryPath(), dir->File("home/.config/autostart/qeltodesktop.desktop"));
  EXPECT_FALSE(autostart.Enabled());
  ASSERT_TRUE(autostart.SetEnabled(false).ok()) << "removing a missing entry succeeds";

  ASSERT_TRUE(autostart.SetEnabled(true).ok());
  EXPECT_TRUE(autostart.Enabled());
  const std::string text = ReadFile(autostart.EntryPath());
  EXPECT_NE(text.find("\nExec=\"/usr/bin/qeltodesktop\" --hidden\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nTryExec=/usr/bin/qeltodesktop\n"), std::string::npos) << text;
  struct stat st{};
  ASSERT_EQ(stat(autostart.EntryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u) << "not writable by others";

  // Again: the same single file, no temporary left beside it.
  ASSERT_TRUE(autostart.SetEnabled(true).ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(autostart.dir()), fs::directory_iterator()), 1);

  ASSERT_TRUE(autostart.SetEnabled(false).ok());
  EXPECT_FALSE(fs::exists(autostart.EntryPath()));
  EXPECT_FALSE(autostart.Enabled());
  EXPECT_TRUE(fs::is_directory(autostart.dir())) << "the user's folder stays";
}

// An entry that a desktop settings tool switched off counts as off; writing
// the setting on again replaces it with a working entry.
TEST(AutostartTest, EntrySwitchedOffInsideCountsAsOff) {
  auto dir = testing::TempDir::Create("qelto-autostart-");
  ASSERT_TRUE(dir.ok());
  Autostart autostart(dir->path(), "/usr/bin/qeltodesktop");
  struct Case {
    const char* text;
    bool enabled;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=x\nHidden = true\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
      // Only the main group counts.
      {"[Desktop Entry]\nExec=x\n[Desktop Action off]\nHidden=true\n", true},
      {"# Hidden=true\n[Desktop Entry]\nExec=x\n", true},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(autostart.EntryPath()) << c.text;
    EXPECT_EQ(autostart.Enabled(), c.enabled);
  }
  ASSERT_TRUE(autostart.SetEnabled(true).ok());
  EXPECT_TRUE(autostart.Enabled());
}

TEST(AutostartTest, FailuresAreReported) {
  auto dir = testing::TempDir::Create("qelto-autostart-");
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char* name;
    std::string dir;
    std::string program;
    const char* error;  // prefix of the message
  };
  std::ofstream(dir->File("file")) << "x";
  const Case cases[] = {
      {"no home", "", "/usr/bin/qeltodesktop", "找不到自启动目录"},
      {"no program", dir->File("a"), "", "找不到程序自身的路径"},
      {"relative program", dir->File("a"), "bin/qeltodesktop", "程序路径不是绝对路径: bin/qeltodesktop"},
      {"line break in path", dir->File("a"), "/opt/a\nExec=evil", "程序路径含有控制字符"},
      {"not UTF-8", dir->File("a"), "/opt/\xff/q", "程序路径不是 UTF-8 文本"},
      {"percent sign", dir->File("a"), "/opt/100%u/q", "程序路径含有 %"},
      {"folder is a file", dir->File("file"), "/usr/bin/qeltodesktop", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Autostart autostart(c.dir, c.program);
    Status s = autostart.SetEnabled(true);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message().rfind(c.error, 0), 0u) << s.error().message();
    EXPECT_FALSE(autostart.Enabled());
  }
  EXPECT_FALSE(fs::exists(dir->File("a"))) << "nothing written for a refused path";
}

TEST(AutostartTest, DefaultDirFollowsXdgConfigHome) {
  const char* oldHome = std::getenv("HOME");
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  const std::string savedXdg = oldXdg ? oldXdg : "";
  setenv("HOME", "/home/u", 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(Autostart::DefaultDir(), "/home/u/.config/autostart");
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(Autostart::DefaultDir(), "/cfg/autostart");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(Autostart::DefaultDir(), "/home/u/.config/autostart");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "", 1);
  EXPECT_EQ(Autostart::DefaultDir(), "");
  if (oldHome) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");
  if (oldXdg) setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}

TEST(AutostartTest, ProgramPathIsThisExecutable) {
  const std::string path = Autostart::ProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path[0], '/');
  EXPECT_EQ(fs::path(path).filename(), "autostart_test");
  EXPECT_TRUE(fs::equivalent(path, "/proc/self/exe"));
}

}  // namespace
}  // namespace qelto
