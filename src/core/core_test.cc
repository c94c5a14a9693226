/*
 * Tests Core against one development relay and one echo service, both started once for the whole
 * binary. Each test gets a fresh temporary folder, configuration manager, SSH client and Core, and
 * TearDown closes that Core. Recorder keeps each event's type together with its JSON payload. The
 * tests check four kinds of outcome: the order and content of events, what lands in the
 * configuration file, and bytes carried through a started rule. The file checks cover the stored
 * seed, relay endpoint and rules keyed "u:<userId>" or "k:...". The rest covers failure paths,
 * subscriber isolation, Core without a manager, and rule additions racing a login.
 */
#include "core/core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "brand/brand.h"
#include "testing/dev_relay.h"
#include "testing/keys.h"
#include "testing/services.h"
#include "testing/temp_dir.h"
#include "util/log_capture.h"

namespace qelto {
namespace {

using testing::DevRelay;
using testing::DevRelayAccount;
using testing::DevRelayFaults;

// Every event a subscriber saw, with its payload as the page would get it.
class Recorder {
 public:
  void Attach(Core& core) {
    // The payload is turned into JSON inside the handler, under mu_, because events can arrive
    // from several threads at once; the concurrent-writers test emits from its writer threads.
    core.OnChange([this](const ChangeEvent& e) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back({e.Type, PayloadJson(e)});
    });
  }
  std::vector<std::string> Types() {
    // Returns a copy taken under the lock, so callers compare it without racing later events.
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }
  nlohmann::json Payload(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    // at() throws when fewer events were recorded than asked for, which gtest reports as a test
    // failure instead of reading past the end.
    return events_.at(i).second;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// One development relay for the whole binary: the edition's endpoint is fixed
// for the life of the process, so every test dials the same relay and changes
// its accounts and faults as needed.
class CoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both services are released to raw statics here and deleted in TearDownTestSuite, so they
    // live across every test in the suite.
    echo_ = testing::EchoServer::Start().value().release();
    // Fresh random seeds per run keep the four accounts distinct from each other and from any seed
    // a test makes up.
    seedAlice_ = testing::RandomSeed();
    seedZero_ = testing::RandomSeed();
    seedNeg_ = testing::RandomSeed();
    seedBob_ = testing::RandomSeed();
    testing::DevRelayOptions options;
    options.accounts = Accounts();
    auto relay = DevRelay::Start(options);
    // A failed ASSERT in SetUpTestSuite only leaves this function, so relay_ can stay null; SetUp
    // checks for that before each test.
    ASSERT_TRUE(relay.ok()) << relay.error().message();
    relay_ = relay->release();
    // The variables are set before the brand checks below, and the endpoint comparison proves the
    // development overrides were actually read.
    setenv("QELTO_DEV_RELAY_ADDR", relay_->addr().c_str(), 1);
    setenv("QELTO_DEV_RELAY_HOSTKEY", relay_->hostKeyLine().c_str(), 1);
    ASSERT_TRUE(brand::DevOverridesEnabled()) << "core tests need a development build";
    ASSERT_EQ(brand::RelayEndpoint(), relay_->addr());
  }
  static void TearDownTestSuite() {
    delete relay_;
    delete echo_;
  }

  // alice (user id 42) owns device "pc", whose alias maps to the echo service, so rules targeting
  // "SN1@pc" reach it. zero and neg cover non-positive user ids, and bob (43) is a second real
  // account.
  static std::vector<DevRelayAccount> Accounts() {
    DevRelayAccount alice;
    alice.keySeed = seedAlice_;
    alice.userID = 42;
    alice.username = "alice";
    Device pc;
    pc.ID = 1;
    pc.SerialNumber = "SN1";
    pc.Alias = "pc";
    pc.OnlineStatus = 1;
    alice.devices = {pc};
    alice.targets["pc"] = echo_->addr();
    DevRelayAccount zero;
    zero.keySeed = seedZero_;
    zero.userID = 0;
    zero.username = "zero";
    DevRelayAccount neg;
    neg.keySeed = seedNeg_;
    neg.userID = -5;
    neg.username = "neg";
    DevRelayAccount bob;
    bob.keySeed = seedBob_;
    bob.userID = 43;
    bob.username = "bob";
    return {alice, zero, neg, bob};
  }

