// The relay session against real servers: the development relay (every path,
// with its fault switches) and OpenSSH's sshd as an independent peer.

#include "relay/ssh_client.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "relay/cipher_order.h"
#include "relay/key_seed.h"
#include "testing/dev_relay.h"
#include "testing/keys.h"
#include "testing/services.h"
#include "testing/sshd.h"
#include "util/log_capture.h"
#include "util/secret_string.h"
#include "util/unique_fd.h"

namespace qelto {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::CommandFault;
using testing::DevRelay;
using testing::DevRelayAccount;
using testing::DevRelayFaults;
using testing::DevRelayOptions;

// The product's bounds for connecting and querying (a loaded machine under a
// sanitizer can take seconds to run sshd's command); tests of a bound set
// their own. The keep-alive bound stays short so that probes of a stopped
// server end quickly.
SSHClientOptions Options(const std::string& hostKey) {
  SSHClientOptions o;
  o.hostKey = hostKey;
  o.tcpConnectTimeout = milliseconds(10000);
  o.handshakeTimeout = milliseconds(15000);
  o.keepAliveTimeout = milliseconds(2000);
  o.queryTimeout = milliseconds(15000);
  return o;
}

std::vector<Device> SampleDevices() {
  Device a;
  a.ID = 7;
  a.SerialNumber = "SN-A";
  a.Alias = "alpha";
  a.OSType = "linux";
  a.OSVersion = "6.1";
  a.Hostname = "alpha.lan";
  a.AppVersion = "2.3.4";
  a.OnlineStatus = 1;
  Device b = a;
  b.ID = 8;
  b.SerialNumber = "SN-B";
  b.Alias = "beta";
  b.OnlineStatus = 0;
  return {a, b};
}

// Stops the relay and returns once every thread of it has stopped (SIGSTOP
// takes effect asynchronously; a relay still running for a moment could
// answer one more request).
void StopRelay(DevRelay* relay) {
  relay->Stop();
  const std::string tasks = "/proc/" + std::to_string(relay->pid()) + "/task";
  for (int i = 0; i < 500; ++i) {
    bool all = true;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(tasks.c_str()), closedir);
    if (!dir) return;
    while (dirent* e = readdir(dir.get())) {
      if (e->d_name[0] == '.') continue;
      std::ifstream stat(tasks + "/" + e->d_name + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t paren = line.rfind(')');
      const char state = paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
      if (state != 'T' && state != 't') all = false;
    }
    if (all) return;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

class DevRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = testing::RandomSeed();
    DevRelayAccount acct;
    acct.keySeed = seed_;
    acct.userID = 42;
    acct.username = "alice";
    acct.devices = SampleDevices();
    DevRelayOptions opts;
    opts.accounts.push_back(acct);
    auto relay = DevRelay::Start(opts);
    ASSERT_TRUE(relay.ok()) << relay.error().message();
    relay_ = std::move(relay).value();
    client_ = std::make_unique<SSHClient>(Options(relay_->hostKeyLine()));
  }

  Status Connect() { return client_->Connect(seed_, relay_->addr(), "qelto"); }

  void SetFaults(const DevRelayFaults& f) { ASSERT_TRUE(relay_->SetFaults(f).ok()); }

  std::string seed_;
  std::unique_ptr<DevRelay> relay_;
  std::unique_ptr<SSHClient> client_;
};

TEST_F(DevRelayTest, ConnectQueryDisconnect) {
  LogCapture log;
  ASSERT_TRUE(Connect().ok());
  EXPECT_TRUE(log.Contains("[SSH] 连接成功: qelto@" + relay_->addr()));

  auto info = client_->GetUserInfo();
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->UserID, 42);
  EXPECT_EQ(info->Username, "alice");
  auto devices = client_->GetDeviceList();
  ASSERT_TRUE(devices.ok()) << devices.error().message();
  EXPECT_EQ(*devices, SampleDevices());
  EXPECT_TRUE(client_->IsConnected());

