// Local port forwarding through real relays (the development relay and
// OpenSSH's sshd) to real TCP services, over real sockets.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "relay/session_loop.h"
#include "relay/ssh_client.h"
#include "testing/dev_relay.h"
#include "testing/keys.h"
#include "testing/services.h"
#include "testing/sshd.h"
#include "util/format.h"
#include "util/log_capture.h"

namespace qelto {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::ConnectLoopback;
using testing::ReadExactly;
using testing::WaitClosed;
using testing::WriteAll;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

uint16_t FreePort() {
  auto p = testing::FreePort();
  EXPECT_TRUE(p.ok());
  return p.ok() ? *p : 0;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Drives `n` connections to 127.0.0.1:port at once from this one thread:
// each sends `size` random bytes and must get exactly them back.
Status EchoMany(uint16_t port, int n, size_t size, uint32_t seed, int timeoutMs = 120000) {
  struct C {
    UniqueFd fd;
    std::string out;
    size_t sent = 0;
    std::string in;
  };
  std::vector<C> cs(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto fd = ConnectLoopback(port);
    if (!fd.ok()) return fd.error();
    cs[i].fd = std::move(fd).value();
    SetNonBlocking(cs[i].fd.get());
    cs[i].out = RandomBytes(size, seed + static_cast<uint32_t>(i));
  }
  const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
  std::vector<char> buf(64 << 10);
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < cs.size(); ++i) {
      short ev = 0;
      if (cs[i].in.size() < size) ev |= POLLIN;
      if (cs[i].sent < size) ev |= POLLOUT;
      if (!ev) continue;
      fds.push_back({cs[i].fd.get(), ev, 0});
      which.push_back(i);
    }
    if (fds.empty()) break;
    if (steady_clock::now() > deadline) return Error(Format("echo of %d connections timed out", n));
    if (poll(fds.data(), fds.size(), 1000) < 0) return Error("poll failed");
    for (size_t k = 0; k < fds.size(); ++k) {
      C& c = cs[which[k]];
      if (fds[k].revents & POLLOUT) {
        const size_t len = std::min<size_t>(size - c.sent, 16 << 10);
        const ssize_t w = send(c.fd.get(), c.out.data() + c.sent, len, MSG_NOSIGNAL);
        if (w > 0) c.sent += static_cast<size_t>(w);
        else if (w < 0 && errno != EAGAIN) return Error(Format("send on connection %d: %s", which[k], strerror(errno)));
      }
      if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t r = recv(c.fd.get(), buf.data(), buf.size(), 0);
        if (r > 0) c.in.append(buf.data(), static_cast<size_t>(r));
        else if (r == 0 || errno != EAGAIN)
          return Error(Format("connection %d ended after %d of %d bytes", which[k], c.in.size(), size));
      }
    }
  }
  for (size_t i = 0; i < cs.size(); ++i) {
    if (cs[i].in != cs[i].out) return Error(Format("connection %d: echoed bytes differ", i));
  }
  return OkStatus();
}

// One request-response on an open connection.
void EchoOnce(int fd, const std::string& data) {
  ASSERT_TRUE(WriteAll(fd, data.data(), data.size()).ok());
  std::string back(data.size(), '\0');
  ASSERT_TRUE(ReadExactly(fd, back.data(), back.size()).ok());
  ASSERT_EQ(back, data);
}

// Log lines that mention `peer`, in order.
std::vector<std::string> LinesAbout(const LogCapture& log, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& l : log.Lines())
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