  void SetUp() override {
    ASSERT_NE(relay_, nullptr);
    // The relay is shared, so faults injected by an earlier test are cleared here.
    ASSERT_TRUE(relay_->SetFaults(DevRelayFaults{}).ok());
    auto dir = testing::TempDir::Create("qelto-core-");
    ASSERT_TRUE(dir.ok());
    // home_ is declared before cfg_ and core_, so the folder is removed only after they are
    // destroyed.
    home_ = std::make_unique<testing::TempDir>(std::move(*dir));
    cfgPath_ = home_->File("config.json");
    cfg_ = std::make_unique<ConfigManager>(cfgPath_);
    ssh_ = NewSSHClient();
    // core_ is declared after ssh_ and cfg_ and is destroyed first, so both outlive it as the
    // header requires.
    core_ = std::make_unique<Core>(ssh_.get(), cfg_.get());
    rec_.Attach(*core_);
  }
  void TearDown() override {
    if (core_) core_->Close();
  }

  // A rule to the echo service through device "pc" on a free local port.
  static ForwardRule EchoRule(const std::string& id) {
    ForwardRule r;
    r.ID = id;
    // The port is free when chosen, not reserved.
    r.LocalPort = testing::FreePort().value();
    r.TargetDevice = "SN1@pc";
    r.TargetPort = echo_->port();
    return r;
  }

  // Stores a key seed as a previous login would have, so rules can be added.
  void SeedConfig(const std::string& seed, const std::string& serverAddr = "") {
    // Writes through the manager, so the file exists afterwards with the given seed; an empty
    // serverAddr is stored as given.
    Config c = cfg_->GetConfig();
    c.KeySeed = seed;
    c.ServerAddr = serverAddr;
    ASSERT_TRUE(cfg_->SetConfig(c).ok());
  }

  static bool FileExists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
  }

  static inline DevRelay* relay_ = nullptr;
  static inline testing::EchoServer* echo_ = nullptr;
  static inline std::string seedAlice_, seedZero_, seedNeg_, seedBob_;

  std::unique_ptr<testing::TempDir> home_;
  std::string cfgPath_;
  std::unique_ptr<ConfigManager> cfg_;
  std::unique_ptr<SSHClient> ssh_;
  std::unique_ptr<Core> core_;
  Recorder rec_;
};

TEST_F(CoreTest, ConnectStoresLoginMigratesRulesAndEmitsForwardThenStatus) {
  SeedConfig(seedAlice_, "somewhere.else:22");
  ForwardRule r = EchoRule("r1");
  ASSERT_TRUE(cfg_->AddRule(r).ok());
  LogCapture log;

  // The seed and the rule were stored under the old address "somewhere.else:22" before this login.
  ASSERT_TRUE(core_->Connect(seedAlice_).ok());

  // The rule list is announced before the connected status.
  EXPECT_EQ(rec_.Types(), (std::vector<std::string>{kForwardChanged, kStatusChanged}));
  EXPECT_EQ(rec_.Payload(0), ToJson(RuleList{std::vector<ForwardRule>{r}}));
  const nlohmann::json status = rec_.Payload(1);
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["serverAddr"], relay_->addr());
  // The status carries the login user name; the account name "alice" only goes to the file.
  EXPECT_EQ(status["username"], "qelto");
  EXPECT_FALSE(status.contains("keySeed"));
  EXPECT_EQ(status["forwardStatus"], nlohmann::json::object());

  const Config c = cfg_->GetConfig();
  EXPECT_EQ(c.KeySeed, seedAlice_);
  EXPECT_EQ(c.ServerAddr, brand::RelayEndpoint()) << "every login writes the relay endpoint";
  EXPECT_EQ(c.Username, "alice");
  ASSERT_TRUE(c.RuleSets.has_value());
  // The key is "u:" followed by alice's user id 42.
  ASSERT_EQ(c.RuleSets->count("u:42"), 1u) << "rules moved to the account's user-id key";
  EXPECT_EQ(c.RuleSets->at("u:42"), std::vector<ForwardRule>{r});
  EXPECT_TRUE(log.Contains("[Core] 获取用户信息成功: userId=42, username=alice"));

  // The stored login survives a restart of the manager.
  ConfigManager reread(cfgPath_);
  // A second manager reading the same file shows the login was persisted, not just held in memory.
  ASSERT_TRUE(reread.Load().ok());
  EXPECT_EQ(reread.GetConfig().KeySeed, seedAlice_);
}