  auto ci = client_->GetConnectionInfo();
  EXPECT_EQ(ci.keySeed, seed_);
  EXPECT_EQ(ci.serverAddr, relay_->addr());
  EXPECT_EQ(ci.username, "qelto");

  ASSERT_TRUE(client_->Disconnect().ok());
  EXPECT_EQ(log.Count("[SSH] 已断开连接"), 1);
  // The last session's address and user survive the disconnect; its key
  // seed does not.
  ci = client_->GetConnectionInfo();
  EXPECT_EQ(ci.keySeed, "");
  EXPECT_EQ(ci.serverAddr, relay_->addr());
  EXPECT_EQ(ci.username, "qelto");
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_EQ(client_->GetUserInfo().error().message(), "未连接到 SSH 服务器");
  EXPECT_EQ(client_->GetDeviceList().error().message(), "未连接到 SSH 服务器");

  // Disconnect while disconnected: no error, nothing logged.
  const size_t lines = log.Lines().size();
  EXPECT_TRUE(client_->Disconnect().ok());
  EXPECT_EQ(log.Lines().size(), lines);

  // And a new session works.
  ASSERT_TRUE(Connect().ok());
  EXPECT_TRUE(client_->GetUserInfo().ok());
  auto stats = relay_->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->authenticated, 2);
}

int OpenDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

