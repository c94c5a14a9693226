// A session that ends by itself: the relay killed, its sessions dropped, the
// relay frozen, against the development relay and OpenSSH's sshd. The client
// must find each on its own (no caller asking), clean up, and say so once.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/net_util.h"
#include "relay/ssh_client.h"
#include "testing/dev_relay.h"
#include "testing/keys.h"
#include "testing/services.h"
#include "testing/sshd.h"
#include "util/log.h"
#include "util/log_capture.h"

namespace qelto {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Probe bounds short enough for a test, generous for a loaded machine.
SSHClientOptions Options(const std::string& hostKey) {
  SSHClientOptions o;
  o.hostKey = hostKey;
  o.tcpConnectTimeout = milliseconds(5000);
  o.handshakeTimeout = milliseconds(5000);
  o.keepAliveTimeout = milliseconds(2000);
  o.queryTimeout = milliseconds(5000);
  o.probeInterval = milliseconds(1000);
  o.probeTimeout = milliseconds(1500);
  o.probeMisses = 2;
  return o;
}

// Collects the session ends the client reports.
class Ends {
 public:
  SessionEndHandler Handler() {
    return [this](const SessionEnd& e) {
      std::lock_guard<std::mutex> lk(mu_);
      ends_.push_back(e);
      cv_.notify_all();
    };
  }
  // Waits up to `limit` for the first end.
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return !ends_.empty(); });
  }
  std::vector<SessionEnd> All() {
    std::lock_guard<std::mutex> lk(mu_);
    return ends_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SessionEnd> ends_;
};

ForwardRule Rule(const std::string& id) {
  auto port = testing::FreePort();
  EXPECT_TRUE(port.ok());
  return ForwardRule{id, port.ok() ? *port : uint16_t(0), "SN-A@alpha", 80, false};
}

struct Fault {
  const char* name;
  std::function<void(testing::DevRelay*)> apply;
  seconds bound;  // how soon the client must find it
};

// With the probe every 1 s and two 1.5 s misses, a frozen relay is found
// within 1 + 1.5 + 1.5 s; the bounds leave room for a loaded machine.
TEST(LivenessTest, DevRelaySessionEndsAreFoundWithoutAsking) {
  const std::vector<Fault> faults = {
      {"killed", [](testing::DevRelay* r) { r->Kill(); }, seconds(15)},
      {"dropped", [](testing::DevRelay* r) { ASSERT_TRUE(r->DropSessions().ok()); }, seconds(15)},
      {"frozen", [](testing::DevRelay* r) { r->Stop(); }, seconds(20)},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    const std::string seed = testing::RandomSeed();
    testing::DevRelayAccount acct;
    acct.keySeed = seed;
    acct.userID = 1;
    acct.username = "alice";
    testing::DevRelayOptions opts;
    opts.accounts.push_back(acct);
    auto relay = testing::DevRelay::Start(opts);
    ASSERT_TRUE(relay.ok()) << relay.error().message();
    SSHClient client(Options((*relay)->hostKeyLine()));
    Ends ends;
    client.OnSessionEnded(ends.Handler());
    ASSERT_TRUE(client.Connect(seed, (*relay)->addr(), "qelto").ok());
    const ForwardRule rule = Rule("r1");
    ASSERT_TRUE(client.StartForward(rule).ok());
    ASSERT_TRUE(client.GetUserInfo().ok());

    LogCapture log;
    const auto t0 = steady_clock::now();
    f.apply(relay->get());
    ASSERT_TRUE(ends.Wait(f.bound)) << "no session end reported";
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0);
    Logf("[test] %s: found after %d ms", f.name, took.count());
    (*relay)->Continue();

    const auto all = ends.All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].reason.empty());
    ASSERT_EQ(all[0].rules.size(), 1u);
    EXPECT_EQ(all[0].rules[0], rule);
    // The clean-up ran before the report, with its own log lines.
    EXPECT_TRUE(client.GetForwardStatus().empty());
    EXPECT_TRUE(log.Contains("[SSH] 自动停止转发: r1"));
    EXPECT_TRUE(log.Contains("[SSH] 连接状态已自动清理"));
    EXPECT_EQ(client.GetUserInfo().error().message(), "未连接到 SSH 服务器");
    EXPECT_FALSE(client.IsConnected());
    // The freed local port can be taken again.
    EXPECT_TRUE(ListenLoopback(rule.LocalPort).ok()) << "port " << rule.LocalPort << " still held";
  }
}

