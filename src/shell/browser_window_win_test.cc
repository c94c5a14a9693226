// The page's browser window on Windows, run under wine with a display: Edge
// found through App Paths (private registry keys of this test stand for the
// user's and the machine's hive), the WebView2 runtime's keys, the command
// line Edge gets, and a stand-in browser (testing/fake_browser_win.cc) that
// records its arguments, opens a window and closes it when asked.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/browser_window_win.h"
#include "util/win_text.h"

namespace qelto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Bound for each WaitFor polling loop in this file.
constexpr auto kWait = 60s;

// Polls done every 50 ms. Returns false only when done is still false on a check made after the
// deadline.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

fs::path ThisDir() {
  wchar_t buf[4096];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, 4096);
  return fs::path(std::wstring(buf, n)).parent_path();
}

fs::path FakeBrowser() { return ThisDir() / L"fake_browser.exe"; }

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) out.push_back(field);
  return out;
}

// The stand-in browser's record, line by line, split into fields.
std::vector<std::vector<std::string>> ReadLog(const fs::path& log) {
  std::vector<std::vector<std::string>> lines;
  std::ifstream in(log, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) lines.push_back(Split(line));
  return lines;
}

// Keeps only lines whose first field equals kind, such as "start" or "closed". The file is read
// again on each call, so polling loops see lines written since.
std::vector<std::vector<std::string>> Lines(const fs::path& log, const std::string& kind) {
  std::vector<std::vector<std::string>> out;
  for (auto& l : ReadLog(log)) {
    if (!l.empty() && l[0] == kind) out.push_back(l);
  }
  return out;
}

// Creates the key when it is missing and writes the value with its terminator counted in the size.
// An ASSERT here ends only this helper.
void SetString(HKEY root, const std::wstring& subkey, const wchar_t* name, const std::wstring& value,
               DWORD type = REG_SZ) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                              nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(::RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  ::RegCloseKey(key);
}

// Reads the key's default value as REG_SZ into a buffer of 4096 characters; gives nullopt when the
// value is missing or of another type.
std::optional<std::wstring> GetString(HKEY root, const std::wstring& subkey) {
  wchar_t buf[4096];
  DWORD bytes = sizeof buf;
  if (::RegGetValueW(root, subkey.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buf);
}

// Two fresh keys standing for HKCU and HKLM, removed afterwards, and a
// temporary folder with a name that needs quoting.
class BrowserWindowTest : public ::testing::Test {
 protected:
  // Key names carry the process id and tick count, so parallel or repeated runs do not share keys.
  // The two keys, opened with full access, stand in for the user's and the machine's hive. The
  // temporary folder's name holds spaces and non-ASCII characters, so every path built from it
  // needs quoting and a wide-to-narrow conversion.
  void SetUp() override {
    base_ = L"Software\\QeltoTest\\browser-window-" + std::to_wstring(::GetCurrentProcessId()) +
            L"-" + std::to_wstring(::GetTickCount64());
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, (base_ + L"\\user").c_str(), 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &roots_.user, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, (base_ + L"\\machine").c_str(), 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &roots_.machine, nullptr),
              ERROR_SUCCESS);
    wchar_t tmp[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, tmp);
    dir_ = fs::path(tmp) / (L"qelto bw \u6D4B\u8BD5 " + std::to_wstring(::GetCurrentProcessId()) +
                            L"-" + std::to_wstring(::GetTickCount64()));
    fs::create_directories(dir_);
    log_ = dir_ / L"browser.log";
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QELTO_FAKE_BROWSER_LOG", log_.c_str()));
    ASSERT_TRUE(fs::exists(FakeBrowser())) << FakeBrowser().string();
  }
  // Closes both keys, then deletes the whole test tree and the folder, ignoring errors.
  void TearDown() override {
    ::RegCloseKey(roots_.user);
    ::RegCloseKey(roots_.machine);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void RegisterEdge(HKEY root, const std::wstring& value, DWORD type = REG_SZ) {
    SetString(root, kEdgeAppPathKey, nullptr, value, type);
  }
  void RegisterRuntime(HKEY root, const std::wstring& version) {
    SetString(root, std::wstring(L"Software\\") + kWebView2ClientKey, L"pv", version);
  }
  // FindEdge checks only that the file exists, so two bytes of content are enough.
  void Touch(const fs::path& p) { std::ofstream(p, std::ios::binary) << "MZ"; }

  std::wstring base_;
  // Null until SetUp opens the two keys.
  RegistryRoots roots_{nullptr, nullptr};
  fs::path dir_;
  fs::path log_;
};