TEST_F(CoreTest, FailedConnectEmitsNothingAndWritesNoFile) {
  struct Case {
    std::string seed;
    std::string prefix;
  } cases[] = {
      {"not base64!", "解码 seed 失败: "},
      {testing::RandomSeed(), "SSH 连接失败: "},  // unknown account: refused by the relay
  };
  // One seed fails to decode, the other is well formed but unknown to the relay; rfind(prefix, 0)
  // == 0 checks that the message starts with the expected prefix.
  for (const auto& c : cases) {
    Status s = core_->Connect(c.seed);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message().rfind(c.prefix, 0), 0u) << s.error().message();
  }
  EXPECT_TRUE(rec_.Types().empty());
  // SetUp never writes the file, so its absence shows that neither failed Connect stored anything.
  EXPECT_FALSE(FileExists(cfgPath_));
  EXPECT_FALSE(core_->Status().Connected);
}

TEST_F(CoreTest, AccountQueryFailureStillConnectsWithLoginUserAndNoMigration) {
  DevRelayFaults f;
  // The account query is made to answer with empty output and exit status 1.
  f.info.output = testing::CommandFault::Output::kEmpty;
  f.info.exitStatus = 1;
  ASSERT_TRUE(relay_->SetFaults(f).ok());
  SeedConfig(seedAlice_);
  ASSERT_TRUE(cfg_->AddRule(EchoRule("r1")).ok());
  LogCapture log;

  ASSERT_TRUE(core_->Connect(seedAlice_).ok());

  EXPECT_EQ(rec_.Types(), (std::vector<std::string>{kForwardChanged, kStatusChanged}));
  const Config c = cfg_->GetConfig();
  // Without account data the stored user name falls back to the login user.
  EXPECT_EQ(c.Username, "qelto");
  ASSERT_TRUE(c.RuleSets.has_value());
  for (const auto& [key, rules] : *c.RuleSets) {
    EXPECT_EQ(key.rfind("k:", 0), 0u) << "no user-id key without the account query: " << key;
  }
  bool logged = false;
  // Only the prefix is matched, because the rest of the line carries the command's error detail.
  for (const auto& l : log.Lines()) logged |= l.rfind("[Core] 获取用户信息失败: 执行命令失败: ", 0) == 0;
  EXPECT_TRUE(logged);
}

