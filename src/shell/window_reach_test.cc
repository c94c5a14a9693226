// The real qeltodesktop under a private Xvfb and a private session bus, with
// and without a StatusNotifier host on that bus (testing/sni_watcher): the
// window stays reachable (closing hides it only while a host shows the tray
// icon, else minimises it; a second start shows and raises it), and the
// termination signals end the program through the quit path.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/config_manager.h"
#include "shell/testing/program.h"
#include "shell/testing/x_probe.h"
#include "shell/testing/xvfb.h"
#include "testing/dev_relay.h"
#include "testing/keys.h"
#include "testing/temp_dir.h"

namespace qelto {
namespace {

using namespace std::chrono_literals;
using testing::ProgramEnv;
using testing::StartProgram;
using testing::Subprocess;
using testing::XProbe;

constexpr auto kWait = 90s;

// A session bus of the test's own, with no service activation (nothing is
// started behind the test's back).
class PrivateBus {
 public:
  static std::unique_ptr<PrivateBus> Start(const testing::TempDir& dir) {
    auto bus = std::unique_ptr<PrivateBus>(new PrivateBus);
    const std::string conf = dir.File("bus.conf");
    std::ofstream(conf) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << dir.File("bus") << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    Subprocess::Options o;
    o.argv = {"/usr/bin/dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile",
              "--print-address=1"};
    auto p = Subprocess::Start(std::move(o));
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    if (!p.ok()) return nullptr;
    bus->daemon_ = std::move(*p);
    auto addr = bus->daemon_->ReadLine(kWait);
    EXPECT_TRUE(addr.ok()) << bus->daemon_->Stderr();
    if (!addr.ok()) return nullptr;
    bus->address_ = *addr;
    return bus;
  }
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<Subprocess> daemon_;
  std::string address_;
};

// A StatusNotifierWatcher with a host on the bus, as a desktop's panel has.
std::unique_ptr<Subprocess> StartWatcher(const std::string& busAddress) {
  Subprocess::Options o;
  o.argv = {QELTO_SNI_WATCHER};
  o.env["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
  auto p = Subprocess::Start(std::move(o));
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  if (!p.ok()) return nullptr;
  auto ready = (*p)->ReadLine(kWait);
  EXPECT_TRUE(ready.ok() && *ready == "ready") << (*p)->Stderr();
  return std::move(*p);
}

// Folders the tray left in `tmp` for its icon.
std::vector<std::string> TrayFolders(const std::string& tmp) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("qeltodesktop-tray-", 0) == 0) out.push_back(name);
  }
  return out;
}

class WindowReachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testing::TempDir::Create("qelto-reach-");
    ASSERT_TRUE(home.ok());
    home_ = std::make_unique<testing::TempDir>(std::move(*home));
    auto tmp = testing::TempDir::Create("qelto-reach-tmp-");
    ASSERT_TRUE(tmp.ok());
    tmp_ = std::make_unique<testing::TempDir>(std::move(*tmp));
    auto x = testing::Xvfb::Start();
    ASSERT_TRUE(x.ok()) << x.error().message();
    x_ = std::move(*x);
    bus_ = PrivateBus::Start(*tmp_);
    ASSERT_NE(bus_, nullptr);
    auto probe = XProbe::Open(x_->display());
    ASSERT_TRUE(probe.ok()) << probe.error().message();
    probe_ = std::move(*probe);
  }

  std::map<std::string, std::optional<std::string>> Env() {
    auto env = ProgramEnv(home_->path());
    env["DISPLAY"] = x_->display();
    env["LANG"] = "C.UTF-8";
    env["TMPDIR"] = tmp_->path();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    env["NO_AT_BRIDGE"] = "1";
    return env;
  }

  // Starts the program and waits for its window and its start-up hook.
  std::unique_ptr<Subprocess> StartAndWait(unsigned long* window) {
    auto program = StartProgram(QELTO_PROGRAM, Env());
    if (!program) return nullptr;
    *window = probe_->WaitForWindow("QeLTO Desktop", kWait);
    EXPECT_NE(*window, 0u) << program->Stderr();
    EXPECT_TRUE(probe_->WaitViewable(*window, kWait));
    EXPECT_TRUE(program->WaitForStderr("窗口标题已设置: ", kWait)) << program->Stderr();
    return program;
  }

  // A second start hands over and ends with 0.
  void SecondStart() {
    auto second = StartProgram(QELTO_PROGRAM, Env());
    ASSERT_TRUE(second);
    auto status = second->Wait(kWait);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, 0) << second->Stderr();
  }

  std::unique_ptr<testing::TempDir> home_, tmp_;
  std::unique_ptr<testing::Xvfb> x_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<XProbe> probe_;
};