TEST_F(BrowserWindowTest, FindsEdgeThroughAppPathsUserFirst) {
  const fs::path user = dir_ / L"user edge.exe";
  const fs::path machine = dir_ / L"machine-edge.exe";
  Touch(user);
  Touch(machine);
  EXPECT_EQ(FindEdge(roots_), std::nullopt) << "nothing registered";

  RegisterEdge(roots_.user, (dir_ / L"gone.exe").wstring());
  EXPECT_EQ(FindEdge(roots_), std::nullopt) << "an entry whose file is missing";

  RegisterEdge(roots_.machine, machine.wstring());
  // The user's entry still names gone.exe, so the machine's entry is used instead.
  EXPECT_EQ(FindEdge(roots_), machine.wstring()) << "the user's entry names no file";

  RegisterEdge(roots_.user, L"\"" + user.wstring() + L"\"");
  // Unquote removes the quotes, and the user's entry now wins.
  EXPECT_EQ(FindEdge(roots_), user.wstring()) << "the user's entry first, quotes dropped";

  // Set in this process, whose environment ExpandEnvironmentStringsW reads.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QELTO_TEST_EDGE_DIR", dir_.c_str()));
  RegisterEdge(roots_.user, L"%QELTO_TEST_EDGE_DIR%\\user edge.exe", REG_EXPAND_SZ);
  EXPECT_EQ(FindEdge(roots_), (dir_.wstring() + L"\\user edge.exe")) << "REG_EXPAND_SZ";
}

TEST_F(BrowserWindowTest, TellsWhetherTheWebView2RuntimeIsInstalled) {
  EXPECT_FALSE(WebView2RuntimeFound(roots_));
  RegisterRuntime(roots_.machine, L"0.0.0.0");
  EXPECT_FALSE(WebView2RuntimeFound(roots_)) << "0.0.0.0 means removed";
  RegisterRuntime(roots_.user, L"");
  EXPECT_FALSE(WebView2RuntimeFound(roots_)) << "an empty version";
  RegisterRuntime(roots_.user, L"120.0.2210.91");
  EXPECT_TRUE(WebView2RuntimeFound(roots_)) << "per user";
  ::RegDeleteTreeW(roots_.user, L"Software");
  EXPECT_FALSE(WebView2RuntimeFound(roots_));
  RegisterRuntime(roots_.machine, L"131.0.2903.70");
  EXPECT_TRUE(WebView2RuntimeFound(roots_)) << "per machine";
}

// Every argument comes back whole from the system's own command-line parser.
TEST_F(BrowserWindowTest, QuotedArgumentsSurviveTheCommandLineParser) {
  // Covers an empty argument, trailing backslashes with and without spaces, a quote, backslashes
  // before a quote, a UNC path, a tab and non-ASCII text.
  const std::vector<std::wstring> cases = {
      L"plain", L"two words", L"", L"C:\\dir with space\\", L"C:\\no\\space\\", L"quote\"inside",
      L"back\\\\\"slash", L"\\\\server\\share dir\\\\", L"tab\there", L"\u6D4B\u8BD5 \u8DEF\u5F84",
  };
  for (const std::wstring& arg : cases) {
    SCOPED_TRACE(win::Narrow(arg));
    // The quoted argument sits between a program name and a following word, so an unclosed quote
    // or a stray backslash would merge or split words and change argc from 3.
    const std::wstring line = L"x.exe " + QuoteArgument(arg) + L" next";
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, 3);
    EXPECT_EQ(std::wstring(argv[1]), arg);
    EXPECT_EQ(std::wstring(argv[2]), L"next");
    ::LocalFree(argv);
  }
}