// Two accounts log in in turn on one machine. Each sees only its own rules,
// in this process and after a restart (where the first account's seed key
// must not have picked up the other's rules from the file).
TEST_F(CoreTest, AccountsLoggingInInTurnKeepTheirRulesApart) {
  // Fields are id, local port, target device, target port and running. These rules are never
  // started, so target ports 7 and 8 are never dialed.
  const ForwardRule ra{"rA", 21001, "SN1@pc", 7, false};
  const ForwardRule rb{"rB", 21002, "SN1@pc", 8, false};
  ASSERT_TRUE(core_->Connect(seedAlice_).ok());
  ASSERT_TRUE(core_->AddRule(ra).ok());
  ASSERT_TRUE(core_->Disconnect().ok());
  ASSERT_TRUE(core_->Connect(seedBob_).ok());
  // bob starts with an empty list even though alice's rule exists in the same file.
  EXPECT_EQ(core_->GetRules(), RuleList{std::vector<ForwardRule>{}});
  ASSERT_TRUE(core_->AddRule(rb).ok());
  ASSERT_TRUE(core_->Disconnect().ok());
  // Clearing here makes Payload(0) the forward-changed of alice's next login.
  rec_.Clear();
  ASSERT_TRUE(core_->Connect(seedAlice_).ok());
  EXPECT_EQ(rec_.Payload(0), ToJson(RuleList{std::vector<ForwardRule>{ra}}));
  ASSERT_TRUE(core_->Disconnect().ok());

  // Restart: before any login the page shows the saved key's rules.
  ConfigManager reread(cfgPath_);
  ASSERT_TRUE(reread.Load().ok());
  // After a restart, both the legacy list and the saved key's list are empty, and the file holds
  // only the two user-id sets.
  EXPECT_EQ(reread.GetConfig().Rules, RuleList{std::vector<ForwardRule>{}});
  EXPECT_EQ(reread.GetRules(), std::vector<ForwardRule>{});
  const auto sets = reread.GetConfig().RuleSets;
  EXPECT_EQ(sets, (std::map<std::string, std::vector<ForwardRule>>{{"u:42", {ra}}, {"u:43", {rb}}}));
}

// A login with another key whose account query fails must not work on the
// previous account's rules: it gets its own seed key.
TEST_F(CoreTest, FailedAccountQueryOfAnotherKeyDoesNotReachThePreviousAccountsRules) {
  const ForwardRule ra{"rA", 21001, "SN1@pc", 7, false};
  const ForwardRule rb{"rB", 21002, "SN1@pc", 8, false};
  ASSERT_TRUE(core_->Connect(seedAlice_).ok());
  ASSERT_TRUE(core_->AddRule(ra).ok());
  ASSERT_TRUE(core_->Disconnect().ok());

  DevRelayFaults f;
  f.info.output = testing::CommandFault::Output::kEmpty;
  f.info.exitStatus = 1;
  ASSERT_TRUE(relay_->SetFaults(f).ok());
  rec_.Clear();
  ASSERT_TRUE(core_->Connect(seedBob_).ok());
  EXPECT_EQ(rec_.Payload(0), ToJson(RuleList{std::vector<ForwardRule>{}}));
  EXPECT_EQ(core_->GetRules(), RuleList{std::vector<ForwardRule>{}});
  ASSERT_TRUE(core_->AddRule(rb).ok());
  // Removing alice's rule id while bob is logged in succeeds, but the check below shows alice's
  // rule survives it.
  ASSERT_TRUE(core_->RemoveRule("rA").ok());
  ASSERT_TRUE(core_->Disconnect().ok());

  // With the account query working again, alice's login resolves to "u:42" and finds rA.
  ASSERT_TRUE(relay_->SetFaults(DevRelayFaults{}).ok());
  ASSERT_TRUE(core_->Connect(seedAlice_).ok());
  EXPECT_EQ(core_->GetRules(), RuleList{std::vector<ForwardRule>{ra}});
  ASSERT_TRUE(core_->Disconnect().ok());
  ASSERT_TRUE(core_->Connect(seedBob_).ok());
  EXPECT_EQ(core_->GetRules(), RuleList{std::vector<ForwardRule>{rb}});
}

