#include "shell/app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "brand/brand.h"
#include "shell/testing/fakes.h"
#include "testing/dev_relay.h"
#include "testing/keys.h"
#include "testing/services.h"
#include "testing/temp_dir.h"
#include "util/log_capture.h"

namespace qelto {
namespace {

using nlohmann::json;
using testing::DevRelay;
using testing::FakeFacility;
using testing::kWait;
using testing::RecordingShell;

const std::string kStamp = "20250102-030405";

// One development relay for the binary (the relay endpoint is settled once per
// process); each test has its own configuration file, relay client and core.
class AppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    echo_ = testing::EchoServer::Start().value().release();
    seed_ = testing::RandomSeed();
    testing::DevRelayAccount account;
    account.keySeed = seed_;
    account.userID = 7;
    account.username = "alice";
    Device pc;
    pc.ID = 1;
    pc.SerialNumber = "SN1";
    pc.Alias = "pc";
    pc.OnlineStatus = 1;
    account.devices = {pc};
    account.targets["pc"] = echo_->addr();
    testing::DevRelayOptions options;
    options.accounts = {account};
    auto relay = DevRelay::Start(options);
    ASSERT_TRUE(relay.ok()) << relay.error().message();
    relay_ = relay->release();
    setenv("QELTO_DEV_RELAY_ADDR", relay_->addr().c_str(), 1);
    setenv("QELTO_DEV_RELAY_HOSTKEY", relay_->hostKeyLine().c_str(), 1);
    ASSERT_TRUE(brand::DevOverridesEnabled()) << "needs a development build";
    ASSERT_EQ(brand::RelayEndpoint(), relay_->addr());
  }
  static void TearDownTestSuite() {
    delete relay_;
    delete echo_;
  }

  void SetUp() override {
    ASSERT_NE(relay_, nullptr);
    auto dir = testing::TempDir::Create("qelto-app-");
    ASSERT_TRUE(dir.ok());
    home_.emplace(std::move(dir).value());
    cfg_ = std::make_unique<ConfigManager>(home_->File("config.json"));
    ASSERT_TRUE(cfg_->Load().ok());
    ssh_ = NewSSHClient();
    core_ = std::make_unique<Core>(ssh_.get(), cfg_.get());
    tray_ = std::make_unique<Tray>(&facility_, TrayImages{});
    app_ = std::make_unique<App>(core_.get(), kStamp, tray_.get());
    ops_.emplace(app_->Operations());
  }
  void TearDown() override {
    if (ops_) ops_->WaitIdle();
    if (core_) core_->Close();
  }

  // Calls through the operation table the way a shell does, and notes the
  // answer in the shell's log, so events and answers can be put in order.
  Result<json> Call(const std::string& method, json args = json::array()) {
    std::promise<Result<json>> done;
    ops_->CallAsync(method, std::move(args), [&](Result<json> r) {
      shell_.Note("answer " + method + " " + (r.ok() ? r->dump() : "error " + r.error().message()));
      done.set_value(std::move(r));
    });
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    return f.get();
  }

  static json RuleJson(const std::string& id, uint16_t local) {
    return json{{"id", id}, {"localPort", local}, {"targetDevice", "SN1@pc"}, {"targetPort", 7}};
  }

  static inline DevRelay* relay_ = nullptr;
  static inline testing::EchoServer* echo_ = nullptr;
  static inline std::string seed_;

  std::optional<testing::TempDir> home_;
  std::unique_ptr<ConfigManager> cfg_;
  std::unique_ptr<SSHClient> ssh_;
  std::unique_ptr<Core> core_;
  FakeFacility facility_;
  std::unique_ptr<Tray> tray_;
  RecordingShell shell_;
  std::unique_ptr<App> app_;
  std::optional<OperationTable> ops_;
};

TEST_F(AppTest, StartupTitlesSubscribesAndSetsUpTheTray) {
  LogCapture log;
  // Events before start-up reach no one.
  ASSERT_TRUE(Call("Disconnect").ok());
  EXPECT_TRUE(shell_.Lines("event").empty());

  app_->startup(&shell_);
  EXPECT_EQ(app_->ctx.load(), &shell_);
  EXPECT_EQ(shell_.Lines("title"), std::vector<std::string>{"title QeLTO Desktop (" + kStamp + ")"});
  EXPECT_TRUE(log.Contains("窗口标题已设置: QeLTO Desktop (" + kStamp + ")"));
  EXPECT_TRUE(tray_->started());
  ASSERT_TRUE(facility_.WaitReady());
  EXPECT_EQ(facility_.items().size(), 4u);

  shell_.Clear();
  ASSERT_TRUE(Call("Disconnect").ok());
  const std::vector<std::string> got = shell_.Log();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rfind("event status-changed {\"connected\":false", 0), 0u) << got[0];
  EXPECT_EQ(got[1], "answer Disconnect null");
}

