// qeltodesktop.exe itself under wine with a display: it serves the page and
// opens it in "Edge" (the stand-in browser, testing/fake_browser_win.cc,
// registered under App Paths in the wine prefix), which trades the address's
// token for the session once; a second start hands over and ends; a close
// request quits it cleanly; --help and --hidden.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Default limit for WaitFor and Program::Wait.
constexpr auto kWait = 90s;
// Under HKEY_CURRENT_USER, this key's default value names the executable started for msedge.exe;
// the fixture points it at fake_browser.exe.
constexpr wchar_t kAppPaths[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

// Polls every 100 ms. The condition is tested before the deadline check, so one that turns true on
// the last poll still counts.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// qeltodesktop.exe and fake_browser.exe are looked for beside the running test executable.
fs::path ThisDir() {
  wchar_t buf[4096];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, 4096);
  return fs::path(std::wstring(buf, n)).parent_path();
}

// Binary mode keeps line ends unchanged; a file that cannot be opened yields an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The browser log has one tab-separated record per line, its first field naming the kind; e.g.
// "token\t303\t/\t..." yields {"token","303","/",...}. The file is read afresh on each call, so
// polling sees new records.
std::vector<std::vector<std::string>> Lines(const fs::path& log, const std::string& kind) {
  std::vector<std::vector<std::string>> out;
  std::stringstream in(ReadAll(log));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream f(line);
    std::string field;
    while (std::getline(f, field, '\t')) fields.push_back(field);
    if (!fields.empty() && fields[0] == kind) out.push_back(fields);
  }
  return out;
}