std::string LocalPeer(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, host, sizeof(host));
  return Format("%s:%d", host, ntohs(sa.sin_port));
}

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echo = testing::EchoServer::Start();
    ASSERT_TRUE(echo.ok());
    echo_ = std::move(echo).value();
    auto source = testing::SinkSourceServer::Start();
    ASSERT_TRUE(source.ok());
    source_ = std::move(source).value();

    seed_ = testing::RandomSeed();
    testing::DevRelayAccount acct;
    acct.keySeed = seed_;
    acct.userID = 5;
    acct.username = "fwd";
    acct.targets["alpha"] = echo_->addr();
    acct.targets["plain"] = echo_->addr();
    acct.targets["x@a@b"] = echo_->addr();
    acct.targets["source"] = source_->addr();
    testing::DevRelayOptions opts;
    opts.accounts.push_back(acct);
    auto relay = testing::DevRelay::Start(opts);
    ASSERT_TRUE(relay.ok()) << relay.error().message();
    relay_ = std::move(relay).value();

    SSHClientOptions o;
    o.hostKey = relay_->hostKeyLine();
    o.keepAliveTimeout = milliseconds(2000);
    client_ = std::make_unique<SSHClient>(o);
    ASSERT_TRUE(client_->Connect(seed_, relay_->addr(), "qelto").ok());
  }

  ForwardRule Rule(const std::string& id, const std::string& device = "SN-A@alpha", uint16_t targetPort = 7) {
    return ForwardRule{id, FreePort(), device, targetPort, false};
  }

  std::unique_ptr<testing::EchoServer> echo_;
  std::unique_ptr<testing::SinkSourceServer> source_;
  std::string seed_;
  std::unique_ptr<testing::DevRelay> relay_;
  std::unique_ptr<SSHClient> client_;
};

TEST_F(ForwardTest, EchoWithLogLinesInOrder) {
  LogCapture log;
  ForwardRule r = Rule("r1");
  ASSERT_TRUE(client_->StartForward(r).ok());
  EXPECT_TRUE(log.Contains(Format("[转发] 本地端口 %d 监听已启动", r.LocalPort)));
  EXPECT_EQ(client_->GetForwardStatus(), (std::map<std::string, bool>{{"r1", true}}));

  auto fd = ConnectLoopback(r.LocalPort);
  ASSERT_TRUE(fd.ok());
  const std::string peer = LocalPeer(fd->get());
  EchoOnce(fd->get(), RandomBytes(3 << 20, 1));
  fd->Reset();
  ASSERT_TRUE(log.WaitFor("[转发] 连接已关闭: " + peer, milliseconds(20000)));
  const auto lines = LinesAbout(log, peer);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[转发] 新连接: " + peer + " -> alpha:7");
  EXPECT_EQ(lines[1], "[转发] SSH 隧道已建立: " + peer + " -> alpha:7");
  EXPECT_EQ(lines[2], "[转发] 连接已关闭: " + peer);
}

// The host in the channel request: the text after a single "@", else the
// reference whole. The relay maps only the exact host texts it knows.
TEST_F(ForwardTest, TargetHostRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SN-A@alpha", "alpha"}, {"plain", "plain"}, {"x@a@b", "x@a@b"}};
  LogCapture log;
  int i = 0;
  for (const auto& [device, host] : cases) {
    SCOPED_TRACE(device);
    ForwardRule r = Rule("t" + std::to_string(i++), device, 9);
    ASSERT_TRUE(client_->StartForward(r).ok());
    auto fd = ConnectLoopback(r.LocalPort);
    ASSERT_TRUE(fd.ok());
    EchoOnce(fd->get(), "ping " + device);
    EXPECT_TRUE(log.Contains("[转发] 新连接: " + LocalPeer(fd->get()) + " -> " + host + ":9"));
  }
}

// The two lines of one connection name the same destination, even when the
// channel request had to split a bracketed host from it ("[alpha]:7" is sent
// as host "alpha").
TEST_F(ForwardTest, TunnelLineNamesTheSameDestination) {
  LogCapture log;
  ForwardRule r = Rule("br", "SN-A@[alpha]", 7);
  ASSERT_TRUE(client_->StartForward(r).ok());
  auto fd = ConnectLoopback(r.LocalPort);
  ASSERT_TRUE(fd.ok());
  const std::string peer = LocalPeer(fd->get());
  EchoOnce(fd->get(), "ping");
  ASSERT_TRUE(log.WaitFor("[转发] SSH 隧道已建立: " + peer + " -> [alpha]:7", milliseconds(20000)))
      << LinesAbout(log, peer).size();
  EXPECT_TRUE(log.Contains("[转发] 新连接: " + peer + " -> [alpha]:7"));
}

