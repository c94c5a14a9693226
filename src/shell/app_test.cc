#include "shell/app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "brand/brand.h"
#include "relay/net_util.h"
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
  EXPECT_EQ(names, (std::vector<std::string>{"AddRule", "CheckLocalPort", "Connect", "Disconnect",
                                             "GetConfig", "GetForwardStats", "GetRules",
                                             "GetStartAtLogin", "GetStatus", "ListDevices",
                                             "OpenExternal", "RemoveRule", "SetStartAtLogin",
                                             "StartForward", "StopForward", "ToggleForward",
                                             "UpdateRule"}));
}

// "Start at login" through the table: the setting is the autostart entry;
// without one to manage it reads off and cannot be set.
TEST_F(AppTest, StartAtLoginWritesAndRemovesTheEntry) {
  Autostart autostart(home_->File("autostart"), "/opt/qelto desktop/qeltodesktop");
  App app(core_.get(), kStamp, nullptr, &autostart);
  OperationTable ops = app.Operations();
  EXPECT_EQ(ops.Invoke("GetStartAtLogin", json::array()).value(), false);

  LogCapture log;
  ASSERT_TRUE(ops.Invoke("SetStartAtLogin", json{true}).ok());
  EXPECT_EQ(ops.Invoke("GetStartAtLogin", json::array()).value(), true);
  std::ifstream in(autostart.EntryPath());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\nExec=\"/opt/qelto desktop/qeltodesktop\" --hidden\n"), std::string::npos)
      << text.str();
  EXPECT_EQ(log.Count("[App] 已开启登录时启动: " + autostart.EntryPath()), 1);

  ASSERT_TRUE(ops.Invoke("SetStartAtLogin", json{false}).ok());
  EXPECT_EQ(ops.Invoke("GetStartAtLogin", json::array()).value(), false);
  EXPECT_FALSE(std::filesystem::exists(autostart.EntryPath()));
  EXPECT_EQ(log.Count("[App] 已关闭登录时启动"), 1);
  // A truth value only.
  EXPECT_FALSE(ops.Invoke("SetStartAtLogin", json{"true"}).ok());
  EXPECT_FALSE(std::filesystem::exists(autostart.EntryPath()));

  // A folder that cannot be made: the file system's message, logged.
  std::ofstream(home_->File("blocked")) << "x";
  Autostart blocked(home_->File("blocked/autostart"), "/usr/bin/qeltodesktop");
  App blockedApp(core_.get(), kStamp, nullptr, &blocked);
  Result<json> failed = blockedApp.Operations().Invoke("SetStartAtLogin", json{true});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message(), "");
  EXPECT_EQ(log.Count("[App] 设置登录时启动失败: " + failed.error().message()), 1);

  // The App of the tests above has none.
  EXPECT_EQ(ops_->Invoke("GetStartAtLogin", json::array()).value(), false);
  Result<json> none = ops_->Invoke("SetStartAtLogin", json{true});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "不支持登录时启动");
}

// The page may have the desktop open a forward's local address and nothing
// else: the address comes from the page, so every other form is refused
// before it reaches the desktop's handler.
TEST_F(AppTest, OpenExternalOpensOnlyLocalForwardAddresses) {
  Result<json> early = Call("OpenExternal", json{"http://127.0.0.1:8080/"});
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message(), "此窗口无法打开浏览器");

  app_->startup(&shell_);
  shell_.Clear();
  for (const char* uri : {"http://127.0.0.1:8080/", "http://127.0.0.1:1/", "http://127.0.0.1:65535/"}) {
    ASSERT_TRUE(Call("OpenExternal", json{uri}).ok()) << uri;
  }
  for (const char* uri :
       {"", "http://127.0.0.1:8080", "http://127.0.0.1:8080/x", "http://127.0.0.1:0/", "http://127.0.0.1:65536/",
        "http://127.0.0.1:08080/", "http://127.0.0.1:-1/", "http://127.0.0.1:80 /", "https://127.0.0.1:8080/",
        "http://127.0.0.10:8080/", "http://example.com:80/", "file:///etc/passwd", "javascript:alert(1)//",
        "http://127.0.0.1:8080/\nx", "http://127.0.0.1:8080@evil.example/"}) {
    Result<json> r = Call("OpenExternal", json{uri});
    ASSERT_FALSE(r.ok()) << uri;
    EXPECT_EQ(r.error().message(), std::string("只能打开本机转发地址: ") + uri);
  }
  std::vector<std::string> opened;
  for (const std::string& line : shell_.Log()) {
    if (line.rfind("open ", 0) == 0) opened.push_back(line);
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"open http://127.0.0.1:8080/", "open http://127.0.0.1:1/",
                                              "open http://127.0.0.1:65535/"}));
}

