// The Windows tray facility with the real tray logic, under Xvfb: the icon
// through Shell_NotifyIconW's own answers, the popup menu as wine draws it,
// and the messages Explorer and the menu send to the icon's window.
#include "shell/tray_win.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "shell/testing/fakes.h"
#include "util/log.h"
#include "util/win_text.h"

namespace qelto {
namespace {

using testing::kWait;
using testing::RecordingShell;

bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::vector<uint8_t> ReadIcon(const char* name = "app.ico") {
  std::string path = std::string(QELTO_SHELL_ICONS_DIR "/") + name;
  // A Unix path of the build machine, reached through wine's Z: drive.
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  std::ifstream in(std::filesystem::path(win::Widen(path)), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Asks the shell whether it knows the icon: a modify succeeds only then.
bool ShellKnowsIcon(HWND hwnd) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd;
  nid.uID = WinTray::kIconId;
  nid.uFlags = NIF_TIP;
  wcscpy(nid.szTip, L"QeLTO Desktop");
  return ::Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

struct MenuItem {
  std::string title;  // "---" for a separator
  UINT id;
  bool isDefault;
  bool operator==(const MenuItem&) const = default;
};

// The popup menu that is open now (wine's and Windows' menu window class is
// "#32768"), read through its HMENU; empty when none is open.
HWND OpenPopup() {
  HWND popup = ::FindWindowW(L"#32768", nullptr);
  return popup != nullptr && ::IsWindowVisible(popup) ? popup : nullptr;
}

std::vector<MenuItem> ReadMenu(HWND popup) {
  std::vector<MenuItem> items;
  const auto menu = reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0));
  if (menu == nullptr) return items;
  const int count = ::GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    wchar_t text[128] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STRING | MIIM_ID | MIIM_STATE;
    info.dwTypeData = text;
    info.cch = std::size(text);
    ::GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
    const bool separator = (info.fType & MFT_SEPARATOR) != 0;
    items.push_back({separator ? "---" : win::Narrow(text), separator ? 0 : info.wID,
                     (info.fState & MFS_DEFAULT) != 0});
  }
  return items;
}

class TrayWinTest : public ::testing::Test {
 protected:
  void Start(const char* lang) {
    _putenv_s("LANG", lang);
    ico = ReadIcon();
    ASSERT_FALSE(ico.empty());
    facility = std::make_unique<WinTray>();
    tray = std::make_unique<Tray>(facility.get(), TrayImages{ico, {}});
    tray->setupTray(&shell, [this] { ++quits; });
    ASSERT_TRUE(WaitUntil([&] { return tray->ready() && facility->window() != nullptr; }));
    hwnd = facility->window();
  }
  void TearDown() override {
    tray.reset();
    facility.reset();
    _putenv_s("LANG", "");
  }

  // Right-clicks the icon as Explorer reports it (version 4) and waits for
  // the menu.
  HWND OpenMenu() {
    ::PostMessageW(hwnd, WinTray::kIconMessage, MAKEWPARAM(50, 50),
                   MAKELPARAM(WM_CONTEXTMENU, WinTray::kIconId));
    HWND popup = nullptr;
    WaitUntil([&] { return (popup = OpenPopup()) != nullptr; });
    return popup;
  }

  std::vector<uint8_t> ico;
  RecordingShell shell;
  std::atomic<int> quits{0};
  std::unique_ptr<WinTray> facility;
  std::unique_ptr<Tray> tray;
  HWND hwnd = nullptr;
};

TEST_F(TrayWinTest, IconIsAddedModifiedAndRemoved) {
  Start("en_US.UTF-8");
  EXPECT_TRUE(WaitUntil([&] { return facility->counts().added == 1; }));
  EXPECT_TRUE(facility->IconShown());
  EXPECT_TRUE(ShellKnowsIcon(hwnd));

  // The icon and the tooltip went in as modifies once the icon was up.
  const int before = facility->counts().modified;
  EXPECT_GE(before, 1);
  tray->setConnection(Tray::Connection::kConnected);
  EXPECT_TRUE(WaitUntil([&] { return facility->counts().modified == before + 1; }));

  tray->teardownTray();
  EXPECT_TRUE(WaitUntil([&] { return facility->counts().deleted == 1; }));
  EXPECT_FALSE(facility->IconShown());
  EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(hwnd); }));
  EXPECT_FALSE(ShellKnowsIcon(hwnd));
  EXPECT_EQ(facility->counts().failed, 0);
  // Quitting again does nothing.
  tray->teardownTray();
  facility->Quit();
  EXPECT_EQ(facility->counts().deleted, 1);
}

// When Explorer restarts it has forgotten the icon and says so with
// "TaskbarCreated": the icon comes back.
TEST_F(TrayWinTest, IconComesBackWhenTheTaskbarIsCreatedAgain) {
  Start("en_US.UTF-8");
  ASSERT_TRUE(WaitUntil([&] { return facility->counts().added == 1; }));
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd;
  nid.uID = WinTray::kIconId;
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &nid));
  ASSERT_FALSE(ShellKnowsIcon(hwnd));

  ::SendMessageW(hwnd, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_EQ(facility->counts().added, 2);
  EXPECT_TRUE(ShellKnowsIcon(hwnd));
  EXPECT_TRUE(facility->IconShown());
}