// Sessions, failed logins and forwards leave no descriptor behind.
// How many times `text` occurs in this process's readable memory. The
// caller hands the text reversed, so that the needle itself is no match.
// Regions above 1 GiB (a sanitizer's shadow) and the kernel's are skipped.
int CountInOwnMemory(const std::string& reversed) {
  std::ifstream maps("/proc/self/maps");
  UniqueFd mem(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
  if (!mem) return -1;
  const size_t n = reversed.size();
  std::vector<char> buf(1 << 20);
  int found = 0;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
    if (to - from > (1ull << 30) || line.find("[vvar") != std::string::npos ||
        line.find("[vsyscall]") != std::string::npos) {
      continue;
    }
    for (unsigned long long at = from; at < to;) {
      const size_t want = static_cast<size_t>(std::min<unsigned long long>(buf.size(), to - at));
      const ssize_t got = ::pread(mem.get(), buf.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      for (size_t i = 0; i + n <= static_cast<size_t>(got); ++i) {
        size_t k = 0;
        while (k < n && buf[i + k] == reversed[n - 1 - k]) ++k;
        found += k == n;
      }
      // Overlap the chunks so a text across their border is seen.
      at += static_cast<size_t>(got) > n ? static_cast<size_t>(got) - n + 1 : static_cast<size_t>(got);
    }
  }
  std::fill(buf.begin(), buf.end(), 0);
  return found;
}

// The Base64 key seed lives in the relay client only while its session is up:
// after Disconnect (and after a failed Connect) no copy of it is left in the
// process's memory.
TEST_F(DevRelayTest, KeySeedTextLeavesNoCopyInMemory) {
  // A seed that exists only in wiping buffers of this test.
  SecretBytes raw(32);
  {
    UniqueFd urandom(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(urandom);
    ASSERT_EQ(::read(urandom.get(), raw.data(), raw.size()), 32);
  }
  SecretString seed;
  {
    std::string text = Base64Encode(raw.data(), raw.size());
    seed.assign(text);
    explicit_bzero(text.data(), text.size());
  }
  const std::string reversed(seed.str().rbegin(), seed.str().rend());
  auto pub = Ed25519PublicKey(raw);
  ASSERT_TRUE(pub.ok());
  raw.Wipe();
  DevRelayAccount acct;
  acct.publicKey = OpenSSHPublicKeyLine(*pub);
  acct.userID = 7;
  acct.username = "bob";
  ASSERT_TRUE(relay_->SetAccounts({acct}).ok());

  ASSERT_TRUE(client_->Connect(seed.str(), relay_->addr(), "qelto").ok());
  ASSERT_TRUE(client_->GetUserInfo().ok());
  // The check can see the text: ours and the client's copy.
  EXPECT_GE(CountInOwnMemory(reversed), 2);
  ASSERT_TRUE(client_->Disconnect().ok());
  // A failed login with the same key leaves nothing either.
  SSHClient other(Options(relay_->hostKeyLine()));
  auto port = testing::FreePort();
  ASSERT_TRUE(port.ok());
  EXPECT_FALSE(other.Connect(seed.str(), "127.0.0.1:" + std::to_string(*port), "qelto").ok());
  seed.clear();
  EXPECT_EQ(CountInOwnMemory(reversed), 0);
  EXPECT_EQ(client_->GetConnectionInfo().keySeed, "");
}

TEST_F(DevRelayTest, NoDescriptorLeaks) {
  ASSERT_TRUE(Connect().ok());
  ASSERT_TRUE(client_->Disconnect().ok());
  const int before = OpenDescriptors();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(Connect().ok());
    ForwardRule r{"r", *testing::FreePort(), "SN@nowhere", 1, false};
    ASSERT_TRUE(client_->StartForward(r).ok());
    auto fd = testing::ConnectLoopback(r.LocalPort);
    ASSERT_TRUE(fd.ok());
    EXPECT_TRUE(testing::WaitClosed(fd->get(), 20000).ok());  // refused channel
    EXPECT_TRUE(client_->GetUserInfo().ok());
    ASSERT_TRUE(client_->Disconnect().ok());
    EXPECT_FALSE(client_->Connect(testing::RandomSeed(), relay_->addr(), "qelto").ok());
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(DevRelayTest, ConnectWhileConnectedLeavesSessionWorking) {
  ASSERT_TRUE(Connect().ok());
  Status again = client_->Connect(testing::RandomSeed(), "127.0.0.1:1", "other");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "已连接，请先断开");
  EXPECT_TRUE(client_->GetUserInfo().ok());
  EXPECT_TRUE(client_->IsConnected());
  EXPECT_EQ(client_->GetConnectionInfo().username, "qelto");
}

TEST_F(DevRelayTest, WrongHostKeyRefusedBeforeAuthentication) {
  const std::string otherKey = *testing::PublicKeyLineFromSeed(testing::RandomSeed());
  SSHClient client(Options(otherKey));
  Status s = client.Connect(seed_, relay_->addr(), "qelto");
  ASSERT_FALSE(s.ok());
  const std::string& m = s.error().message();
  EXPECT_EQ(m.rfind("SSH 连接失败: ", 0), 0u) << m;
  // Both fingerprints are named.
  EXPECT_NE(m.find(*testing::Fingerprint(relay_->hostKeyLine())), std::string::npos) << m;
  EXPECT_NE(m.find(*testing::Fingerprint(otherKey)), std::string::npos) << m;
  auto stats = relay_->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->authenticated, 0);
  EXPECT_EQ(stats->authRefused, 0);  // no key was ever offered
  EXPECT_EQ(client.GetConnectionInfo().keySeed, "");
  EXPECT_FALSE(client.IsConnected());
}

TEST_F(DevRelayTest, LoginFailures) {
  // A key the relay does not know.
  Status s = client_->Connect(testing::RandomSeed(), relay_->addr(), "qelto");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("SSH 连接失败: ", 0), 0u) << s.error().message();
  auto stats = relay_->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_GE(stats->authRefused, 1);
  EXPECT_EQ(stats->authenticated, 0);

  // A refused TCP connection.
  auto port = testing::FreePort();
  ASSERT_TRUE(port.ok());
  s = client_->Connect(seed_, "127.0.0.1:" + std::to_string(*port), "qelto");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("SSH 连接失败: dial tcp"), std::string::npos) << s.error().message();

  // No host key configured: nothing is accepted.
  SSHClient unpinned(Options(""));
  s = unpinned.Connect(seed_, relay_->addr(), "qelto");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("SSH 连接失败: ", 0), 0u);

  // None of them changed the instance.
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_EQ(client_->GetConnectionInfo().keySeed, "");
  ASSERT_TRUE(Connect().ok());
}