TEST_F(ForwardTest, ManyConcurrentConnectionsEchoExactly) {
  ForwardRule r = Rule("many");
  ASSERT_TRUE(client_->StartForward(r).ok());
  Status s = EchoMany(r.LocalPort, 200, 48 << 10, 77);
  EXPECT_TRUE(s.ok()) << s.error().message();
  auto stats = relay_->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_GE(stats->channelsTotal, 200);
}

TEST_F(ForwardTest, RegistryRules) {
  ForwardRule a = Rule("a");
  ASSERT_TRUE(client_->StartForward(a).ok());

  // The same id again, whatever its other fields.
  ForwardRule sameId = Rule("a", "plain", 99);
  EXPECT_EQ(client_->StartForward(sameId).error().message(), "转发规则已在运行");

  // Another rule on a's port; a keeps running.
  ForwardRule samePort = Rule("b");
  samePort.LocalPort = a.LocalPort;
  EXPECT_EQ(client_->StartForward(samePort).error().message(),
            Format("本地端口 %d 已被另一条规则占用，请先停止再试", a.LocalPort));
  auto fd = ConnectLoopback(a.LocalPort);
  ASSERT_TRUE(fd.ok());
  EchoOnce(fd->get(), "still running");

  EXPECT_EQ(client_->StopForward("nope").error().message(), "转发规则未运行");

  // Port 0 would listen on a port the system picks and nobody is told.
  ForwardRule zero = Rule("z");
  zero.LocalPort = 0;
  EXPECT_EQ(client_->StartForward(zero).error().message(), "本地端口无效: 0");
  EXPECT_EQ(client_->GetForwardStatus(), (std::map<std::string, bool>{{"a", true}}));

  // A port that another program holds: the cause names the system's reason
  // and the holder (this very test process).
  UniqueFd other(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(other.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(other.get(), 1), 0);
  socklen_t len = sizeof(sa);
  getsockname(other.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t held = ntohs(sa.sin_port);
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  ForwardRule c = Rule("c");
  c.LocalPort = held;
  Status s = client_->StartForward(c);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            Format("绑定本地端口 %d 失败: listen tcp 127.0.0.1:%d: bind: Address already in use (held by %s (pid %d))",
                   held, held, comm, getpid()));
  EXPECT_EQ(client_->GetForwardStatus().count("c"), 0u);

  // Without a session nothing starts.
  ASSERT_TRUE(client_->Disconnect().ok());
  EXPECT_EQ(client_->StartForward(Rule("d")).error().message(), "未连接到 SSH 服务器");
}

TEST_F(ForwardTest, StopRefusesNewConnectionsAndKeepsAcceptedOnes) {
  ForwardRule r = Rule("s");
  ASSERT_TRUE(client_->StartForward(r).ok());
  auto before = ConnectLoopback(r.LocalPort);
  ASSERT_TRUE(before.ok());
  EchoOnce(before->get(), "before");

  LogCapture log;
  ASSERT_TRUE(client_->StopForward("s").ok());
  EXPECT_TRUE(log.Contains("[转发] 停止转发规则: s"));
  EXPECT_TRUE(client_->GetForwardStatus().empty());
  EXPECT_FALSE(ConnectLoopback(r.LocalPort).ok());  // refused at once
  EchoOnce(before->get(), RandomBytes(1 << 20, 3));  // the accepted one goes on

  // The same id starts again at once, on the same port.
  ASSERT_TRUE(client_->StartForward(r).ok());
  auto after = ConnectLoopback(r.LocalPort);
  ASSERT_TRUE(after.ok());
  EchoOnce(after->get(), "after");
  EchoOnce(before->get(), "before, still");
  EXPECT_EQ(client_->GetForwardStatus(), (std::map<std::string, bool>{{"s", true}}));
  EXPECT_EQ(client_->StopForward("s").ok(), true);
}

TEST_F(ForwardTest, DisconnectClosesEveryForwardedConnection) {
  ForwardRule a = Rule("a"), b = Rule("b");
  ASSERT_TRUE(client_->StartForward(a).ok());
  ASSERT_TRUE(client_->StartForward(b).ok());
  std::vector<UniqueFd> conns;
  for (int i = 0; i < 6; ++i) {
    auto fd = ConnectLoopback(i % 2 ? a.LocalPort : b.LocalPort);
    ASSERT_TRUE(fd.ok());
    EchoOnce(fd->get(), "x");
    conns.push_back(std::move(fd).value());
  }
  LogCapture log;
  ASSERT_TRUE(client_->Disconnect().ok());
  EXPECT_TRUE(log.Contains("[SSH] 停止转发: a"));
  EXPECT_TRUE(log.Contains("[SSH] 停止转发: b"));
  EXPECT_TRUE(log.Contains("[SSH] 已断开连接"));
  EXPECT_TRUE(client_->GetForwardStatus().empty());
  for (auto& fd : conns) EXPECT_TRUE(WaitClosed(fd.get(), 20000).ok());
  EXPECT_FALSE(ConnectLoopback(a.LocalPort).ok());
}

TEST_F(ForwardTest, RefusedChannelClosesTheConnection) {
  ForwardRule r = Rule("refused", "SN-Z@unknown", 80);
  ASSERT_TRUE(client_->StartForward(r).ok());
  LogCapture log;
  auto fd = ConnectLoopback(r.LocalPort);
  ASSERT_TRUE(fd.ok());
  EXPECT_TRUE(WaitClosed(fd->get(), 20000).ok());
  const auto lines = LinesAbout(log, "[转发] 打开远程通道失败: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(log.Contains("[转发] 新连接: " + LocalPeer(fd->get()) + " -> unknown:80"));
  EXPECT_TRUE(LinesAbout(log, "SSH 隧道已建立").empty());
  // The forward itself goes on.
  EXPECT_EQ(client_->GetForwardStatus().count("refused"), 1u);
}

TEST_F(ForwardTest, TargetHostWithColonCannotBeSplit) {
  ForwardRule r = Rule("colon", "SN@a:b", 80);
  ASSERT_TRUE(client_->StartForward(r).ok());
  LogCapture log;
  auto fd = ConnectLoopback(r.LocalPort);
  ASSERT_TRUE(fd.ok());
  EXPECT_TRUE(WaitClosed(fd->get(), 20000).ok());
  ASSERT_TRUE(log.WaitFor("[转发] 打开远程通道失败: address a:b:80: too many colons in address"));
  auto stats = relay_->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->channelsTotal + stats->channelsRefused, 0);  // nothing was asked of the relay
}

TEST(ForwardLoopTest, ConnectionWithoutSessionIsRefused) {
  SessionLoop loop;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd mine(sv[0]);
  LogCapture log;
  loop.AdoptConnection(UniqueFd(sv[1]), "127.0.0.1:5555", "alpha", 22);
  EXPECT_TRUE(log.Contains("[转发] SSH 未连接，拒绝连接"));
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(WaitClosed(mine.get(), 5000).ok());
  EXPECT_EQ(loop.ConnectionCount(), 0u);
}

TEST_F(ForwardTest, ListensOnLoopbackOnly) {
  ForwardRule r = Rule("lo");
  ASSERT_TRUE(client_->StartForward(r).ok());
  std::vector<in_addr> others;
  in_addr lo2{};
  inet_pton(AF_INET, "127.0.0.2", &lo2);
  others.push_back(lo2);
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      const in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
      if (ntohl(a.s_addr) >> 24 != 127) others.push_back(a);
    }
    freeifaddrs(ifs);
  }
  for (const in_addr& a : others) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof(text));
    SCOPED_TRACE(text);
    UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(r.LocalPort);
    sa.sin_addr = a;
    EXPECT_NE(connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
  }
  auto fd = ConnectLoopback(r.LocalPort);
  ASSERT_TRUE(fd.ok());
  EchoOnce(fd->get(), "loopback works");
}