// Edge opens the page as a 400x600 app window in the private profile; Show
// raises it instead of opening another, Close ends it, and a window the user
// closes is reported.
TEST_F(BrowserWindowTest, EdgeAppWindowOpensOnceRaisesAndCloses) {
  RegisterEdge(roots_.machine, FakeBrowser().wstring());
  const fs::path profile = dir_ / L"webview profile";
  std::atomic<int> closedByUser{0};
  BrowserWindow::Options options;
  options.roots = roots_;
  options.userDataDir = profile.wstring();
  // Edge is found here, so any download question would mean the wrong path was taken.
  options.askDownload = [](const DownloadOffer&) -> bool {
    ADD_FAILURE() << "no download offer while Edge is there";
    return false;
  };
  options.onClosedByUser = [&] { ++closedByUser; };
  BrowserWindow window(options);
  int addresses = 0;
  // Counts how often Show asks for an address; each address ends in "t" plus that count.
  auto url = [&]() -> Result<std::string> {
    ++addresses;
    return "http://127.0.0.1:9/?token=t" + std::to_string(addresses);
  };

  ASSERT_TRUE(window.Show(url).ok());
  ASSERT_TRUE(WaitFor([&] { return !Lines(log_, "start").empty(); }));
  // A start line holds "start", the process id, then the arguments the process received; begin() +
  // 2 skips the first two fields.
  const std::vector<std::string> start = Lines(log_, "start")[0];
  // Every argument arrives whole, including the profile path with spaces and non-ASCII characters.
  EXPECT_EQ(std::vector<std::string>(start.begin() + 2, start.end()),
            (std::vector<std::string>{"--app=http://127.0.0.1:9/?token=t1", "--window-size=400,600",
                                      "--user-data-dir=" + win::Narrow(profile.wstring()),
                                      "--no-first-run", "--no-default-browser-check"}));
  EXPECT_TRUE(fs::is_directory(profile)) << "the profile folder is made";

  HWND hwnd = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    hwnd = ::FindWindowW(L"QeltoFakeBrowser", nullptr);
    return hwnd != nullptr && ::IsWindowVisible(hwnd) && window.IsOpen();
  }));
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  EXPECT_EQ(window.ProcessId(), pid);
  EXPECT_EQ(start[1], std::to_string(pid));
  RECT r{};
  ::GetWindowRect(hwnd, &r);
  EXPECT_EQ(r.right - r.left, 400);
  EXPECT_EQ(r.bottom - r.top, 600);

  // Minimised, then shown: the same window comes back, nothing new starts.
  window.Minimize();
  ASSERT_TRUE(WaitFor([&] { return ::IsIconic(hwnd) != FALSE; }));
  ASSERT_TRUE(window.Show(url).ok());
  ASSERT_TRUE(WaitFor([&] { return ::IsIconic(hwnd) == FALSE; }));
  // Raising an existing window never asks url() for an address.
  EXPECT_EQ(addresses, 1) << "a raise needs no new address";
  EXPECT_EQ(Lines(log_, "start").size(), 1u);

  // Hide: the window is asked to close and its process ends.
  window.Close();
  ASSERT_TRUE(WaitFor([&] { return Lines(log_, "closed").size() == 1 && window.ProcessId() == 0; }));
  EXPECT_FALSE(window.IsOpen());

  // Shown again: a new window with a new address.
  ASSERT_TRUE(window.Show(url).ok());
  ASSERT_TRUE(WaitFor([&] { return Lines(log_, "start").size() == 2 && window.IsOpen(); }));
  // The second launch got the second address, t2.
  EXPECT_EQ(Lines(log_, "start")[1][2], "--app=http://127.0.0.1:9/?token=t2");

  // The user closes it: reported once; a closing asked by Close() was not.
  hwnd = ::FindWindowW(L"QeltoFakeBrowser", nullptr);
  ASSERT_NE(hwnd, nullptr);
  ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  // The test posted WM_CLOSE itself rather than calling Close(), so closing stayed false and the
  // watcher reports.
  ASSERT_TRUE(WaitFor([&] { return closedByUser.load() == 1; }));
  EXPECT_EQ(window.ProcessId(), 0u);
  // Waits a little longer to make sure no second report arrives.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(closedByUser.load(), 1);
}