// A server that accepts TCP and then says nothing must not hold Connect past
// its handshake bound.
TEST_F(DevRelayTest, SilentServerIsBounded) {
  StopRelay(relay_.get());
  SSHClientOptions o = Options(relay_->hostKeyLine());
  o.handshakeTimeout = milliseconds(1500);
  SSHClient client(o);
  const auto t0 = steady_clock::now();
  Status s = client.Connect(seed_, relay_->addr(), "qelto");
  const auto took = steady_clock::now() - t0;
  relay_->Continue();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("SSH 连接失败: ", 0), 0u) << s.error().message();
  EXPECT_LT(took, std::chrono::seconds(20));
}

struct QueryCase {
  const char* name;
  CommandFault fault;
  // Expected error message; empty when the query succeeds.
  std::string error;
  // For success: the expected result.
  UserInfo info;
  std::vector<Device> devices;
  bool logsRaw = false;
};

CommandFault Fault(CommandFault::Output out, std::optional<int> exit, std::string raw = "") {
  CommandFault f;
  f.output = out;
  f.exitStatus = exit;
  f.raw = std::move(raw);
  return f;
}

TEST_F(DevRelayTest, QueryOutcomes) {
  ASSERT_TRUE(Connect().ok());
  using O = CommandFault::Output;
  UserInfo alice{42, "alice"};
  const std::vector<QueryCase> cases = {
      {"normal", Fault(O::kNormal, 0), "", alice, SampleDevices()},
      {"readable output, non-zero exit", Fault(O::kNormal, 3), "", alice, SampleDevices()},
      {"readable output, no exit status", Fault(O::kNormal, std::nullopt), "", alice, SampleDevices()},
      {"null", Fault(O::kNull, 0), "", UserInfo{}, {}},
      {"empty list", Fault(O::kRaw, 0, "[]"), "", UserInfo{}, {}},
      {"empty, exit 0", Fault(O::kEmpty, 0), "服务器返回空响应", {}, {}},
      {"empty, exit 1", Fault(O::kEmpty, 1), "执行命令失败: Process exited with status 1", {}, {}},
      {"empty, no exit status", Fault(O::kEmpty, std::nullopt),
       "执行命令失败: wait: remote command exited without exit status or exit signal", {}, {}},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    DevRelayFaults f;
    f.info = c.fault;
    f.list = c.fault;
    if (c.fault.output == O::kRaw) f.info.output = O::kNull;  // "info" of [] is unreadable
    SetFaults(f);
    auto info = client_->GetUserInfo();
    auto devices = client_->GetDeviceList();
    if (c.error.empty()) {
      ASSERT_TRUE(info.ok()) << info.error().message();
      ASSERT_TRUE(devices.ok()) << devices.error().message();
      EXPECT_EQ(*info, c.info);
      EXPECT_EQ(*devices, c.devices);
    } else {
      ASSERT_FALSE(info.ok());
      ASSERT_FALSE(devices.ok());
      EXPECT_EQ(info.error().message(), c.error);
      EXPECT_EQ(devices.error().message(), c.error);
    }
  }
}

// One character the JSON reader would refuse (a lone surrogate escape) does
// not cost the whole answer: it reads as U+FFFD.
TEST_F(DevRelayTest, LoneSurrogateInOutputReadsAsReplacement) {
  ASSERT_TRUE(Connect().ok());
  DevRelayFaults f;
  f.info = Fault(CommandFault::Output::kRaw, 0, R"({"user_id":5,"username":"a\udc00"})");
  f.list = Fault(CommandFault::Output::kRaw, 0, R"([{"id":1,"alias":"pc\ud800","online_status":1}])");
  SetFaults(f);
  auto info = client_->GetUserInfo();
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(*info, (UserInfo{5, "a\xEF\xBF\xBD"}));
  auto devices = client_->GetDeviceList();
  ASSERT_TRUE(devices.ok()) << devices.error().message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].Alias, "pc\xEF\xBF\xBD");
}