// Rules the page shows from the legacy list of an older file (loaded before
// any key was saved) are removed when the user removes them.
TEST_F(CoreTest, RemoveRuleRemovesARuleShownFromTheLegacyList) {
  const ForwardRule r1{"r1", 21001, "SN1@pc", 7, false};
  const ForwardRule r2{"r2", 21002, "SN1@pc", 8, false};
  {
    std::ofstream out(cfgPath_);
    // The file has only the top-level legacy "rules" array, with no seed and no rule sets.
    out << R"({"rules": [{"id": "r1", "localPort": 21001, "targetDevice": "SN1@pc", "targetPort": 7},)"
        << R"( {"id": "r2", "localPort": 21002, "targetDevice": "SN1@pc", "targetPort": 8}]})";
  }
  ASSERT_TRUE(cfg_->Load().ok());
  DevRelayFaults f;
  f.info.output = testing::CommandFault::Output::kEmpty;
  f.info.exitStatus = 1;
  // The account query fails, so the login does not move the rules to a user-id key and the legacy
  // list stays what the page shows.
  ASSERT_TRUE(relay_->SetFaults(f).ok());
  ASSERT_TRUE(core_->Connect(seedAlice_).ok());
  EXPECT_EQ(core_->GetRules(), (RuleList{std::vector<ForwardRule>{r1, r2}}));
  rec_.Clear();
  ASSERT_TRUE(core_->RemoveRule("r1").ok());
  EXPECT_EQ(rec_.Payload(0), ToJson(RuleList{std::vector<ForwardRule>{r2}}));
  EXPECT_EQ(core_->GetRules(), (RuleList{std::vector<ForwardRule>{r2}}));
  ConfigManager reread(cfgPath_);
  ASSERT_TRUE(reread.Load().ok());
  // The removal reached the file, not only the in-memory list.
  EXPECT_EQ(reread.GetRules(), std::vector<ForwardRule>{r2});
}

TEST_F(CoreTest, UserIdZeroOrNegativeSkipsMigration) {
  struct Case {
    std::string seed;
    std::string line;
  } cases[] = {
      {seedZero_, "[Core] 获取用户信息成功: userId=0, username=zero"},
      {seedNeg_, "[Core] 获取用户信息成功: userId=-5, username=neg"},
  };
  // Each case reuses the same Core and manager; removing "x" at the end leaves the next case
  // starting without it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SeedConfig(c.seed);
    ASSERT_TRUE(cfg_->AddRule(EchoRule("x")).ok());
    LogCapture log;
    ASSERT_TRUE(core_->Connect(c.seed).ok());
    EXPECT_TRUE(log.Contains(c.line));
    const Config cfg = cfg_->GetConfig();
    ASSERT_TRUE(cfg.RuleSets.has_value());
    // No key may start with "u:" when the user id is 0 or negative.
    for (const auto& [key, rules] : *cfg.RuleSets) EXPECT_NE(key.rfind("u:", 0), 0u) << key;
    EXPECT_EQ(core_->GetRules()->size(), 1u);
    ASSERT_TRUE(core_->Disconnect().ok());
    // RemoveRule works after Disconnect because it only needs the manager.
    ASSERT_TRUE(core_->RemoveRule("x").ok());
  }
}

TEST_F(CoreTest, StatusBeforeConnectAndAfterDisconnect) {
  const StatusResponse before = core_->Status();
  EXPECT_EQ(before, StatusResponse{});
  // nlohmann::json orders object keys alphabetically, and keySeed, endReason and reconnecting are
  // left out of an idle status.
  EXPECT_EQ(ToJson(before).dump(),
            R"({"connected":false,"forwardStatus":{},"serverAddr":"","username":""})");

  // Disconnect without a session still succeeds and announces the status.
  ASSERT_TRUE(core_->Disconnect().ok());
  EXPECT_EQ(rec_.Types(), std::vector<std::string>{kStatusChanged});

  ASSERT_TRUE(core_->Connect(seedAlice_).ok());
  rec_.Clear();
  ASSERT_TRUE(core_->Disconnect().ok());
  // A plain disconnect announces only the status, even though the rules are unchanged.
  EXPECT_EQ(rec_.Types(), std::vector<std::string>{kStatusChanged}) << "no forward-changed";
  const StatusResponse after = core_->Status();
  EXPECT_FALSE(after.Connected);
  EXPECT_EQ(after.ServerAddr, relay_->addr());
  // Server address and user name stay from the last session after it ends.
  EXPECT_EQ(after.Username, "qelto") << "the login user name, not the account's";
  EXPECT_TRUE(after.KeySeed.empty());
  EXPECT_TRUE(after.ForwardStatus.empty());
}

