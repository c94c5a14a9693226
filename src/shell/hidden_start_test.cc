// qeltodesktop --hidden under a private Xvfb and a private session bus: with
// a tray host (a StatusNotifier watcher that reports one) the icon reaches
// the host and the window stays hidden; without one the window is shown, so
// the program is never out of reach.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "shell/testing/program.h"
#include "shell/testing/xvfb.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace qelto {
namespace {

using namespace std::chrono_literals;
using testing::ProgramEnv;
using testing::StartProgram;
using testing::Subprocess;

constexpr auto kWait = 90s;

// A private session bus: dbus-daemon with the session configuration.
std::unique_ptr<Subprocess> StartBus(std::string* address) {
  Subprocess::Options o;
  o.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"};
  auto bus = Subprocess::Start(std::move(o));
  EXPECT_TRUE(bus.ok()) << (bus.ok() ? "" : bus.error().message());
  if (!bus.ok()) return nullptr;
  auto line = (*bus)->ReadLine(kWait);
  EXPECT_TRUE(line.ok()) << (*bus)->Stderr();
  if (!line.ok()) return nullptr;
  *address = *line;
  return std::move(bus).value();
}

// The window's title once the start-up hook ran, from the banner's stamp.
std::string WindowTitle(const std::string& log) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(R"re(build (\d{8}-\d{6})\))re"))) return "";
  return "QeLTO Desktop (" + m[1].str() + ")";
}

// xwininfo's map state of the window named `title`: "IsViewable",
// "IsUnMapped", or "" when there is no such window on the server.
std::string MapState(const testing::Xvfb& x, const std::string& title) {
  auto info = testing::RunCommand({"/usr/bin/xwininfo", "-display", x.display(), "-name", title});
  if (!info.ok()) return "";
  std::smatch m;
  if (!std::regex_search(*info, m, std::regex(R"(Map State: (\w+))"))) return "";
  return m[1];
}

bool WaitForMapState(const testing::Xvfb& x, const std::string& title, const std::string& want) {
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    if (MapState(x, title) == want) return true;
  }
  return false;
}

class HiddenStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testing::TempDir::Create("qelto-hidden-");
    ASSERT_TRUE(home.ok());
    home_.emplace(std::move(home).value());
    auto x = testing::Xvfb::Start();
    ASSERT_TRUE(x.ok()) << x.error().message();
    x_ = std::move(x).value();
    bus_ = StartBus(&busAddress_);
    ASSERT_TRUE(bus_);
  }

  std::map<std::string, std::optional<std::string>> Env() {
    auto env = ProgramEnv(home_->path());
    env["DISPLAY"] = x_->display();
    env["LANG"] = "C.UTF-8";
    env["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
    return env;
  }

  std::unique_ptr<Subprocess> StartHidden() {
    Subprocess::Options o;
    o.argv = {QELTO_PROGRAM, "--hidden"};
    o.env = Env();
    auto p = Subprocess::Start(std::move(o));
    EXPECT_TRUE(p.ok());
    return p.ok() ? std::move(p).value() : nullptr;
  }

  std::optional<testing::TempDir> home_;
  std::unique_ptr<testing::Xvfb> x_;
  std::unique_ptr<Subprocess> bus_;
  std::string busAddress_;
};

TEST_F(HiddenStartTest, WithATrayHostTheWindowStaysHidden) {
  Subprocess::Options o;
  o.argv = {QELTO_STATUS_NOTIFIER_WATCHER};
  o.env = Env();
  auto watcher = Subprocess::Start(std::move(o));
  ASSERT_TRUE(watcher.ok());
  auto ready = (*watcher)->ReadLine(kWait);
  ASSERT_TRUE(ready.ok() && *ready == "ready") << (*watcher)->Stderr();

  auto program = StartHidden();
  ASSERT_TRUE(program);
  // The icon reached the host.
  auto item = (*watcher)->ReadLine(kWait);
  ASSERT_TRUE(item.ok()) << program->Stderr();
  EXPECT_EQ(item->rfind("item ", 0), 0u) << *item;
  ASSERT_TRUE(program->WaitForStderr("[tray] 托盘已显示图标, 窗口保持隐藏", kWait)) << program->Stderr();
  const std::string title = WindowTitle(program->Stderr());
  ASSERT_FALSE(title.empty()) << program->Stderr();
  // A window never shown is not even made on the X server; either way
  // nothing is on screen.
  EXPECT_NE(MapState(*x_, title), "IsViewable");
  EXPECT_EQ(program->Stderr().find("没有托盘显示图标"), std::string::npos);
  // Still hidden well past the time a start without a host waits.
  std::this_thread::sleep_for(12s);
  EXPECT_NE(MapState(*x_, title), "IsViewable");
  EXPECT_EQ(program->Stderr().find("没有托盘显示图标"), std::string::npos);
  EXPECT_TRUE(program->Running());

  program->Signal(SIGTERM);
  EXPECT_TRUE(program->Wait(kWait).ok());
}

TEST_F(HiddenStartTest, WithoutATrayHostTheWindowIsShown) {
  auto program = StartHidden();
  ASSERT_TRUE(program);
  ASSERT_TRUE(program->WaitForStderr("[tray] 没有托盘显示图标, 显示窗口", kWait)) << program->Stderr();
  const std::string title = WindowTitle(program->Stderr());
  ASSERT_FALSE(title.empty()) << program->Stderr();
  ASSERT_TRUE(WaitForMapState(*x_, title, "IsViewable")) << MapState(*x_, title);
  auto tree = x_->WindowTree();
  ASSERT_TRUE(tree.ok());
  EXPECT_NE(tree->find("\"" + title + "\": ("), std::string::npos);
  EXPECT_TRUE(std::regex_search(*tree, std::regex("\\)\\s+400x600\\+"))) << *tree;

  program->Signal(SIGTERM);
  EXPECT_TRUE(program->Wait(kWait).ok());
}

}  // namespace
}  // namespace qelto