TEST_F(DevRelayTest, UnreadableOutputIsReportedAndLoggedOnce) {
  ASSERT_TRUE(Connect().ok());
  DevRelayFaults f;
  f.info = Fault(CommandFault::Output::kRaw, 0, "not json {");
  f.list = Fault(CommandFault::Output::kRaw, 1, R"([{"id":"seven"}])");
  SetFaults(f);
  LogCapture log;
  auto info = client_->GetUserInfo();
  ASSERT_FALSE(info.ok());
  const std::string& im = info.error().message();
  EXPECT_EQ(im.rfind("解析用户信息失败: ", 0), 0u) << im;
  EXPECT_NE(im.find(" (原始输出: not json {)"), std::string::npos) << im;
  EXPECT_EQ(log.Count("[SSH] 用户信息原始输出: not json {"), 1);

  auto devices = client_->GetDeviceList();
  ASSERT_FALSE(devices.ok());
  const std::string& dm = devices.error().message();
  EXPECT_EQ(dm.rfind("解析设备列表失败: ", 0), 0u) << dm;
  EXPECT_NE(dm.find(R"( (原始输出: [{"id":"seven"}]))"), std::string::npos) << dm;
  EXPECT_EQ(log.Count(R"([SSH] 设备列表原始输出: [{"id":"seven"}])"), 1);
  ASSERT_NE(devices.error().cause(), nullptr);
}

// Resident memory of this process in bytes.
int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// Hostile sizes. An endless answer, and one far past any real device list,
// fail once 1 MiB has come, with the channel closed and memory bounded; an
// unreadable answer under the bound is logged once and reported with an
// excerpt of a few KiB and its total size.
TEST_F(DevRelayTest, HugeAnswersAreBounded) {
  ASSERT_TRUE(Connect().ok());
  const std::string chunk = "[" + std::string(1023, 'x');  // 1 KiB of unreadable text
  struct Case {
    const char* name;
    int64_t repeat;
  };
  for (const Case& c : {Case{"endless", -1}, Case{"100 MiB", 102400}}) {
    SCOPED_TRACE(c.name);
    DevRelayFaults f;
    f.info = Fault(CommandFault::Output::kRaw, 0, chunk);
    f.info.repeat = c.repeat;
    f.list = f.info;
    SetFaults(f);
    const int64_t before = ResidentBytes();
    LogCapture log;
    auto info = client_->GetUserInfo();
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().message(), "执行命令失败: ssh: output of info exceeds 1048576 bytes");
    auto devices = client_->GetDeviceList();
    ASSERT_FALSE(devices.ok());
    EXPECT_EQ(devices.error().message(), "执行命令失败: ssh: output of list exceeds 1048576 bytes");
    EXPECT_LT(ResidentBytes() - before, int64_t{256} << 20);
    for (const auto& line : log.Lines()) EXPECT_LT(line.size(), 8192u);
  }
  // The session is unharmed.
  SetFaults(DevRelayFaults());
  auto info = client_->GetUserInfo();
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Username, "alice");

  // 900 KiB that is not JSON: under the bound, so parsed and reported.
  DevRelayFaults f;
  f.info = Fault(CommandFault::Output::kRaw, 0, chunk);
  f.info.repeat = 900;
  f.list = f.info;
  SetFaults(f);
  LogCapture log;
  auto bad = client_->GetUserInfo();
  ASSERT_FALSE(bad.ok());
  const std::string& m = bad.error().message();
  EXPECT_EQ(m.rfind("解析用户信息失败: ", 0), 0u) << m.substr(0, 200);
  EXPECT_LT(m.size(), 8192u);
  EXPECT_NE(m.find(" (原始输出: [xxxxxxxx"), std::string::npos) << m.substr(0, 200);
  const std::string tail = "… (921600 bytes))";
  ASSERT_GE(m.size(), tail.size());
  EXPECT_EQ(m.substr(m.size() - tail.size()), tail);
  auto badList = client_->GetDeviceList();
  ASSERT_FALSE(badList.ok());
  EXPECT_LT(badList.error().message().size(), 8192u);
  int rawLines = 0;
  for (const auto& line : log.Lines()) {
    EXPECT_LT(line.size(), 8192u);
    rawLines += line.rfind("[SSH] 用户信息原始输出: ", 0) == 0;
    if (line.rfind("[SSH] 设备列表原始输出: ", 0) == 0) {
      const std::string suffix = "… (921600 bytes)";
      ASSERT_GE(line.size(), suffix.size());
      EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix) << line.substr(0, 100);
    }
  }
  EXPECT_EQ(rawLines, 1);
}