TEST_F(AppTest, CheckLocalPortNamesTheHolder) {
  for (const char* bad : {"abc", "0", "65536", ""}) {
    Result<json> r = Call("CheckLocalPort", json{bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), std::string("无效的端口: ") + bad);
  }
  const uint16_t free = testing::FreePort().value();
  EXPECT_TRUE(Call("CheckLocalPort", json{std::to_string(free)}).ok());
  // The check leaves nothing listening behind.
  EXPECT_TRUE(Call("CheckLocalPort", json{std::to_string(free)}).ok());

  // Another program's socket: the start's own bind message, no session needed.
  const uint16_t heldPort = testing::FreePort().value();
  Result<UniqueFd> held = ListenLoopback(heldPort);
  ASSERT_TRUE(held.ok());
  Result<json> r = Call("CheckLocalPort", json{std::to_string(heldPort)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("绑定本地端口 " + std::to_string(heldPort) + " 失败: ", 0), 0u)
      << r.error().message();

  // A running rule's port: the start's message for a second rule on it.
  ASSERT_TRUE(Call("Connect", json{seed_}).ok());
  const uint16_t port = testing::FreePort().value();
  ASSERT_TRUE(Call("StartForward", json{RuleJson("r1", port)}).ok());
  r = Call("CheckLocalPort", json{std::to_string(port)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "本地端口 " + std::to_string(port) + " 已被另一条规则占用，请先停止再试");
}

TEST_F(AppTest, ForwardStatsCountConnectionsAndBytesEachWay) {
  EXPECT_EQ(Call("GetForwardStats").value(), json::object());
  ASSERT_TRUE(Call("Connect", json{seed_}).ok());
  const uint16_t port = testing::FreePort().value();
  ASSERT_TRUE(Call("StartForward", json{RuleJson("r1", port)}).ok());
  json zero = Call("GetForwardStats").value();
  EXPECT_EQ(zero, (json{{"r1",
                         {{"openConnections", 0},
                          {"totalConnections", 0},
                          {"bytesSent", 0},
                          {"bytesReceived", 0},
                          {"lastFailure", ""},
                          {"lastFailureAt", 0}}}}));

  // One connection, held open: 3000 bytes out, the echo's 3000 back.
  auto fd = testing::ConnectLoopback(port);
  ASSERT_TRUE(fd.ok());
  std::string data(3000, 'x');
  ASSERT_TRUE(testing::WriteAll(fd->get(), data.data(), data.size()).ok());
  std::string back(data.size(), '\0');
  ASSERT_TRUE(testing::ReadExactly(fd->get(), back.data(), back.size()).ok());
  json open = Call("GetForwardStats").value()["r1"];
  EXPECT_EQ(open["openConnections"], 1);
  EXPECT_EQ(open["totalConnections"], 1);
  EXPECT_EQ(open["bytesSent"], 3000);
  EXPECT_EQ(open["bytesReceived"], 3000);
  fd->Reset();
  // The loop notices the close on its own time: wait for the count to drop.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  json closed;
  do {
    closed = Call("GetForwardStats").value()["r1"];
    if (closed["openConnections"] == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(closed["openConnections"], 0);
  EXPECT_EQ(closed["totalConnections"], 1);

  // A rule to a device the relay cannot reach: the refusal is the last failure.
  const uint16_t port2 = testing::FreePort().value();
  json nowhere = RuleJson("r2", port2);
  nowhere["targetDevice"] = "SN9@nowhere";
  const int64_t before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_TRUE(Call("StartForward", json{nowhere}).ok());
  auto fd2 = testing::ConnectLoopback(port2);
  ASSERT_TRUE(fd2.ok());
  EXPECT_TRUE(testing::WaitClosed(fd2->get()).ok());
  json failed;
  const auto deadline2 = std::chrono::steady_clock::now() + kWait;
  do {
    failed = Call("GetForwardStats").value()["r2"];
    if (failed["lastFailure"] != "" && failed["openConnections"] == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline2);
  EXPECT_EQ(failed["lastFailure"].get<std::string>().rfind("打开远程通道失败: ", 0), 0u) << failed.dump();
  EXPECT_GE(failed["lastFailureAt"].get<int64_t>(), before);
  EXPECT_EQ(failed["totalConnections"], 1);
  EXPECT_EQ(failed["openConnections"], 0);
  // The first rule's counters are its own.
  EXPECT_EQ(Call("GetForwardStats").value()["r1"]["lastFailure"], "");

  // A stopped rule has no counters.
  ASSERT_TRUE(Call("StopForward", json{"r1"}).ok());
  EXPECT_FALSE(Call("GetForwardStats").value().contains("r1"));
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
  // Its autostart entry starts this program, in the home's autostart folder.
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const std::string savedXdg = oldXdg ? oldXdg : "";
  unsetenv("XDG_CONFIG_HOME");
  std::unique_ptr<App> fresh = NewApp(kStamp, nullptr);
  if (oldXdg) setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  OperationTable freshOps = fresh->Operations();
  ASSERT_TRUE(freshOps.Invoke("SetStartAtLogin", json{true}).ok());
  std::ifstream entry(home->path() + "/.config/autostart/qeltodesktop.desktop");
  std::stringstream entryText;
  entryText << entry.rdbuf();
  EXPECT_NE(entryText.str().find("Exec=\"" + std::filesystem::read_symlink("/proc/self/exe").string() +
                                 "\" --hidden\n"),
            std::string::npos)
      << entryText.str();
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