// Without Edge the default browser opens the page; when the WebView2 runtime
// is missing as well, the download is offered first, in the texts below.
TEST_F(BrowserWindowTest, DefaultBrowserAndTheRuntimeDownloadOffer) {
  // The default browser: the classes' http and https handlers, restored after.
  const std::wstring http = L"http\\shell\\open\\command";
  const std::wstring https = L"https\\shell\\open\\command";
  const std::optional<std::wstring> oldHttp = GetString(HKEY_CLASSES_ROOT, http);
  const std::optional<std::wstring> oldHttps = GetString(HKEY_CLASSES_ROOT, https);
  const std::wstring handler = QuoteArgument(FakeBrowser().wstring()) + L" \"%1\"";
  SetString(HKEY_CLASSES_ROOT, http, nullptr, handler);
  SetString(HKEY_CLASSES_ROOT, https, nullptr, handler);
  // The destructor restores the saved handlers when the test's scope ends, including after a
  // failed ASSERT.
  struct Restore {
    std::function<void()> f;
    ~Restore() { f(); }
  } restore{[&] {
    if (oldHttp) SetString(HKEY_CLASSES_ROOT, http, nullptr, *oldHttp);
    if (oldHttps) SetString(HKEY_CLASSES_ROOT, https, nullptr, *oldHttps);
  }};

  struct Case {
    const char* name;
    bool runtime;
    bool chinese;
    bool answer;
    std::vector<std::string> opened;  // what the default browser got, in order
  };
  const std::string download = kWebView2DownloadUrl;
  // In the first case the runtime is installed, so no question is asked and its answer is never
  // used.
  const std::vector<Case> cases = {
      {"runtime installed: no question", true, false, true, {"http://127.0.0.1:9/?token=a"}},
      {"no runtime, declined", false, false, false, {"http://127.0.0.1:9/?token=a"}},
      {"no runtime, accepted", false, true, true, {download, "http://127.0.0.1:9/?token=a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removing the log makes start counts begin at zero for each case.
    fs::remove(log_, ec);
    ::RegDeleteTreeW(roots_.machine, L"Software");
    // The previous line cleared the runtime key. No Edge is registered in either root, so Show
    // always takes the default-browser path.
    if (c.runtime) RegisterRuntime(roots_.machine, L"120.0.2210.91");
    std::vector<DownloadOffer> asked;
    BrowserWindow::Options options;
    options.roots = roots_;
    options.userDataDir = (dir_ / L"profile").wstring();
    options.chinese = c.chinese;
    options.askDownload = [&](const DownloadOffer& offer) {
      asked.push_back(offer);
      return c.answer;
    };
    BrowserWindow window(options);
    ASSERT_TRUE(window.Show([]() -> Result<std::string> { return std::string("http://127.0.0.1:9/?token=a"); })
                    .ok());
    // Waits until as many browser processes have logged a start as there are expected addresses.
    ASSERT_TRUE(WaitFor([&] { return Lines(log_, "start").size() == c.opened.size(); }));
    // Two addresses start two browser processes, which may log in either order.
    std::vector<std::string> opened;
    // Field 2 is the first argument, the address.
    for (auto& l : Lines(log_, "start")) opened.push_back(l.size() > 2 ? l[2] : "");
    std::vector<std::string> want = c.opened;
    std::sort(opened.begin(), opened.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(opened, want);
    EXPECT_FALSE(window.IsOpen()) << "the default browser's tab is not ours to raise or close";
    // The question is asked only when the runtime is missing, whatever the answer turns out to be.
    ASSERT_EQ(asked.size(), c.runtime ? 0u : 1u);
    if (!asked.empty()) {
      EXPECT_EQ(asked[0].title, "QeLTO Desktop");
      EXPECT_EQ(asked[0].text, c.chinese
                                   ? "未找到 Microsoft Edge 或 WebView2 运行时，QeLTO Desktop 需要它来显示窗口。\n\n"
                                     "是否现在打开 WebView2 运行时的下载页面？\n"
                                     "（窗口暂时在默认浏览器中打开。）"
                                   : "Neither Microsoft Edge nor the WebView2 Runtime was found. "
                                     "QeLTO Desktop needs it to show its window.\n\n"
                                     "Open the WebView2 Runtime download page now?\n"
                                     "(Meanwhile the window opens in your default browser.)");
    }
  }
  // The accepted case expects this constant as one of the opened addresses, so its value is pinned
  // too.
  EXPECT_EQ(std::string(kWebView2DownloadUrl), "https://go.microsoft.com/fwlink/p/?LinkId=2124703");
}

}  // namespace
}  // namespace qelto