TEST_F(DevRelayTest, KeepAliveFailureReplyCountsAsAlive) {
  ASSERT_TRUE(Connect().ok());
  DevRelayFaults f;
  f.keepAlive = DevRelayFaults::KeepAlive::kFailure;
  SetFaults(f);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(client_->IsConnected());
  auto stats = relay_->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_GE(stats->keepAlives, 3);
}

TEST_F(DevRelayTest, UnansweredKeepAliveEndsTheSession) {
  ASSERT_TRUE(Connect().ok());
  DevRelayFaults f;
  f.keepAlive = DevRelayFaults::KeepAlive::kNone;
  SetFaults(f);
  LogCapture log;
  const auto t0 = steady_clock::now();
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_LT(steady_clock::now() - t0, std::chrono::seconds(20));
  const auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[SSH] 连接检测失败，自动清理连接状态: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines.back(), "[SSH] 连接状态已自动清理");
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_EQ(client_->GetUserInfo().error().message(), "未连接到 SSH 服务器");
  // The texts of the last session stay, all but its key seed.
  EXPECT_EQ(client_->GetConnectionInfo().keySeed, "");
  EXPECT_EQ(client_->GetConnectionInfo().serverAddr, relay_->addr());
}

TEST_F(DevRelayTest, DroppedSessionIsFoundByIsConnectedOnly) {
  ASSERT_TRUE(Connect().ok());
  ForwardRule rule{"r1", 0, "SN-A@alpha", 80, false};
  auto port = testing::FreePort();
  ASSERT_TRUE(port.ok());
  rule.LocalPort = *port;
  ASSERT_TRUE(client_->StartForward(rule).ok());
  ASSERT_TRUE(relay_->DropSessions().ok());
  // Until IsConnected runs, the session counts as up and queries fail to open.
  auto info = client_->GetUserInfo();
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message().rfind("创建会话失败: ", 0), 0u) << info.error().message();
  EXPECT_EQ(client_->GetForwardStatus().size(), 1u);

  LogCapture log;
  EXPECT_FALSE(client_->IsConnected());
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("[SSH] 连接检测失败，自动清理连接状态: ", 0), 0u);
  EXPECT_EQ(lines[1], "[SSH] 自动停止转发: r1");
  EXPECT_EQ(lines[2], "[SSH] 连接状态已自动清理");
  EXPECT_TRUE(client_->GetForwardStatus().empty());
}

TEST_F(DevRelayTest, StoppedRelayIsBounded) {
  ASSERT_TRUE(Connect().ok());
  StopRelay(relay_.get());
  auto t0 = steady_clock::now();
  auto info = client_->GetUserInfo();
  EXPECT_LT(steady_clock::now() - t0, std::chrono::seconds(30));
  ASSERT_FALSE(info.ok());
  t0 = steady_clock::now();
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_LT(steady_clock::now() - t0, std::chrono::seconds(20));
  relay_->Continue();
  EXPECT_FALSE(client_->IsConnected());
  ASSERT_TRUE(Connect().ok());
  EXPECT_TRUE(client_->IsConnected());
}

