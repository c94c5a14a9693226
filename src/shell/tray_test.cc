/*
 * Drives Tray against a fake tray facility and a recording shell. Each test builds a Tray, calls
 * setupTray, waits until the fake is ready, then checks the menu, icon, tooltip or clicks the fake
 * received. A click sent while the tray's loop is busy or has ended is dropped, not queued.
 * teardownTray reaches the facility's Quit only once the menu is up, and at most once.
 */
#include "shell/tray.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/testing/fakes.h"
#include "util/log_capture.h"

namespace qelto {
namespace {

using namespace std::chrono_literals;
using testing::FakeFacility;
using testing::RecordingShell;
using testing::kWait;

constexpr auto kNegativeWait = 300ms;  // window in which a dropped click must not arrive

// Sets LANG for one test and puts the old value back.
class ScopedLang {
 public:
  // Saves any current LANG first so the destructor can restore it; a null value unsets LANG, while
  // an empty string sets it to empty.
  explicit ScopedLang(const char* value) {
    if (const char* old = std::getenv("LANG")) old_ = old;
    if (value) {
      setenv("LANG", value, 1);
    } else {
      unsetenv("LANG");
    }
  }
  ~ScopedLang() {
    if (old_) {
      setenv("LANG", old_->c_str(), 1);
    } else {
      unsetenv("LANG");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Counts quit callbacks.
struct QuitCounter {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::function<void()> Callback() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu);
      ++calls;
      cv.notify_all();
    };
  }
  // Waits up to kWait for the count to equal n exactly; a count that has already passed n makes it
  // time out and return false.
  bool WaitCalls(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kWait, [&] { return calls == n; });
  }
};

// The tray tests only check which of these buffers reaches the facility, so all that matters is
// that they are non-empty and differ.
const std::vector<uint8_t> kIco = {0, 0, 1, 0, 1, 0, 0x80, 0x80};
const std::vector<uint8_t> kPng = {0x89, 'P', 'N', 'G'};

TEST(TrayLangTest, ChineseOnlyForLowerCaseZhPrefix) {
  struct Case {
    const char* lang;  // nullptr: unset
    bool chinese;
  };
  // Only the first two characters are checked, and case-sensitively: "zhx" counts as Chinese,
  // while "ZH", " zh_CN" with a leading space and the empty string do not.
  const Case cases[] = {
      {"zh_CN.UTF-8", true}, {"zh", true},           {"zh_TW.Big5", true},  {"zhx", true},
      {"ZH_CN.UTF-8", false}, {"Zh_CN.UTF-8", false}, {"zH", false},        {"z", false},
      {"", false},            {nullptr, false},       {"en_US.UTF-8", false}, {"C.UTF-8", false},
      {" zh_CN", false},
  };
  for (const Case& c : cases) {
    ScopedLang lang(c.lang);
    EXPECT_EQ(isChineseLang(), c.chinese) << "LANG=" << (c.lang ? c.lang : "(unset)");
  }
}

TEST(TrayMenuTest, FourItemsInOrderInTheLanguageOfLang) {
  struct Case {
    const char* lang;
    std::vector<FakeFacility::Item> items;
  };
  // Upper-case "ZH_CN" falls back to English just like an unset LANG; the separator appears as
  // "---" with no tooltip.
  const std::vector<Case> cases = {
      {"zh_CN.UTF-8",
       {{"显示窗口", "显示 QeLTO Desktop 主窗口"},
        {"隐藏到托盘", "隐藏主窗口到托盘"},
        {"---", ""},
        {"退出", "完全退出 QeLTO Desktop"}}},
      {"ZH_CN.UTF-8",
       {{"Show Window", "Show QeLTO Desktop main window"},
        {"Hide to Tray", "Hide main window to system tray"},
        {"---", ""},
        {"Quit", "Completely quit QeLTO Desktop"}}},
      {nullptr,
       {{"Show Window", "Show QeLTO Desktop main window"},
        {"Hide to Tray", "Hide main window to system tray"},
        {"---", ""},
        {"Quit", "Completely quit QeLTO Desktop"}}},
  };
  for (const Case& c : cases) {
    ScopedLang lang(c.lang);
    FakeFacility facility;
    Tray tray(&facility, TrayImages{kIco, kPng});
    RecordingShell shell;
    tray.setupTray(&shell, [] {});
    ASSERT_TRUE(facility.WaitReady());
    EXPECT_EQ(facility.items(), c.items) << "LANG=" << (c.lang ? c.lang : "(unset)");
    EXPECT_EQ(facility.tooltip(), "QeLTO Desktop");
    EXPECT_TRUE(tray.ready());
  }
}

TEST(TrayMenuTest, IconPrefersIcoThenPngThenNone) {
  struct Case {
    std::vector<uint8_t> ico, png;
    std::vector<uint8_t> shown;
    int sets;
  };
  // An ICO is preferred over a PNG; with both buffers empty no icon is ever set, so the fake
  // records an empty icon and zero sets.
  const std::vector<Case> cases = {
      {kIco, kPng, kIco, 1},
      {{}, kPng, kPng, 1},
      {{}, {}, {}, 0},
  };
  for (const Case& c : cases) {
    FakeFacility facility;
    Tray tray(&facility, TrayImages{c.ico, c.png});
    tray.setupTray(nullptr, nullptr);
    ASSERT_TRUE(facility.WaitReady());
    EXPECT_EQ(facility.icon(), c.shown);
    EXPECT_EQ(facility.iconSets(), c.sets);
  }
}

// The tooltip follows the connection, in the language of LANG; a state set
// before the icon is up is shown once it is.
TEST(TrayMenuTest, TooltipTellsTheConnection) {
  {
    ScopedLang lang("en_US.UTF-8");
    FakeFacility facility;
    Tray tray(&facility, TrayImages{kIco, kPng});
    tray.setConnection(Tray::Connection::kConnected);
    RecordingShell shell;
    tray.setupTray(&shell, [] {});
    ASSERT_TRUE(facility.WaitReady());
    EXPECT_EQ(facility.tooltip(), "QeLTO Desktop - Connected");
    // No wait follows setConnection, so the tooltip must already be updated on the facility when
    // it returns.
    tray.setConnection(Tray::Connection::kReconnecting);
    EXPECT_EQ(facility.tooltip(), "QeLTO Desktop - Reconnecting…");
    tray.setConnection(Tray::Connection::kDisconnected);
    EXPECT_EQ(facility.tooltip(), "QeLTO Desktop - Disconnected");
  }
  {
    ScopedLang lang("zh_CN.UTF-8");
    FakeFacility facility;
    Tray tray(&facility, TrayImages{kIco, kPng});
    RecordingShell shell;
    tray.setupTray(&shell, [] {});
    ASSERT_TRUE(facility.WaitReady());
    EXPECT_EQ(facility.tooltip(), "QeLTO Desktop");
    tray.setConnection(Tray::Connection::kReconnecting);
    EXPECT_EQ(facility.tooltip(), "QeLTO Desktop - 重新连接中…");
  }
}

TEST(TrayClickTest, ShowAndHideRepeatQuitCallsBackOnceAndEndsTheLoop) {
  FakeFacility facility;
  Tray tray(&facility, TrayImages{kIco, kPng});
  RecordingShell shell;
  QuitCounter quits;
  EXPECT_FALSE(tray.started());
  tray.setupTray(&shell, quits.Callback());
  EXPECT_TRUE(tray.started());
  ASSERT_TRUE(facility.WaitReady());

  // WaitCounts(shows, hides) waits for both totals; alternating three times checks that repeated
  // clicks on the same item keep working.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(facility.Click("Show Window"));
    ASSERT_TRUE(shell.WaitCounts(i, i - 1));
    ASSERT_TRUE(facility.Click("Hide to Tray"));
    ASSERT_TRUE(shell.WaitCounts(i, i));
  }
  ASSERT_TRUE(facility.Click("Quit"));
  ASSERT_TRUE(quits.WaitCalls(1));