TEST_F(AppTest, BeforeCloseTable) {
  struct Case {
    const char* name;
    bool trayStarted;
    bool iconShown;
    bool quitting;
    bool keepsRunning;
    int hides;
    int minimizes;
  };
  const Case cases[] = {
      {"no tray: the application ends", false, true, false, false, 0, 0},
      {"tray host shows the icon: the window hides", true, true, false, true, 1, 0},
      // Nothing could bring a hidden window back: keep it reachable.
      {"no tray host: the window is minimised", true, false, false, true, 0, 1},
      {"quitting: the application ends", true, true, true, false, 0, 0},
      {"quitting without a tray host: the application ends", true, false, true, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFacility facility;
    facility.iconShown = c.iconShown;
    Tray tray(&facility, TrayImages{});
    App app(core_.get(), kStamp, &tray);
    RecordingShell shell;
    if (c.trayStarted) tray.setupTray(&shell, [] {});
    if (c.quitting) app.quitting.store(true);
    EXPECT_EQ(app.beforeClose(&shell), c.keepsRunning);
    EXPECT_EQ(shell.hides(), c.hides);
    EXPECT_EQ(shell.minimizes(), c.minimizes);
  }
  // An App without any tray never keeps running.
  App bare(core_.get(), kStamp, nullptr);
  RecordingShell shell;
  EXPECT_FALSE(bare.beforeClose(&shell));
  EXPECT_EQ(shell.hides(), 0);
}

// Quit from the tray: quitting is set, the core closed, the shell asked to
// quit; then the shell's before-close answers false and shutdown removes the
// icon and closes the core again, which disconnects nothing more.
TEST_F(AppTest, QuitSequenceClosesTheCoreTwiceWithOneDisconnect) {
  LogCapture log;
  app_->startup(&shell_);
  ASSERT_TRUE(facility_.WaitReady());
  ASSERT_TRUE(Call("Connect", json{seed_}).ok());
  ASSERT_TRUE(ssh_->IsConnected());
  const int forwardPort = testing::FreePort().value();
  ASSERT_EQ(Call("ToggleForward", json{RuleJson("r1", static_cast<uint16_t>(forwardPort))}).value(),
            json(true));

  ASSERT_TRUE(facility_.Click("Quit"));
  ASSERT_TRUE(shell_.WaitQuits(1));
  EXPECT_TRUE(app_->isQuitting());
  EXPECT_FALSE(ssh_->IsConnected());
  EXPECT_TRUE(ssh_->GetForwardStatus().empty());
  EXPECT_FALSE(testing::ConnectLoopback(static_cast<uint16_t>(forwardPort)).ok())
      << "the forward's port still listens after quit";

  // What the window does on the quit request.
  EXPECT_FALSE(app_->beforeClose(&shell_));
  app_->shutdown(&shell_);
  EXPECT_EQ(facility_.quitCalls(), 1);
  EXPECT_EQ(shell_.hides(), 0);
  EXPECT_EQ(log.Count("[SSH] 已断开连接"), 1);
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("Close: SSH 断开失败"), std::string::npos) << line;
  }
}

TEST_F(AppTest, OperationsByName) {
  std::vector<std::string> names = ops_->Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"AddRule", "Connect", "Disconnect", "GetConfig",
                                             "GetRules", "GetStatus", "ListDevices", "RemoveRule",
                                             "StartForward", "StopForward", "ToggleForward",
                                             "UpdateRule"}));
}