// Reads the key's unnamed default value as a string; nullopt when it can't be read, which TearDown
// takes as "no earlier entry".
std::optional<std::wstring> ReadDefault(HKEY root, const wchar_t* subkey) {
  wchar_t buf[4096];
  DWORD bytes = sizeof buf;
  if (::RegGetValueW(root, subkey, nullptr, RRF_RT_REG_SZ, nullptr, buf, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buf);
}

// The byte count includes the terminating null, e.g. a 10-character path writes 22 bytes.
// ASSERT_EQ needs a void function.
void WriteDefault(HKEY root, const wchar_t* subkey, const std::wstring& value) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(root, subkey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
}

// One run of the program, its standard output and error in files.
class Program {
 public:
  // stdout and stderr go to "<name>.out" and "<name>.err" in `dir`, shared for reading so Out and
  // Err work while the program runs.
  Program(const fs::path& dir, const std::string& name, const std::wstring& args) {
    out_ = dir / (name + ".out");
    err_ = dir / (name + ".err");
    // Inheritable handles, together with bInheritHandles TRUE below, let the child write to these
    // files.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = ::CreateFileW(out_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               CREATE_ALWAYS, 0, nullptr);
    HANDLE err = ::CreateFileW(err_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = out;
    si.hStdError = err;
    const fs::path exe = ThisDir() / L"qeltodesktop.exe";
    // The executable's path is quoted so spaces in it survive; CreateProcessW may write into the
    // command line, hence the mutable buffer.
    std::wstring line = L"\"" + exe.wstring() + L"\" " + args;
    PROCESS_INFORMATION pi{};
    // A null environment means the child inherits this process's variables, including those SetUp
    // sets.
    started_ = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &si, &pi);
    ::CloseHandle(out);
    ::CloseHandle(err);
    if (started_) {
      ::CloseHandle(pi.hThread);
      process_ = pi.hProcess;
      pid_ = pi.dwProcessId;
    }
  }
  // Ends a program still running with status 99 so a failed test leaves none behind.
  ~Program() {
    if (process_ != nullptr) {
      if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) ::TerminateProcess(process_, 99);
      ::CloseHandle(process_);
    }
  }
  bool started() const { return started_; }
  DWORD pid() const { return pid_; }
  // The exit status, or nothing while it runs after `limit`.
  std::optional<DWORD> Wait(std::chrono::milliseconds limit = kWait) {
    // Both a timeout and a failed wait give nullopt.
    if (::WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }
  bool running() { return ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
  std::string Out() const { return ReadAll(out_); }
  std::string Err() const { return ReadAll(err_); }
  // The program's own hidden shell window.
  HWND ShellWindow() const {
    struct Search {
      DWORD pid;
      HWND found = nullptr;
    } search{pid_};
    ::EnumWindows(
        [](HWND hwnd, LPARAM p) -> BOOL {
          auto* s = reinterpret_cast<Search*>(p);
          DWORD pid = 0;
          ::GetWindowThreadProcessId(hwnd, &pid);
          wchar_t cls[64] = {};
          ::GetClassNameW(hwnd, cls, 64);
          if (pid == s->pid && std::wstring(cls) == L"QeltoDesktopShell") {
            s->found = hwnd;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }

 private:
  fs::path out_, err_;
  bool started_ = false;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

// A private home and local data folder, and the stand-in registered as Edge
// for this user (the earlier entry put back afterwards).
class ProgramTest : public ::testing::Test {
 protected:
  // A fresh folder per run, named from pid and tick count, holds home, local data and the browser
  // log. The variables are set in this process so every child started afterwards inherits them.
  void SetUp() override {
    wchar_t tmp[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, tmp);
    dir_ = fs::path(tmp) / (L"qelto-program-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(::GetTickCount64()));
    fs::create_directories(dir_ / L"home");
    fs::create_directories(dir_ / L"local");
    log_ = dir_ / L"browser.log";
    ::SetEnvironmentVariableW(L"USERPROFILE", (dir_ / L"home").c_str());
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", (dir_ / L"local").c_str());
    ::SetEnvironmentVariableW(L"QELTO_FAKE_BROWSER_LOG", log_.c_str());
    // Saved before overwriting, for TearDown to put back.
    oldEdge_ = ReadDefault(HKEY_CURRENT_USER, kAppPaths);
    WriteDefault(HKEY_CURRENT_USER, kAppPaths, (ThisDir() / L"fake_browser.exe").wstring());
  }
  void TearDown() override {
    // A stand-in still running would hold the test's output open.
    for (const auto& start : Lines(log_, "start")) {
      HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, std::stoul(start.at(1)));
      if (h != nullptr) {
        ::TerminateProcess(h, 1);
        ::CloseHandle(h);
      }
    }
    if (oldEdge_) {
      WriteDefault(HKEY_CURRENT_USER, kAppPaths, *oldEdge_);
    } else {
      ::RegDeleteKeyW(HKEY_CURRENT_USER, kAppPaths);
    }
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing in TearDown.
    fs::remove_all(dir_, ec);
  }

  // Asks the running program to end the way taskkill and the session's end do.
  void AskToClose(Program& p) {
    // The shell window is made after start-up, so wait for it before posting WM_CLOSE.
    HWND shell = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (shell = p.ShellWindow()) != nullptr; })) << p.Err();
    ::PostMessageW(shell, WM_CLOSE, 0, 0);
  }

  fs::path dir_;
  fs::path log_;
  std::optional<std::wstring> oldEdge_;
};

TEST_F(ProgramTest, ServesThePageInEdgeOnceAndQuitsWhenAsked) {
  Program p(dir_, "first", L"");
  ASSERT_TRUE(p.started());
  // A "replay" record is the last step of the page sequence, so waiting for it waits for the whole
  // one.
  ASSERT_TRUE(WaitFor([&] { return !Lines(log_, "replay").empty(); })) << ReadAll(log_) << p.Err();
  const auto start = Lines(log_, "start");
  ASSERT_EQ(start.size(), 1u);
  ASSERT_GE(start[0].size(), 5u);
  // Fields of a "start" record: 1 pid, 2 the --app address, 3 window size, 4 profile folder.
  EXPECT_TRUE(start[0][2].rfind("--app=http://127.0.0.1:", 0) == 0) << start[0][2];
  EXPECT_NE(start[0][2].find("/?token="), std::string::npos);
  EXPECT_EQ(start[0][3], "--window-size=400,600");
  EXPECT_EQ(start[0][4], "--user-data-dir=" + (dir_ / L"local" / L"qeltodesktop" / L"webview").string());
  // The address opened the page once: 303 with the session cookie, the page
  // with its bridge, and then the same address is refused.
  const auto token = Lines(log_, "token");
  ASSERT_EQ(token.size(), 1u);
  ASSERT_GE(token[0].size(), 4u);
  // Fields of a "token" record: 1 status, 2 redirect location, 3 cookie header.
  EXPECT_EQ(token[0][1], "303");
  EXPECT_EQ(token[0][2], "/");
  EXPECT_NE(token[0][3].find("HttpOnly; SameSite=Strict"), std::string::npos);
  EXPECT_EQ(Lines(log_, "page"), (std::vector<std::vector<std::string>>{{"page", "200", "yes"}}));
  EXPECT_EQ(Lines(log_, "replay"), (std::vector<std::vector<std::string>>{{"replay", "403"}}));

  // The browser window must exist for the check that it closes with the program to mean anything.
  ASSERT_TRUE(WaitFor([&] { return ::FindWindowW(L"QeltoFakeBrowser", nullptr) != nullptr; }));
  AskToClose(p);
  EXPECT_EQ(p.Wait(), std::optional<DWORD>(0)) << p.Err();
  EXPECT_TRUE(WaitFor([&] { return Lines(log_, "closed").size() == 1; }))
      << "the page's window goes with the program";
  EXPECT_NE(p.Err().find("窗口标题已设置: QeLTO Desktop ("), std::string::npos) << p.Err();
}

TEST_F(ProgramTest, ASecondStartShowsTheFirstsWindowAndEnds) {
  Program first(dir_, "first", L"");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(WaitFor([&] { return !Lines(log_, "replay").empty(); })) << first.Err();
  // The user closes the page's window: the program stays in the tray.
  HWND browser = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (browser = ::FindWindowW(L"QeltoFakeBrowser", nullptr)) != nullptr; }));
  ::PostMessageW(browser, WM_CLOSE, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return Lines(log_, "closed").size() == 1; }));

  Program second(dir_, "second", L"");
  ASSERT_TRUE(second.started());
  // The second start ends with 0 once the first has taken the hand-over.
  EXPECT_EQ(second.Wait(), std::optional<DWORD>(0)) << second.Err();
  // The first one opens its window again, with a new address.
  ASSERT_TRUE(WaitFor([&] { return Lines(log_, "replay").size() == 2; })) << ReadAll(log_);
  const auto tokens = Lines(log_, "token");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[1][1], "303");
  // Each opening uses a new address, so the two --app arguments differ.
  EXPECT_NE(Lines(log_, "start")[0][2], Lines(log_, "start")[1][2]);
  EXPECT_TRUE(first.running());

  AskToClose(first);
  EXPECT_EQ(first.Wait(), std::optional<DWORD>(0)) << first.Err();
}