  // The loop has ended: no later click is taken, and nothing more happens.
  EXPECT_FALSE(facility.Clicks().SendWhenReceiverWaits(0, kNegativeWait));
  // Exactly one quit callback, and the later send above found no receiver within kNegativeWait, so
  // the loop ended after Quit.
  EXPECT_EQ(quits.calls, 1);
  EXPECT_EQ(shell.shows(), 3);
  EXPECT_EQ(shell.hides(), 3);
  // Quitting from the menu does not quit the facility by itself: that is the
  // shutdown hook's teardown.
  EXPECT_EQ(facility.quitCalls(), 0);
}

TEST(TrayClickTest, ClickWhileBusyIsDropped) {
  FakeFacility facility;
  Tray tray(&facility, TrayImages{kIco, kPng});
  RecordingShell shell;
  tray.setupTray(&shell, [] {});
  ASSERT_TRUE(facility.WaitReady());

  // BlockShow holds the click loop inside Show, so the loop is not waiting for the next click.
  shell.BlockShow(true);
  ASSERT_TRUE(facility.Click("Show Window"));
  ASSERT_TRUE(shell.WaitCounts(1, 0));
  // The loop is inside Show: a Hide click now finds nobody waiting.
  EXPECT_FALSE(facility.Clicks().TrySend(1));
  shell.BlockShow(false);

  // After unblocking, a second Show arrives while hides stays zero, which shows the earlier Hide
  // click was dropped rather than delivered late.
  ASSERT_TRUE(facility.Click("Show Window"));
  ASSERT_TRUE(shell.WaitCounts(2, 0));
  EXPECT_EQ(shell.hides(), 0);
}

