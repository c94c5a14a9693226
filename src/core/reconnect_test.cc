// The core when the relay goes away by itself: it says so at once, and with
// the setting on it comes back by itself and starts the rules again; the
// remembered rules start with the program. Against the development relay,
// killed and restarted on its port.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brand/brand.h"
#include "core/core.h"
#include "testing/dev_relay.h"
#include "testing/keys.h"
#include "testing/services.h"
#include "testing/temp_dir.h"
#include "util/log.h"
#include "util/log_capture.h"

namespace qelto {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using nlohmann::json;

// Every status the core announced, as the page gets it.
class Statuses {
 public:
  void Attach(Core& core) {
    core.OnChange([this](const ChangeEvent& e) {
      if (e.Type != kStatusChanged) return;
      std::lock_guard<std::mutex> lk(mu_);
      seen_.push_back(PayloadJson(e));
      cv_.notify_all();
    });
  }
  // Waits for a status (announced from index `from` on) that `pred` accepts;
  // returns it, or null after `limit`.
  json WaitFor(const std::function<bool(const json&)>& pred, milliseconds limit, size_t from = 0) {
    std::unique_lock<std::mutex> lk(mu_);
    json found;
    cv_.wait_for(lk, limit, [&] {
      for (size_t i = from; i < seen_.size(); ++i) {
        if (pred(seen_[i])) {
          found = seen_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> seen_;
};

bool Down(const json& s) { return !s["connected"].get<bool>(); }
bool Up(const json& s) { return s["connected"].get<bool>(); }
bool Waiting(const json& s) { return Down(s) && s.contains("reconnecting"); }
bool DownForGood(const json& s) { return Down(s) && !s.contains("reconnecting"); }

class ReconnectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    echo_ = testing::EchoServer::Start().value().release();
    seed_ = testing::RandomSeed();
    testing::DevRelayOptions options;
    options.accounts = {Account(seed_)};
    auto relay = testing::DevRelay::Start(options);
    ASSERT_TRUE(relay.ok()) << relay.error().message();
    relay_ = relay->release();
    setenv("QELTO_DEV_RELAY_ADDR", relay_->addr().c_str(), 1);
    setenv("QELTO_DEV_RELAY_HOSTKEY", relay_->hostKeyLine().c_str(), 1);
    ASSERT_TRUE(brand::DevOverridesEnabled()) << "core tests need a development build";
  }
  static void TearDownTestSuite() {
    delete relay_;
    delete echo_;
  }
  static testing::DevRelayAccount Account(const std::string& seed) {
    testing::DevRelayAccount a;
    a.keySeed = seed;
    a.userID = 42;
    a.username = "alice";
    a.targets["pc"] = echo_->addr();
    return a;
  }

  void SetUp() override {
    ASSERT_NE(relay_, nullptr);
    if (!relay_->running()) {
      ASSERT_TRUE(relay_->Restart().ok());
    }
    ASSERT_TRUE(relay_->SetAccounts({Account(seed_)}).ok());
    auto dir = testing::TempDir::Create("qelto-reconnect-");
    ASSERT_TRUE(dir.ok());
    home_ = std::make_unique<testing::TempDir>(std::move(*dir));
    Open();
  }
  void TearDown() override {
    if (core_) core_->Close();
  }

  // A fresh program: manager loading the file, relay client, core.
  void Open() {
    if (core_) core_->Close();
    core_.reset();
    ssh_.reset();
    cfg_ = std::make_unique<ConfigManager>(home_->File("config.json"));
    ASSERT_TRUE(cfg_->Load().ok());
    SSHClientOptions o;
    o.hostKey = brand::RelayHostKey();
    o.tcpConnectTimeout = milliseconds(5000);
    o.handshakeTimeout = milliseconds(5000);
    o.probeInterval = milliseconds(1000);
    o.probeTimeout = milliseconds(1500);
    ssh_ = std::make_unique<SSHClient>(o);
    CoreOptions co;
    co.backoffBase = milliseconds(300);
    co.backoffCap = milliseconds(2000);
    core_ = std::make_unique<Core>(ssh_.get(), cfg_.get(), co);
    statuses_ = std::make_unique<Statuses>();
    statuses_->Attach(*core_);
  }

  ForwardRule EchoRule(const std::string& id) {
    ForwardRule r;
    r.ID = id;
    r.LocalPort = testing::FreePort().value();
    r.TargetDevice = "SN1@pc";
    r.TargetPort = echo_->port();
    return r;
  }

  // Bytes go through the rule's local port to the echo service and back.
  static Status Echo(uint16_t port) {
    auto fd = testing::ConnectLoopback(port);
    if (!fd.ok()) return fd.error();
    const std::string out = "ping through the relay";
    if (Status s = testing::WriteAll(fd->get(), out.data(), out.size(), 10000); !s.ok()) return s;
    std::string in(out.size(), '\0');
    if (Status s = testing::ReadExactly(fd->get(), in.data(), in.size(), 10000); !s.ok()) return s;
    if (in != out) return Error("echo mismatch");
    return OkStatus();
  }
  // Waits (bounded) until bytes flow through `port` again.
  static bool EchoWithin(uint16_t port, milliseconds limit) {
    const auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      if (Echo(port).ok()) return true;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }

  int64_t SessionsTotal() {
    auto st = relay_->Stats();
    EXPECT_TRUE(st.ok());
    return st.ok() ? st->sessionsTotal : -1;
  }

  static inline testing::EchoServer* echo_ = nullptr;
  static inline testing::DevRelay* relay_ = nullptr;
  static inline std::string seed_;
  std::unique_ptr<testing::TempDir> home_;
  std::unique_ptr<ConfigManager> cfg_;
  std::unique_ptr<SSHClient> ssh_;
  std::unique_ptr<Core> core_;
  std::unique_ptr<Statuses> statuses_;
};

// Setting off: the end is announced at once with its reason, the rules show
// stopped, and nothing retries.
TEST_F(ReconnectTest, WithoutTheSettingTheEndIsAnnouncedAndNothingRetries) {
  ASSERT_TRUE(core_->Connect(seed_).ok());
  const ForwardRule rule = EchoRule("r1");
  ASSERT_TRUE(cfg_->AddRule(rule).ok());
  ASSERT_TRUE(core_->StartForward(rule).ok());
  ASSERT_TRUE(Echo(rule.LocalPort).ok());

  const size_t from = statuses_->Count();
  const auto t0 = steady_clock::now();
  ASSERT_TRUE(relay_->DropSessions().ok());
  const json s = statuses_->WaitFor(Down, seconds(15), from);
  ASSERT_FALSE(s.is_null()) << "no status-changed after the relay dropped the session";
  Logf("[test] dropped: announced after %d ms",
       std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count());
  EXPECT_TRUE(s["forwardStatus"].empty());
  EXPECT_FALSE(s.contains("reconnecting"));
  EXPECT_FALSE(s.value("endReason", "").empty());
  EXPECT_FALSE(s.contains("keySeed"));
  const int64_t sessions = SessionsTotal();
  std::this_thread::sleep_for(seconds(2));
  EXPECT_EQ(SessionsTotal(), sessions) << "something dialled the relay again";
  EXPECT_FALSE(core_->Status().Connected);
  // The stored rules never record it.
  EXPECT_FALSE(cfg_->GetRules().at(0).Running);
}

// Setting on: the relay killed and restarted on its port; the rule that ran
// listens again and carries bytes.
TEST_F(ReconnectTest, RelayRestartedOnItsPortBringsTheRulesBack) {
  ASSERT_TRUE(core_->SetSettings({true, false}).ok());
  ASSERT_TRUE(core_->Connect(seed_).ok());
  const ForwardRule rule = EchoRule("r1");
  const ForwardRule idle = EchoRule("idle");
  ASSERT_TRUE(cfg_->AddRule(rule).ok());
  ASSERT_TRUE(cfg_->AddRule(idle).ok());
  ASSERT_TRUE(core_->StartForward(rule).ok());
  ASSERT_TRUE(Echo(rule.LocalPort).ok());

  size_t from = statuses_->Count();
  auto t0 = steady_clock::now();
  relay_->Kill();
  const json waiting = statuses_->WaitFor(Waiting, seconds(15), from);
  ASSERT_FALSE(waiting.is_null()) << "no reconnecting status after the relay died";
  Logf("[test] killed: announced after %d ms",
       std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count());
  EXPECT_EQ(waiting["reconnecting"]["rules"], json::array({"r1"}));
  EXPECT_GE(waiting["reconnecting"]["attempt"].get<int>(), 1);
  EXPECT_TRUE(waiting["forwardStatus"].empty());
  // A few attempts fail while the relay is down, each announced.
  ASSERT_FALSE(statuses_->WaitFor([](const json& s) {
                           return Waiting(s) && s["reconnecting"]["attempt"].get<int>() >= 3;
                         }, seconds(20), from)
                   .is_null());

  from = statuses_->Count();
  t0 = steady_clock::now();
  ASSERT_TRUE(relay_->Restart().ok());
  const json up = statuses_->WaitFor(Up, seconds(20), from);
  ASSERT_FALSE(up.is_null()) << "did not reconnect";
  EXPECT_EQ(up["forwardStatus"], json({{"r1", true}}));
  EXPECT_FALSE(up.contains("endReason"));
  EXPECT_TRUE(EchoWithin(rule.LocalPort, seconds(10)));
  Logf("[test] relay back: bytes flow after %d ms",
       std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count());
  EXPECT_EQ(core_->Status().ForwardStatus, (std::map<std::string, bool>{{"r1", true}}));
}

// A key the relay refuses now is not a passing failure: the retries stop.
TEST_F(ReconnectTest, RefusedKeyStopsTheRetries) {
  ASSERT_TRUE(core_->SetSettings({true, false}).ok());
  ASSERT_TRUE(core_->Connect(seed_).ok());
  size_t from = statuses_->Count();
  ASSERT_TRUE(relay_->SetAccounts({Account(testing::RandomSeed())}).ok());
  ASSERT_TRUE(relay_->DropSessions().ok());
  const json stopped = statuses_->WaitFor(DownForGood, seconds(20), from);
  ASSERT_FALSE(stopped.is_null()) << "the retries did not stop";
  EXPECT_NE(stopped.value("endReason", "").find("refused"), std::string::npos) << stopped.dump();
  auto st = relay_->Stats();
  ASSERT_TRUE(st.ok());
  EXPECT_GE(st->authRefused, 1);
  const int64_t sessions = st->sessionsTotal;
  std::this_thread::sleep_for(seconds(2));
  EXPECT_EQ(SessionsTotal(), sessions);
}

// Disconnect while waiting for the next attempt ends the waiting; the relay
// coming back later is not dialled.
TEST_F(ReconnectTest, DisconnectDuringTheBackOffStopsIt) {
  ASSERT_TRUE(core_->SetSettings({true, false}).ok());
  ASSERT_TRUE(core_->Connect(seed_).ok());
  size_t from = statuses_->Count();
  relay_->Kill();
  ASSERT_FALSE(statuses_->WaitFor(Waiting, seconds(15), from).is_null());
  from = statuses_->Count();
  ASSERT_TRUE(core_->Disconnect().ok());
  const json after = statuses_->WaitFor(Down, seconds(5), from);
  ASSERT_FALSE(after.is_null());
  EXPECT_FALSE(after.contains("reconnecting"));
  EXPECT_FALSE(after.contains("endReason"));
  ASSERT_TRUE(relay_->Restart().ok());
  std::this_thread::sleep_for(seconds(3));
  EXPECT_EQ(SessionsTotal(), 0);
  EXPECT_FALSE(core_->Status().Connected);
}

// The relay down when the program logs in with the saved key: it keeps
// trying and gets in once the relay is up.
TEST_F(ReconnectTest, RelayDownAtStartConnectsOnceItComesUp) {
  ASSERT_TRUE(core_->SetSettings({true, false}).ok());
  ASSERT_TRUE(cfg_->UpdateLogin(seed_, brand::RelayEndpoint(), "alice").ok());
  relay_->Kill();
  Open();
  const size_t from = statuses_->Count();
  EXPECT_FALSE(core_->Connect(seed_).ok());
  const json waiting = statuses_->WaitFor(Waiting, seconds(5), from);
  ASSERT_FALSE(waiting.is_null());
  EXPECT_FALSE(waiting.value("endReason", "").empty());
  ASSERT_TRUE(relay_->Restart().ok());
  ASSERT_FALSE(statuses_->WaitFor(Up, seconds(20), from).is_null());
  EXPECT_TRUE(core_->Status().Connected);

  // A key typed by hand (not the saved one) is not retried.
  ASSERT_TRUE(core_->Disconnect().ok());
  relay_->Kill();
  const size_t later = statuses_->Count();
  EXPECT_FALSE(core_->Connect(testing::RandomSeed()).ok());
  EXPECT_TRUE(statuses_->WaitFor(Waiting, milliseconds(1500), later).is_null());
}

// Rules running at quit start with the next program's first login, only
// with the setting on.
TEST_F(ReconnectTest, RememberedRulesStartWithTheProgram) {
  ASSERT_TRUE(core_->Connect(seed_).ok());
  const ForwardRule a = EchoRule("a"), b = EchoRule("b");
  ASSERT_TRUE(cfg_->AddRule(a).ok());
  ASSERT_TRUE(cfg_->AddRule(b).ok());
  ASSERT_TRUE(core_->StartForward(b).ok());

  // Setting off: nothing remembered, nothing starts.
  core_->Close();
  Open();
  EXPECT_TRUE(cfg_->GetConfig().ResumeRules.empty());
  ASSERT_TRUE(core_->Connect(seed_).ok());
  EXPECT_TRUE(core_->Status().ForwardStatus.empty());

  ASSERT_TRUE(core_->SetSettings({false, true}).ok());
  ASSERT_TRUE(core_->StartForward(b).ok());
  core_->Close();
  core_->Close();  // the second close (shell shutdown) keeps what the first stored
  Open();
  EXPECT_EQ(cfg_->GetConfig().ResumeRules, (std::vector<std::string>{"b"}));
  ASSERT_TRUE(core_->Connect(seed_).ok());
  EXPECT_EQ(core_->Status().ForwardStatus, (std::map<std::string, bool>{{"b", true}}));
  EXPECT_TRUE(Echo(b.LocalPort).ok());
  // Only the first login of a run starts them.
  ASSERT_TRUE(core_->StopForward("b").ok());
  ASSERT_TRUE(core_->Disconnect().ok());
  ASSERT_TRUE(core_->Connect(seed_).ok());
  EXPECT_TRUE(core_->Status().ForwardStatus.empty());
  EXPECT_FALSE(cfg_->GetRules().at(1).Running);
}

}  // namespace
}  // namespace qelto