TEST_F(AppTest, CallsThroughTheTable) {
  app_->startup(&shell_);
  const int64_t sessionsBefore = relay_->Stats().value().sessionsTotal;

  // An empty key fails without reaching the relay.
  Result<json> empty = Call("Connect", json{""});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "keySeed 不能为空");
  EXPECT_EQ(relay_->Stats().value().sessionsTotal, sessionsBefore);

  // Not connected: ListDevices fails and announces nothing.
  shell_.Clear();
  Result<json> devices = Call("ListDevices");
  ASSERT_FALSE(devices.ok());
  EXPECT_EQ(devices.error().message(), "未连接到 SSH 服务器");
  EXPECT_TRUE(shell_.Lines("event").empty());

  // Connect: forward-changed, then status-changed, then the answer.
  shell_.Clear();
  ASSERT_TRUE(Call("Connect", json{seed_}).ok());
  std::vector<std::string> log = shell_.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "event forward-changed []");
  EXPECT_EQ(log[1].rfind("event status-changed {\"connected\":true", 0), 0u) << log[1];
  EXPECT_EQ(log[2], "answer Connect null");

  // The status never carries the key; the configuration does.
  json status = Call("GetStatus").value();
  EXPECT_FALSE(status.contains("keySeed"));
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["username"], "qelto");
  EXPECT_EQ(status["forwardStatus"], json::object());
  json config = Call("GetConfig").value();
  EXPECT_EQ(config["keySeed"], seed_);
  EXPECT_EQ(config["serverAddr"], relay_->addr());
  EXPECT_EQ(config["username"], "alice");

  shell_.Clear();
  json list = Call("ListDevices").value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["serial_number"], "SN1");
  EXPECT_EQ(shell_.Lines("event"), std::vector<std::string>{"event devices-changed " + list.dump()});

  // AddRule: the new list is announced before the answer.
  shell_.Clear();
  const uint16_t port = static_cast<uint16_t>(testing::FreePort().value());
  ASSERT_TRUE(Call("AddRule", json{RuleJson("r1", port)}).ok());
  log = shell_.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "event forward-changed " + json::array({ToJson(ForwardRule{
                                                   "r1", port, "SN1@pc", 7, false})})
                                                   .dump());
  EXPECT_EQ(log[1], "answer AddRule null");
  EXPECT_EQ(Call("GetRules").value().size(), 1u);

  // ToggleForward answers the state after the call.
  EXPECT_EQ(Call("ToggleForward", json{RuleJson("r1", port)}).value(), json(true));
  EXPECT_EQ(Call("GetStatus").value()["forwardStatus"], (json{{"r1", true}}));
  EXPECT_EQ(Call("ToggleForward", json{RuleJson("r1", port)}).value(), json(false));
  Result<json> stop = Call("StopForward", json{"r1"});
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(stop.error().message(), "转发规则未运行");

  // A rule the shell cannot decode never reaches the core.
  shell_.Clear();
  Result<json> bad = Call("AddRule", json{json{{"id", "r2"}, {"localPort", 65536}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(shell_.Lines("event").empty());
  EXPECT_EQ(Call("GetRules").value().size(), 1u);

  ASSERT_TRUE(Call("RemoveRule", json{"r1"}).ok());
  EXPECT_EQ(Call("GetRules").value(), json::array());
}

TEST(NewAppTest, UnreadableConfigurationIsLoggedAndTheAppRuns) {
  auto home = testing::TempDir::Create("qelto-newapp-");
  ASSERT_TRUE(home.ok());
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  setenv("HOME", home->path().c_str(), 1);
  ASSERT_EQ(ConfigManager::GetDefaultConfigPath(),
            home->path() + "/.config/qeltodesktop/config.json");
  std::filesystem::create_directories(home->path() + "/.config/qeltodesktop");
  std::ofstream(home->path() + "/.config/qeltodesktop/config.json") << "{ not json";

  LogCapture log;
  std::unique_ptr<App> app = NewApp(kStamp, nullptr);
  ASSERT_NE(app, nullptr);
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    if (line.rfind("[App] 加载配置失败，将以临时配置运行: ", 0) == 0) logged = true;
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(app->buildTime, kStamp);
  EXPECT_FALSE(app->isQuitting());
  // The App still answers.
  OperationTable ops = app->Operations();
  EXPECT_EQ(ops.Invoke("GetStatus", json::array()).value()["connected"], false);
  if (oldHome) {
    setenv("HOME", savedHome.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

TEST(StartStampTest, FifteenCharactersOfLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(StartStamp(0), "19700101-000000");
  EXPECT_EQ(StartStamp(1735787045), "20250102-030405");
  EXPECT_TRUE(std::regex_match(StartBanner("20250102-030405"),
                               std::regex(R"(QeLTO Desktop \((gcc|clang) [^,]+, linux/(amd64|arm64|386|arm|riscv64), build 20250102-030405\))")))
      << StartBanner("20250102-030405");
}

}  // namespace
}  // namespace qelto