TEST(TrayClickTest, MissingContextOrCallbackMakesClicksDoNothing) {
  FakeFacility facility;
  Tray tray(&facility, TrayImages{kIco, kPng});
  tray.setupTray(nullptr, nullptr);
  ASSERT_TRUE(facility.WaitReady());
  ASSERT_TRUE(facility.Click("Show Window"));
  ASSERT_TRUE(facility.Click("Hide to Tray"));
  ASSERT_TRUE(facility.Click("Quit"));
  // Even with no callback, Quit still ends the click loop: no receiver waits afterwards.
  EXPECT_FALSE(facility.Clicks().SendWhenReceiverWaits(0, kNegativeWait));
}

TEST(TrayTeardownTest, BeforeTheMenuIsBuiltDoesNothing) {
  {
    FakeFacility facility;
    Tray tray(&facility, TrayImages{kIco, kPng});
    tray.teardownTray();  // never set up
    EXPECT_EQ(facility.quitCalls(), 0);
  }
  {
    FakeFacility facility;
    // holdReady keeps the fake from reporting ready until ReleaseReady, so teardown can land while
    // the facility runs but the icon is not up.
    facility.holdReady = true;
    Tray tray(&facility, TrayImages{kIco, kPng});
    tray.setupTray(nullptr, nullptr);
    ASSERT_TRUE(facility.WaitRunning());
    tray.teardownTray();  // running, but the icon is not up yet
    EXPECT_EQ(facility.quitCalls(), 0);
    EXPECT_FALSE(tray.ready());
    facility.ReleaseReady();
    ASSERT_TRUE(facility.WaitReady());
    // Teardown before readiness does not cancel setup: once released, the full menu of four
    // entries is still built.
    EXPECT_EQ(facility.items().size(), 4u);
  }
}

TEST(TrayTeardownTest, TwiceAfterTheMenuQuitsOnce) {
  FakeFacility facility;
  Tray tray(&facility, TrayImages{kIco, kPng});
  RecordingShell shell;
  tray.setupTray(&shell, [] {});
  ASSERT_TRUE(facility.WaitReady());
  tray.teardownTray();
  tray.teardownTray();
  EXPECT_EQ(facility.quitCalls(), 1);
  // The flags are never cleared.
  EXPECT_TRUE(tray.started());
  EXPECT_TRUE(tray.ready());
  // After the facility quit, clicks go nowhere.
  EXPECT_FALSE(facility.Click("Show Window"));
  // Click returns false once the facility has quit, and the shell sees no Show.
  EXPECT_EQ(shell.shows(), 0);
}

TEST(TrayFailureTest, FacilityFailureIsContainedAndLogged) {
  LogCapture log;
  FakeFacility facility;
  facility.failWith = "no status notifier";
  Tray tray(&facility, TrayImages{kIco, kPng});
  tray.setupTray(nullptr, [] {});
  // The failure message from the facility's Run is logged after this prefix and does not reach the
  // test.
  ASSERT_TRUE(log.WaitFor("[tray] systray panic: no status notifier", kWait));
  EXPECT_TRUE(tray.started());
  EXPECT_FALSE(tray.ready());
  tray.teardownTray();
  // A facility that failed never became ready, so teardown does not call its Quit.
  EXPECT_EQ(facility.quitCalls(), 0);
}

}  // namespace
}  // namespace qelto