// The relay dies while data flows: every local connection ends, nothing
// hangs, and the next status probe empties the registry.
TEST_F(ForwardTest, RelayKilledMidTransfer) {
  ForwardRule r = Rule("k", "SN@source", 1);
  ForwardRule e = Rule("e");
  ASSERT_TRUE(client_->StartForward(r).ok());
  ASSERT_TRUE(client_->StartForward(e).ok());
  std::vector<UniqueFd> conns;
  for (int i = 0; i < 4; ++i) {
    auto fd = ConnectLoopback(r.LocalPort);
    ASSERT_TRUE(fd.ok());
    char req[9] = {'S', 0, 0, 0, 0x7f, 0, 0, 0, 0};  // a near-endless download
    ASSERT_TRUE(WriteAll(fd->get(), req, sizeof(req)).ok());
    char some[4096];
    ASSERT_TRUE(ReadExactly(fd->get(), some, sizeof(some)).ok());
    conns.push_back(std::move(fd).value());
  }
  auto idle = ConnectLoopback(e.LocalPort);
  ASSERT_TRUE(idle.ok());
  EchoOnce(idle->get(), "idle");
  conns.push_back(std::move(idle).value());

  LogCapture log;
  relay_->Kill();
  for (auto& fd : conns) EXPECT_TRUE(WaitClosed(fd.get(), 30000).ok());
  // The client cleans up by itself, without a caller asking.
  for (int i = 0; i < 300 && !client_->GetForwardStatus().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_TRUE(log.Contains("[SSH] 自动停止转发: k"));
  EXPECT_TRUE(log.Contains("[SSH] 自动停止转发: e"));
  EXPECT_TRUE(client_->GetForwardStatus().empty());
}

// A local reader that stops reading holds back the relay's sending (bounded
// memory), and does not slow the other connections.
TEST_F(ForwardTest, StalledReaderIsBoundedAndDoesNotBlockOthers) {
  ForwardRule r = Rule("dl", "SN@source", 1);
  ForwardRule e = Rule("echo");
  ASSERT_TRUE(client_->StartForward(r).ok());
  ASSERT_TRUE(client_->StartForward(e).ok());
  auto stalled = ConnectLoopback(r.LocalPort);
  ASSERT_TRUE(stalled.ok());
  const int small = 64 << 10;
  setsockopt(stalled->get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  char req[9] = {'S', 0, 0, 0, 0x10, 0, 0, 0, 0};  // 64 GiB
  ASSERT_TRUE(WriteAll(stalled->get(), req, sizeof(req)).ok());

  // Wait until the source stops making progress.
  int64_t last = -1;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(milliseconds(200));
    const int64_t now = source_->bytesSourced();
    if (now == last && now > 0) break;
    last = now;
  }
  const int64_t stuck = source_->bytesSourced();
  EXPECT_GT(stuck, 0);
  // Socket buffers on three hops plus the channel window: far below this.
  EXPECT_LT(stuck, 64 << 20);

  Status s = EchoMany(e.LocalPort, 8, 256 << 10, 5, 60000);
  EXPECT_TRUE(s.ok()) << s.error().message();
  EXPECT_LT(source_->bytesSourced(), 64 << 20);

  // Reading again resumes the stream, byte for byte.
  std::vector<char> buf(1 << 20);
  size_t got = 0;
  while (got < (96u << 20)) {
    ASSERT_TRUE(ReadExactly(stalled->get(), buf.data(), buf.size(), 30000).ok()) << got;
    for (size_t i = 0; i < buf.size(); i += 4093) {
      ASSERT_EQ(static_cast<uint8_t>(buf[i]), testing::SinkSourceServer::SourcePattern(got + i)) << got + i;
    }
    got += buf.size();
  }
}

// A reader that takes the stream in small, irregular bites keeps the local
// socket going full and draining all the time, so channel data reaches it
// both straight from libssh and from what the socket refused earlier; every
// byte must still come in order. A second connection downloads beside it.
TEST_F(ForwardTest, ChoppyReaderGetsEveryByteInOrder) {
  ForwardRule r = Rule("choppy", "SN@source", 1);
  ASSERT_TRUE(client_->StartForward(r).ok());
  constexpr uint64_t kBytes = 24u << 20;
  std::vector<UniqueFd> conns;
  for (int i = 0; i < 2; ++i) {
    auto fd = ConnectLoopback(r.LocalPort);
    ASSERT_TRUE(fd.ok());
    const int small = 16 << 10;
    setsockopt(fd->get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    char req[9] = {'S'};
    for (int b = 0; b < 8; ++b) req[1 + b] = static_cast<char>((kBytes >> (56 - 8 * b)) & 0xff);
    ASSERT_TRUE(WriteAll(fd->get(), req, sizeof(req)).ok());
    conns.push_back(std::move(fd).value());
  }
  std::vector<uint64_t> got(conns.size(), 0);
  std::vector<char> buf(256 << 10);
  uint32_t bite = 1;
  const auto deadline = steady_clock::now() + std::chrono::seconds(120);
  while ((got[0] < kBytes || got[1] < kBytes) && steady_clock::now() < deadline) {
    for (size_t c = 0; c < conns.size(); ++c) {
      if (got[c] >= kBytes) continue;
      // Bites from 1 byte to 256 KiB, now and then a pause that lets the
      // socket fill up.
      bite = bite * 1103515245u + 12345u;
      const size_t want = 1 + (bite >> 8) % buf.size();
      if ((bite >> 4) % 16 == 0) std::this_thread::sleep_for(milliseconds(2));
      pollfd p{conns[c].get(), POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = recv(conns[c].get(), buf.data(), want, 0);
      ASSERT_GT(n, 0) << "connection " << c << " ended after " << got[c] << " bytes";
      for (ssize_t i = 0; i < n; ++i) {
        ASSERT_EQ(static_cast<uint8_t>(buf[i]), testing::SinkSourceServer::SourcePattern(got[c] + i))
            << "connection " << c << ", byte " << got[c] + i;
      }
      got[c] += static_cast<uint64_t>(n);
    }
  }
  EXPECT_EQ(got[0], kBytes);
  EXPECT_EQ(got[1], kBytes);
}

// Start and stop churn on other rules while data flows on one.
TEST_F(ForwardTest, ChurnWhileDataFlows) {
  ForwardRule steady = Rule("steady");
  ASSERT_TRUE(client_->StartForward(steady).ok());
  std::atomic<bool> done{false};
  Status flow = OkStatus();
  std::thread t([&] {
    for (int round = 0; round < 6 && flow.ok(); ++round) flow = EchoMany(steady.LocalPort, 10, 128 << 10, 100 + round);
    done = true;
  });
  int cycles = 0;
  ForwardRule churn = Rule("churn");
  std::vector<UniqueFd> kept;
  while (!done || cycles < 10) {
    ASSERT_TRUE(client_->StartForward(churn).ok());
    auto fd = ConnectLoopback(churn.LocalPort);
    ASSERT_TRUE(fd.ok());
    EchoOnce(fd->get(), "churn " + std::to_string(cycles));
    kept.push_back(std::move(fd).value());
    ASSERT_TRUE(client_->StopForward("churn").ok());
    (void)client_->GetForwardStatus();
    ++cycles;
  }
  t.join();
  EXPECT_TRUE(flow.ok()) << flow.error().message();
  // Connections accepted before each stop still carry data.
  for (auto& fd : kept) EchoOnce(fd.get(), "later");
  EXPECT_EQ(client_->GetForwardStatus(), (std::map<std::string, bool>{{"steady", true}}));
}

// Out of file descriptors: the listener rests instead of spinning, says so in
// the log, and takes the waiting connections once descriptors are back. The
// rule's target is one the relay refuses, so that no service of this process
// has to accept anything while descriptors are short.
TEST_F(ForwardTest, AcceptPausesWhenOutOfDescriptors) {
  ForwardRule r = Rule("fd", "SN@nowhere", 1);
  ASSERT_TRUE(client_->StartForward(r).ok());
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 6; ++i) clients.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int open = 0;
  for (int fd = 0; fd < 65536; ++fd)
    if (fcntl(fd, F_GETFD) != -1) open = fd + 1;
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(open + 2);
  LogCapture log;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Take every free descriptor number, then give two back: room for two
  // accepted sockets at a time.
  std::vector<UniqueFd> filler;
  for (;;) {
    UniqueFd d(dup(0));
    if (!d) break;
    filler.push_back(std::move(d));
  }
  ASSERT_GE(filler.size(), 2u);
  filler.pop_back();
  filler.pop_back();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(r.LocalPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto& c : clients) ASSERT_EQ(connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  const std::string failure =
      Format("[转发] 接受连接失败: accept tcp 127.0.0.1:%d: accept4: Too many open files", r.LocalPort);
  const bool sawFailure = log.WaitFor(failure, milliseconds(10000));
  std::this_thread::sleep_for(milliseconds(1500));
  const int failures = log.Count(failure);
  filler.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(sawFailure);
  EXPECT_GE(failures, 1);
  EXPECT_LE(failures, 12);  // a spinning accept loop logs thousands
  // Every waiting connection is taken in the end (and closed: its channel is
  // refused).
  for (auto& c : clients) EXPECT_TRUE(WaitClosed(c.get(), 20000).ok());
  EXPECT_EQ(LinesAbout(log, "[转发] 新连接: ").size(), clients.size());
}

// An idle agent with a running rule and open idle connections uses no CPU.
TEST_F(ForwardTest, IdleTakesNoCpu) {
  ForwardRule r = Rule("idle");
  ASSERT_TRUE(client_->StartForward(r).ok());
  std::vector<UniqueFd> conns;
  for (int i = 0; i < 20; ++i) {
    auto fd = ConnectLoopback(r.LocalPort);
    ASSERT_TRUE(fd.ok());
    EchoOnce(fd->get(), "hi");
    conns.push_back(std::move(fd).value());
  }
  std::this_thread::sleep_for(milliseconds(200));
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(milliseconds(2000));
  getrusage(RUSAGE_SELF, &after);
  auto us = [](const timeval& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; };
  const int64_t cpu = us(after.ru_utime) - us(before.ru_utime) + us(after.ru_stime) - us(before.ru_stime);
  EXPECT_LT(cpu, 100000) << "CPU microseconds while idle";
  for (auto& fd : conns) EchoOnce(fd.get(), "still there");
}

// ---------------------------------------------------------------------------
// Through OpenSSH's sshd.

class SshdForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echo = testing::EchoServer::Start();
    ASSERT_TRUE(echo.ok());
    echo_ = std::move(echo).value();
    seed_ = testing::RandomSeed();
    testing::SshdOptions o;
    o.authorizedKeys.push_back(*testing::PublicKeyLineFromSeed(seed_));
    auto sshd = testing::Sshd::Start(o);
    ASSERT_TRUE(sshd.ok()) << sshd.error().message();
    sshd_ = std::move(sshd).value();
    SSHClientOptions opts;
    opts.hostKey = sshd_->hostKeyLine();
    client_ = std::make_unique<SSHClient>(opts);
    ASSERT_TRUE(client_->Connect(seed_, sshd_->addr(), sshd_->user()).ok());
  }
  std::unique_ptr<testing::EchoServer> echo_;
  std::string seed_;
  std::unique_ptr<testing::Sshd> sshd_;
  std::unique_ptr<SSHClient> client_;
};

TEST_F(SshdForwardTest, EchoThroughSshd) {
  ForwardRule r{"s", FreePort(), "SN@127.0.0.1", echo_->port(), false};
  ASSERT_TRUE(client_->StartForward(r).ok());
  Status s = EchoMany(r.LocalPort, 20, 512 << 10, 9);
  EXPECT_TRUE(s.ok()) << s.error().message();
}

// A peer that sends but never reads: the forward stops taking its bytes once
// the path is full instead of buffering without end.
TEST_F(SshdForwardTest, UploadIsFlowControlled) {
  ForwardRule r{"u", FreePort(), "SN@127.0.0.1", echo_->port(), false};
  ASSERT_TRUE(client_->StartForward(r).ok());
  auto fd = ConnectLoopback(r.LocalPort);
  ASSERT_TRUE(fd.ok());
  SetNonBlocking(fd->get());
  const std::string chunk = RandomBytes(64 << 10, 4);
  int64_t sent = 0;
  auto quietSince = steady_clock::now();
  while (steady_clock::now() - quietSince < milliseconds(2000) && sent < (1ll << 30)) {
    const size_t at = static_cast<size_t>(sent) % chunk.size();
    const ssize_t n = send(fd->get(), chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
      quietSince = steady_clock::now();
    } else {
      pollfd p{fd->get(), POLLOUT, 0};
      poll(&p, 1, 100);
    }
  }
  EXPECT_LT(sent, 128ll << 20) << "bytes taken from a peer that never reads";
  // Everything taken is echoed back once the peer reads.
  std::string back;
  std::vector<char> buf(1 << 20);
  const auto deadline = steady_clock::now() + std::chrono::seconds(60);
  while (int64_t(back.size()) < sent && steady_clock::now() < deadline) {
    pollfd p{fd->get(), POLLIN, 0};
    poll(&p, 1, 1000);
    const ssize_t n = recv(fd->get(), buf.data(), buf.size(), 0);
    if (n > 0) back.append(buf.data(), static_cast<size_t>(n));
  }
  ASSERT_EQ(int64_t(back.size()), sent);
  for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], chunk[i % chunk.size()]) << i;
}

}  // namespace
}  // namespace qelto