TEST_F(ProgramTest, HiddenStartOpensNoWindowUntilAsked) {
  Program p(dir_, "hidden", L"--hidden");
  ASSERT_TRUE(p.started());
  // Waits on the program's own log line in stderr before checking that no browser was started.
  ASSERT_TRUE(WaitFor([&] { return p.Err().find("窗口保持隐藏") != std::string::npos; })) << p.Err();
  EXPECT_TRUE(Lines(log_, "start").empty());
  Program second(dir_, "second", L"");
  EXPECT_EQ(second.Wait(), std::optional<DWORD>(0));
  // The hand-over from a plain second start makes the hidden first one open its page.
  ASSERT_TRUE(WaitFor([&] { return Lines(log_, "page").size() == 1; })) << p.Err();
  ASSERT_TRUE(WaitFor([&] { return ::FindWindowW(L"QeltoFakeBrowser", nullptr) != nullptr; }));
  AskToClose(p);
  EXPECT_EQ(p.Wait(), std::optional<DWORD>(0)) << p.Err();
}

TEST_F(ProgramTest, HelpPrintsTheUsageAndStartsNothing) {
  Program p(dir_, "help", L"--help");
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.Wait(), std::optional<DWORD>(0));
  const std::string out = p.Out();
  EXPECT_TRUE(out.find("qeltodesktop [--hidden]") != std::string::npos) << out;
  EXPECT_TRUE(out.find("--help") != std::string::npos) << out;
  EXPECT_TRUE(Lines(log_, "start").empty());
  // --help must not create any file under the private home.
  EXPECT_TRUE(fs::is_empty(dir_ / L"home")) << "nothing written";
}

}  // namespace