TEST_F(CoreTest, ToggleForwardStartsAndStopsAndNeverWritesRunning) {
  ASSERT_TRUE(core_->Connect(seedAlice_).ok());
  ForwardRule r = EchoRule("r1");
  ForwardRule stored = r;
  // Stored with Running set, while the toggled copy r has it clear.
  stored.Running = true;  // whatever is stored stays stored
  ASSERT_TRUE(core_->AddRule(stored).ok());
  rec_.Clear();

  auto on = core_->ToggleForward(r);
  ASSERT_TRUE(on.ok()) << on.error().message();
  EXPECT_TRUE(*on);
  EXPECT_EQ(rec_.Types(), std::vector<std::string>{kForwardChanged});
  // ForwardStatus lists only rules that are running now.
  EXPECT_EQ(core_->Status().ForwardStatus, (std::map<std::string, bool>{{"r1", true}}));

  // Bytes go through 127.0.0.1:<local port> to the echo service.
  auto fd = testing::ConnectLoopback(r.LocalPort);
  // The echo service sends the bytes back, so a match shows the path from the local port through
  // the relay to device "pc"'s target.
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  const std::string msg = "hello through the relay";
  ASSERT_TRUE(testing::WriteAll(fd->get(), msg.data(), msg.size()).ok());
  std::string back(msg.size(), '\0');
  ASSERT_TRUE(testing::ReadExactly(fd->get(), back.data(), back.size()).ok());
  EXPECT_EQ(back, msg);

  auto off = core_->ToggleForward(r);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(*off);
  EXPECT_TRUE(core_->Status().ForwardStatus.empty());
  // Starting and stopping left the stored rule, including its Running flag, untouched.
  EXPECT_EQ(core_->GetRules(), RuleList{std::vector<ForwardRule>{stored}});

  // Failures answer false with the error and emit nothing.
  rec_.Clear();
  // Stopping a rule that is not running fails.
  Status stop = core_->StopForward("r1");
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(stop.error().message(), "转发规则未运行");
  ASSERT_TRUE(core_->Disconnect().ok());
  rec_.Clear();
  // Toggling after Disconnect fails with the not-connected error before anything is emitted.
  auto failed = core_->ToggleForward(r);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "未连接到 SSH 服务器");
  EXPECT_TRUE(rec_.Types().empty());
}

TEST_F(CoreTest, RemoveRuleStopsARunningRuleFirst) {
  ASSERT_TRUE(core_->Connect(seedAlice_).ok());
  ForwardRule r = EchoRule("r1");
  ASSERT_TRUE(core_->AddRule(r).ok());
  ASSERT_TRUE(core_->StartForward(r).ok());
  rec_.Clear();

  ASSERT_TRUE(core_->RemoveRule("r1").ok());
  EXPECT_TRUE(core_->Status().ForwardStatus.empty());
  EXPECT_FALSE(testing::ConnectLoopback(r.LocalPort).ok()) << "listener closed";
  EXPECT_EQ(rec_.Types(), std::vector<std::string>{kForwardChanged});
  // With a manager present the emptied list is an empty array; without one it is null, as the
  // no-manager test shows.
  EXPECT_EQ(rec_.Payload(0), nlohmann::json::array());

  // A rule that does not run is removed without complaint.
  ASSERT_TRUE(core_->AddRule(r).ok());
  EXPECT_TRUE(core_->RemoveRule("r1").ok());
  EXPECT_TRUE(core_->GetRules()->empty());
}

TEST_F(CoreTest, ListDevicesEmitsOnlyOnSuccess) {
  // Without a session the query fails and emits nothing.
  auto offline = core_->ListDevices();
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(offline.error().message(), "未连接到 SSH 服务器");
  EXPECT_TRUE(rec_.Types().empty());

  ASSERT_TRUE(core_->Connect(seedAlice_).ok());
  rec_.Clear();
  auto devices = core_->ListDevices();
  ASSERT_TRUE(devices.ok()) << devices.error().message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->at(0).Alias, "pc");
  EXPECT_EQ(rec_.Types(), std::vector<std::string>{kDevicesChanged});
  // The event carries the same list the call returned.
  EXPECT_EQ(rec_.Payload(0), ToJson(*devices));
}