namespace qelto {
namespace {

// Counters read from another thread while many connections move data: every
// byte each way is counted once, every connection opens and closes once, and
// a connection that outlives its stopped listener goes on counting into
// counters nobody reads any more.
TEST_F(ForwardTest, CountersFollowManyConnectionsWhileRead) {
  ForwardRule r = Rule("r1");
  ASSERT_TRUE(client_->StartForward(r).ok());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      auto stats = client_->GetForwardStats();
      if (!stats.empty()) {
        EXPECT_LE(stats["r1"].openConnections, 20u);
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  Status s = EchoMany(r.LocalPort, 20, 16 << 10, 5);
  done.store(true);
  reader.join();
  ASSERT_TRUE(s.ok()) << s.error().message();
  ForwardStats st;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    st = client_->GetForwardStats()["r1"];
    if (st.openConnections == 0) break;
    std::this_thread::sleep_for(milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(st.totalConnections, 20u);
  EXPECT_EQ(st.openConnections, 0u);
  EXPECT_EQ(st.bytesSent, 20u * (16u << 10));
  EXPECT_EQ(st.bytesReceived, 20u * (16u << 10));
  EXPECT_EQ(st.lastFailure, "");

  // A refused channel is the last failure, with its time.
  ForwardRule nowhere = Rule("r2", "SN-X@nowhere");
  ASSERT_TRUE(client_->StartForward(nowhere).ok());
  auto fd = ConnectLoopback(nowhere.LocalPort);
  ASSERT_TRUE(fd.ok());
  EXPECT_TRUE(testing::WaitClosed(fd->get()).ok());
  do {
    st = client_->GetForwardStats()["r2"];
    if (!st.lastFailure.empty()) break;
    std::this_thread::sleep_for(milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(st.lastFailure.rfind("打开远程通道失败: ", 0), 0u) << st.lastFailure;
  EXPECT_GT(st.lastFailureAtMs, 0);

  // A stopped forward has no counters; the end of the session drops them all.
  auto held = ConnectLoopback(r.LocalPort);
  ASSERT_TRUE(held.ok());
  EchoOnce(held->get(), "before the stop");
  ASSERT_TRUE(client_->StopForward("r1").ok());
  EchoOnce(held->get(), "after the stop");
  EXPECT_EQ(client_->GetForwardStats().count("r1"), 0u);
  ASSERT_TRUE(client_->Disconnect().ok());
  EXPECT_TRUE(client_->GetForwardStats().empty());
}

}  // namespace
}  // namespace qelto