// Calls from many threads at once: queries, status probes and forwards run
// side by side and nothing deadlocks.
TEST_F(DevRelayTest, ConcurrentCallers) {
  ASSERT_TRUE(Connect().ok());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        switch ((t + i) % 4) {
          case 0:
            if (!client_->GetUserInfo().ok()) ++failures;
            break;
          case 1:
            if (!client_->GetDeviceList().ok()) ++failures;
            break;
          case 2:
            if (!client_->IsConnected()) ++failures;
            break;
          case 3:
            (void)client_->GetForwardStatus();
            (void)client_->GetConnectionInfo();
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---------------------------------------------------------------------------
// OpenSSH's sshd as an independent peer.

class SshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = testing::RandomSeed();
    testing::SshdOptions o;
    o.authorizedKeys.push_back(*testing::PublicKeyLineFromSeed(seed_));
    o.infoOutput = R"({"user_id":9,"username":"sshd-user"})";
    o.listOutput = R"([{"id":1,"serial_number":"S1","alias":"one","online_status":1}])";
    auto sshd = testing::Sshd::Start(o);
    ASSERT_TRUE(sshd.ok()) << sshd.error().message();
    sshd_ = std::move(sshd).value();
    client_ = std::make_unique<SSHClient>(Options(sshd_->hostKeyLine()));
  }

  std::string seed_;
  std::unique_ptr<testing::Sshd> sshd_;
  std::unique_ptr<SSHClient> client_;
};

TEST_F(SshdTest, LoginQueriesAndKeepAlive) {
  ASSERT_TRUE(client_->Connect(seed_, sshd_->addr(), sshd_->user()).ok());
  auto info = client_->GetUserInfo();
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(*info, (UserInfo{9, "sshd-user"}));
  auto devices = client_->GetDeviceList();
  ASSERT_TRUE(devices.ok()) << devices.error().message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].Alias, "one");
  // OpenSSH answers keepalive@openssh.com with a failure reply: alive.
  EXPECT_TRUE(client_->IsConnected());
  EXPECT_TRUE(client_->IsConnected());
  ASSERT_TRUE(sshd_->SetCommand("list", "", 0).ok());
  EXPECT_EQ(client_->GetDeviceList().error().message(), "服务器返回空响应");
  ASSERT_TRUE(sshd_->SetCommand("list", "", 2).ok());
  EXPECT_EQ(client_->GetDeviceList().error().message(), "执行命令失败: Process exited with status 2");
  EXPECT_TRUE(client_->Disconnect().ok());
}

TEST_F(SshdTest, WrongHostKeyRefusedBeforeAuthentication) {
  SSHClient client(Options(*testing::PublicKeyLineFromSeed(testing::RandomSeed())));
  Status s = client.Connect(seed_, sshd_->addr(), sshd_->user());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("relay host key mismatch"), std::string::npos) << s.error().message();
  EXPECT_NE(s.error().message().find(*testing::Fingerprint(sshd_->hostKeyLine())), std::string::npos);
  // sshd saw no authentication attempt at all.
  ASSERT_TRUE(client_->Connect(seed_, sshd_->addr(), sshd_->user()).ok());
  const std::string logText = sshd_->Log();
  EXPECT_EQ(logText.find("Failed publickey"), std::string::npos) << logText;
  EXPECT_EQ(logText.find("Postponed publickey"), std::string::npos) << logText;
}

// A relay pinned by an RSA host key: current OpenSSH refuses SHA-1 "ssh-rsa"
// signatures, so the login must offer the SHA-2 forms of the same key.
TEST(SshdHostKeyTest, RsaPinLogsInWithSha2Signatures) {
  const std::string seed = testing::RandomSeed();
  testing::SshdOptions o;
  o.authorizedKeys.push_back(*testing::PublicKeyLineFromSeed(seed));
  o.hostKeyType = "rsa";
  auto sshd = testing::Sshd::Start(o);
  ASSERT_TRUE(sshd.ok()) << sshd.error().message();
  ASSERT_EQ((*sshd)->hostKeyLine().rfind("ssh-rsa ", 0), 0u) << (*sshd)->hostKeyLine();
  SSHClient client(Options((*sshd)->hostKeyLine()));
  Status s = client.Connect(seed, (*sshd)->addr(), (*sshd)->user());
  ASSERT_TRUE(s.ok()) << s.error().message() << "\n" << (*sshd)->Log();
  EXPECT_TRUE(client.GetUserInfo().ok());
  EXPECT_TRUE(client.Disconnect().ok());

  // Another RSA key is still refused.
  testing::SshdOptions other = o;
  auto sshd2 = testing::Sshd::Start(other);
  ASSERT_TRUE(sshd2.ok()) << sshd2.error().message();
  Status wrong = client.Connect(seed, (*sshd2)->addr(), (*sshd2)->user());
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message().find("relay host key mismatch"), std::string::npos)
      << wrong.error().message();
}