// Stock GNOME, a bare X server: nobody shows the tray icon. Closing must not
// hide the window where nothing brings it back; a second start raises it.
TEST_F(WindowReachTest, WithoutATrayHostCloseMinimisesAndASecondStartRaises) {
  unsigned long window = 0;
  auto program = StartAndWait(&window);
  ASSERT_TRUE(program);
  ASSERT_NE(window, 0u);

  probe_->Close(window);
  EXPECT_EQ(probe_->WaitCloseOutcome(window, kWait), XProbe::Outcome::kMinimized)
      << program->Stderr();
  EXPECT_TRUE(program->Running());

  // Another window covers it; a second start brings it to the top.
  const unsigned long cover = probe_->MapCover(1024, 768);
  ASSERT_TRUE(probe_->IsAbove(cover, window));
  SecondStart();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!probe_->IsAbove(window, cover) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(probe_->IsAbove(window, cover)) << program->Stderr();
  EXPECT_TRUE(program->Running());
  EXPECT_EQ(program->Stderr().find("[tray] 托盘宿主已显示图标"), std::string::npos);

  program->Signal(SIGTERM);
  auto status = program->Wait(kWait);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 0) << program->Stderr();
}

// A desktop whose panel shows the icon: closing hides the window (the tray
// menu brings it back), a second start shows it again; when the panel goes
// away, closing minimises again.
TEST_F(WindowReachTest, WithATrayHostCloseHidesAndASecondStartShows) {
  auto watcher = StartWatcher(bus_->address());
  ASSERT_TRUE(watcher);
  unsigned long window = 0;
  auto program = StartAndWait(&window);
  ASSERT_TRUE(program);
  ASSERT_NE(window, 0u);
  auto item = watcher->ReadLine(kWait);
  ASSERT_TRUE(item.ok()) << watcher->Stderr() << program->Stderr();
  EXPECT_EQ(item->rfind("item ", 0), 0u) << *item;
  ASSERT_TRUE(program->WaitForStderr("[tray] 托盘宿主已显示图标", kWait)) << program->Stderr();

  probe_->Close(window);
  EXPECT_EQ(probe_->WaitCloseOutcome(window, kWait), XProbe::Outcome::kHidden)
      << program->Stderr();
  EXPECT_FALSE(probe_->Viewable(window));

  SecondStart();
  EXPECT_TRUE(probe_->WaitViewable(window, kWait)) << program->Stderr();

  // The panel ends: the icon is gone, so a close minimises.
  watcher->Signal(SIGUSR1);
  ASSERT_TRUE(program->WaitForStderr("[tray] 托盘宿主不再显示图标", kWait)) << program->Stderr();
  probe_->Close(window);
  EXPECT_EQ(probe_->WaitCloseOutcome(window, kWait), XProbe::Outcome::kMinimized)
      << program->Stderr();

  program->Signal(SIGTERM);
  auto status = program->Wait(kWait);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 0) << program->Stderr();
}

// Logout, kill and Ctrl-C: the program ends as a Quit from the tray does, the
// relay session closed with its log line and the tray's icon folder removed.
TEST_F(WindowReachTest, TerminationSignalsQuitCleanly) {
  const std::string seed = testing::RandomSeed();
  testing::DevRelayAccount account;
  account.keySeed = seed;
  account.userID = 7;
  account.username = "sig";
  testing::DevRelayOptions relayOptions;
  relayOptions.accounts = {account};
  auto relay = testing::DevRelay::Start(relayOptions);
  ASSERT_TRUE(relay.ok()) << relay.error().message();
  {
    ConfigManager cfg(home_->path() + "/.config/qeltodesktop/config.json");
    ASSERT_TRUE(cfg.Load().ok());
    Config c = cfg.GetConfig();
    c.KeySeed = seed;
    ASSERT_TRUE(cfg.SetConfig(c).ok());
  }
  auto env = Env();
  env["QELTO_DEV_RELAY_ADDR"] = (*relay)->addr();
  env["QELTO_DEV_RELAY_HOSTKEY"] = (*relay)->hostKeyLine();

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    auto program = StartProgram(QELTO_PROGRAM, env);
    ASSERT_TRUE(program);
    // Logged in by the page on its own, the tray icon written.
    ASSERT_TRUE(program->WaitForStderr("[SSH] 连接成功", kWait)) << program->Stderr();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (TrayFolders(tmp_->path()).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(TrayFolders(tmp_->path()).size(), 1u);

    program->Signal(sig);
    auto status = program->Wait(kWait);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, 0) << program->Stderr();
    EXPECT_NE(program->Stderr().find("[SSH] 已断开连接"), std::string::npos) << program->Stderr();
    EXPECT_TRUE(TrayFolders(tmp_->path()).empty());
  }
}

}  // namespace
}  // namespace qelto