TEST_F(CoreTest, SubscribersRunInOrderAndAFailingOneIsContained) {
  // A separate Core on the fixture's client and manager, so the fixture's recorder sees none of
  // its events.
  Core core(ssh_.get(), cfg_.get());
  std::vector<std::string> calls;
  std::mutex mu;
  core.OnChange([&](const ChangeEvent&) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("first");
    // The throw is caught and logged by the emitter; the later subscriber still runs and
    // Disconnect still succeeds.
    throw std::runtime_error("boom");
  });
  // A null handler is not stored, so it is never called.
  core.OnChange(nullptr);  // ignored
  core.OnChange([&](const ChangeEvent& e) {
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back("second:" + e.Type);
    }
    // No lock of the core is held: a subscriber may call it again.
    (void)core.GetRules();
    (void)core.Status();
  });
  LogCapture log;
  ASSERT_TRUE(core.Disconnect().ok()) << "the emitting operation is not affected";
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second:status-changed"}));
  EXPECT_TRUE(log.Contains("[Core] 事件订阅者 panic: boom"));
}

TEST(CoreNoManagerTest, OperationsWithoutAConfigurationManager) {
  // A client with default options that is never connected.
  SSHClient ssh(SSHClientOptions{});
  Core core(&ssh, nullptr);
  std::vector<ChangeEvent> events;
  core.OnChange([&](const ChangeEvent& e) { events.push_back(e); });

  ForwardRule r{"r1", 18080, "SN@pc", 22, false};
  struct Case {
    const char* name;
    Status result;
  } cases[] = {
      {"SetRules", core.SetRules({r})},
      {"AddRule", core.AddRule(r)},
      {"UpdateRule", core.UpdateRule(r)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.name;
    EXPECT_EQ(c.result.error().message(), "配置管理器未初始化") << c.name;
  }
  EXPECT_TRUE(events.empty());

  // RemoveRule still succeeds and announces an absent list.
  ASSERT_TRUE(core.RemoveRule("r1").ok());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, kForwardChanged);
  EXPECT_TRUE(PayloadJson(events[0]).is_null()) << "an absent list";
  EXPECT_FALSE(core.GetRules().has_value());
  EXPECT_EQ(core.GetConfig(), Config{});
  EXPECT_EQ(core.ConfigManager(), nullptr);
  EXPECT_EQ(core.SSH(), &ssh);
}

TEST_F(CoreTest, RuleChangesDuringALoginAreAllKept) {
  SeedConfig(seedAlice_);
  // 3 threads × 15 rules = 45 rules, on ports 20000 + t*100 + i, which span 20000–20214 without
  // overlap.
  constexpr int kThreads = 3, kPerThread = 15;
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        ForwardRule r{"t" + std::to_string(t) + "-" + std::to_string(i),
                      static_cast<uint16_t>(20000 + t * 100 + i), "SN1@pc", 7, false};
        EXPECT_TRUE(core_->AddRule(r).ok());
      }
    });
  }
  // The writers are released just before Connect, so their additions overlap the login's rule
  // migration.
  go = true;
  ASSERT_TRUE(core_->Connect(seedAlice_).ok());
  for (auto& w : writers) w.join();

  const RuleList rules = core_->GetRules();
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(rules->size(), static_cast<size_t>(kThreads * kPerThread));
  // And the file holds them too.
  ConfigManager reread(cfgPath_);
  ASSERT_TRUE(reread.Load().ok());
  // A fresh manager needs MigrateUserID(42) before GetRules shows the rules stored under "u:42".
  ASSERT_TRUE(reread.MigrateUserID(42).ok());
  EXPECT_EQ(reread.GetRules().size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace qelto