TEST_F(SshdTest, WrongClientKeyRefused) {
  Status s = client_->Connect(testing::RandomSeed(), sshd_->addr(), sshd_->user());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("SSH 连接失败: ", 0), 0u) << s.error().message();
  EXPECT_FALSE(client_->IsConnected());
}

TEST_F(SshdTest, KilledServerIsCleanedUp) {
  ASSERT_TRUE(client_->Connect(seed_, sshd_->addr(), sshd_->user()).ok());
  // As below: sshd's own post-login message must not be what answers the probe.
  ASSERT_TRUE(client_->GetUserInfo().ok());
  sshd_->Kill();
  LogCapture log;
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_TRUE(log.Contains("[SSH] 连接状态已自动清理"));
  EXPECT_FALSE(client_->IsConnected());
}

TEST_F(SshdTest, StoppedServerAnswersFalseWithinBound) {
  ASSERT_TRUE(client_->Connect(seed_, sshd_->addr(), sshd_->user()).ok());
  // sshd sends a message of its own right after the login; let it arrive, so
  // that nothing the server sent before it stopped can pass for an answer.
  ASSERT_TRUE(client_->GetUserInfo().ok());
  EXPECT_TRUE(client_->IsConnected());
  sshd_->Stop();
  LogCapture log;
  const auto t0 = steady_clock::now();
  EXPECT_FALSE(client_->IsConnected());
  const auto took = steady_clock::now() - t0;
  sshd_->Continue();
  EXPECT_GE(took, milliseconds(1500));  // it did wait for an answer
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_TRUE(log.Contains("[SSH] 连接状态已自动清理"));
}

// The cipher the client offers first is the one a relay that accepts several
// ends up using; a relay that accepts only one still gets it.
TEST(SshdCipherTest, OffersAesGcmFirstOnAesHardwareAndStillNegotiates) {
  const std::string seed = testing::RandomSeed();
  struct Case {
    std::vector<std::string> serverCiphers;  // empty: sshd's own default list
    std::string expected;
  };
  const std::string preferred =
      HasAesInstructions() ? "aes128-gcm@openssh.com" : "chacha20-poly1305@openssh.com";
  const Case cases[] = {
      {{}, preferred},
      {{"Ciphers chacha20-poly1305@openssh.com"}, "chacha20-poly1305@openssh.com"},
      // The client's order decides, not the server's.
      {{"Ciphers aes256-ctr,aes128-gcm@openssh.com"}, "aes128-gcm@openssh.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverCiphers.empty() ? std::string("sshd default") : c.serverCiphers[0]);
    testing::SshdOptions o;
    o.authorizedKeys.push_back(*testing::PublicKeyLineFromSeed(seed));
    o.extraConfig = c.serverCiphers;
    o.extraConfig.push_back("LogLevel DEBUG1");
    auto sshd = testing::Sshd::Start(o);
    ASSERT_TRUE(sshd.ok()) << sshd.error().message();
    SSHClient client(Options((*sshd)->hostKeyLine()));
    auto st = client.Connect(seed, (*sshd)->addr(), (*sshd)->user());
    ASSERT_TRUE(st.ok()) << st.error().message();
    // (No query here: at this log level sshd writes its debug lines into the
    // command's output.)
    const std::string logText = (*sshd)->Log();
    EXPECT_NE(logText.find("kex: client->server cipher: " + c.expected + " "), std::string::npos) << logText;
    EXPECT_NE(logText.find("kex: server->client cipher: " + c.expected + " "), std::string::npos) << logText;
    EXPECT_TRUE(client.Disconnect().ok());
  }
}

}  // namespace
}  // namespace qelto