TEST_F(TrayWinTest, MenuHasTheFourEntriesInTheLanguageOfLang) {
  const struct {
    const char* lang;
    std::vector<std::string> titles;
  } cases[] = {
      {"zh_CN.UTF-8", {"显示窗口", "隐藏到托盘", "---", "退出"}},
      {"en_US.UTF-8", {"Show Window", "Hide to Tray", "---", "Quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    Start(c.lang);
    HWND popup = OpenMenu();
    ASSERT_NE(popup, nullptr);
    const std::vector<MenuItem> items = ReadMenu(popup);
    std::vector<std::string> titles;
    for (const auto& i : items) titles.push_back(i.title);
    EXPECT_EQ(titles, c.titles);
    // Show is the default entry (what a click on the icon does).
    ASSERT_EQ(items.size(), 4u);
    EXPECT_TRUE(items[0].isDefault);
    EXPECT_FALSE(items[1].isDefault);
    EXPECT_FALSE(items[3].isDefault);
    ::PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_TRUE(WaitUntil([] { return OpenPopup() == nullptr; }));
    TearDown();
  }
}

// Picking entries the way the menu reports them (WM_COMMAND with the entry's
// id), the keyboard in the open menu, and a click on the icon all reach the
// tray logic; Quit runs the quit callback once.
TEST_F(TrayWinTest, MenuCommandsAndClicksReachTheTray) {
  Start("en_US.UTF-8");
  HWND popup = OpenMenu();
  ASSERT_NE(popup, nullptr);
  const std::vector<MenuItem> items = ReadMenu(popup);
  ASSERT_EQ(items.size(), 4u);
  // Down twice selects Hide, Enter picks it.
  ::PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
  ::PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
  ::PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_TRUE(shell.WaitCounts(0, 1));
  EXPECT_TRUE(WaitUntil([] { return OpenPopup() == nullptr; }));

  // A left click on the icon: the default entry, Show.
  ASSERT_TRUE(WaitUntil([&] { return facility->Clicks().ReceiverWaiting(); }));
  ::PostMessageW(hwnd, WinTray::kIconMessage, 0, MAKELPARAM(NIN_SELECT, WinTray::kIconId));
  EXPECT_TRUE(shell.WaitCounts(1, 1));

  ASSERT_TRUE(WaitUntil([&] { return facility->Clicks().ReceiverWaiting(); }));
  ::PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(items[0].id, 0), 0);
  EXPECT_TRUE(shell.WaitCounts(2, 1));

  ASSERT_TRUE(WaitUntil([&] { return facility->Clicks().ReceiverWaiting(); }));
  ::PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(items[3].id, 0), 0);
  EXPECT_TRUE(WaitUntil([&] { return quits.load() == 1; }));
  // The click loop has ended: later clicks are not answered.
  ::SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(items[0].id, 0), 0);
  ::SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(items[3].id, 0), 0);
  EXPECT_EQ(quits.load(), 1);
  EXPECT_EQ(shell.shows(), 2);
}

// Each image the tray may be given becomes the icon (a modify that the shell
// accepts); bytes that are no image are logged and change nothing.
TEST_F(TrayWinTest, SetIconTakesIcoFilesAndPngAndRefusesOtherBytes) {
  Start("en_US.UTF-8");
  ASSERT_TRUE(WaitUntil([&] { return facility->counts().added == 1; }));
  std::mutex logMu;
  std::vector<std::string> logged;
  SetLogSinkForTesting([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(logMu);
    logged.push_back(line);
  });
  const std::vector<uint8_t> garbage = {0, 0, 1, 0, 9, 0, 1, 2, 3};
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool applied;
  } cases[] = {
      {"windows/app.ico (six sizes)", ReadIcon("windows/app.ico"), true},
      {"app.ico (one 128x128 entry)", ReadIcon("app.ico"), true},
      {"app.png", ReadIcon("app.png"), true},
      {"an ICO header with entries past its end", garbage, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(logMu);
      logged.clear();
    }
    const int before = facility->counts().modified;
    facility->SetIcon(c.bytes);
    if (c.applied) {
      EXPECT_TRUE(WaitUntil([&] { return facility->counts().modified == before + 1; }));
    }
    // A refused image is told at once, before anything is sent to the window.
    std::lock_guard<std::mutex> lock(logMu);
    EXPECT_EQ(logged.size(), c.applied ? 0u : 1u);
    if (!c.applied && !logged.empty()) {
      EXPECT_NE(logged[0].find("[tray] 无法读取托盘图标图像"), std::string::npos);
    }
  }
  SetLogSinkForTesting(nullptr);
  EXPECT_EQ(facility->counts().failed, 0);
}

}  // namespace
}  // namespace qelto