TEST(LivenessTest, HealthySessionAndDisconnectReportNothing) {
  const std::string seed = testing::RandomSeed();
  testing::DevRelayAccount acct;
  acct.keySeed = seed;
  testing::DevRelayOptions opts;
  opts.accounts.push_back(acct);
  auto relay = testing::DevRelay::Start(opts);
  ASSERT_TRUE(relay.ok()) << relay.error().message();
  SSHClient client(Options((*relay)->hostKeyLine()));
  Ends ends;
  client.OnSessionEnded(ends.Handler());
  ASSERT_TRUE(client.Connect(seed, (*relay)->addr(), "qelto").ok());
  // Wait until the relay has seen three probes; the session stays up.
  for (int i = 0; i < 200; ++i) {
    auto stats = (*relay)->Stats();
    ASSERT_TRUE(stats.ok());
    if (stats->keepAlives >= 3) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  auto stats = (*relay)->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_GE(stats->keepAlives, 3);
  EXPECT_TRUE(client.GetUserInfo().ok());
  EXPECT_TRUE(ends.All().empty());
  // The user's own disconnect is not a session end of its own.
  ASSERT_TRUE(client.Disconnect().ok());
  EXPECT_FALSE(ends.Wait(milliseconds(2500)));
}

TEST(LivenessTest, RefusalsAreToldFromPassingFailures) {
  const std::string seed = testing::RandomSeed();
  testing::DevRelayAccount acct;
  acct.keySeed = seed;
  testing::DevRelayOptions opts;
  opts.accounts.push_back(acct);
  auto relay = testing::DevRelay::Start(opts);
  ASSERT_TRUE(relay.ok()) << relay.error().message();
  SSHClient client(Options((*relay)->hostKeyLine()));
  // Unknown key: refused.
  EXPECT_FALSE(client.Connect(testing::RandomSeed(), (*relay)->addr(), "qelto").ok());
  EXPECT_TRUE(client.LastConnectRefused());
  // Unreadable seed: refused.
  EXPECT_FALSE(client.Connect("not base64", (*relay)->addr(), "qelto").ok());
  EXPECT_TRUE(client.LastConnectRefused());
  // Another host key: refused.
  SSHClient other(Options(*testing::PublicKeyLineFromSeed(testing::RandomSeed())));
  EXPECT_FALSE(other.Connect(seed, (*relay)->addr(), "qelto").ok());
  EXPECT_TRUE(other.LastConnectRefused());
  // Relay gone: passing.
  (*relay)->Kill();
  EXPECT_FALSE(client.Connect(seed, (*relay)->addr(), "qelto").ok());
  EXPECT_FALSE(client.LastConnectRefused());
  // Relay frozen: the handshake times out, passing.
  ASSERT_TRUE((*relay)->Restart().ok());
  (*relay)->Stop();
  EXPECT_FALSE(client.Connect(seed, (*relay)->addr(), "qelto").ok());
  EXPECT_FALSE(client.LastConnectRefused());
  (*relay)->Continue();
  EXPECT_TRUE(client.Connect(seed, (*relay)->addr(), "qelto").ok());
}

struct SshdFault {
  const char* name;
  std::function<void(testing::Sshd*)> apply;
  seconds bound;
};

TEST(LivenessTest, SshdSessionEndsAreFoundWithoutAsking) {
  const std::vector<SshdFault> faults = {
      {"killed", [](testing::Sshd* s) { s->Kill(); }, seconds(15)},
      {"frozen", [](testing::Sshd* s) { s->Stop(); }, seconds(20)},
  };
  for (const SshdFault& f : faults) {
    SCOPED_TRACE(f.name);
    const std::string seed = testing::RandomSeed();
    testing::SshdOptions o;
    o.authorizedKeys.push_back(*testing::PublicKeyLineFromSeed(seed));
    auto sshd = testing::Sshd::Start(o);
    ASSERT_TRUE(sshd.ok()) << sshd.error().message();
    SSHClient client(Options((*sshd)->hostKeyLine()));
    Ends ends;
    client.OnSessionEnded(ends.Handler());
    ASSERT_TRUE(client.Connect(seed, (*sshd)->addr(), (*sshd)->user()).ok());
    // sshd's post-login message must arrive before the fault.
    ASSERT_TRUE(client.GetUserInfo().ok());
    const auto t0 = steady_clock::now();
    f.apply(sshd->get());
    ASSERT_TRUE(ends.Wait(f.bound)) << "no session end reported";
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0);
    Logf("[test] sshd %s: found after %d ms", f.name, took.count());
    (*sshd)->Continue();
    EXPECT_EQ(ends.All().size(), 1u);
    EXPECT_FALSE(client.IsConnected());
  }
}

}  // namespace
}  // namespace qelto
