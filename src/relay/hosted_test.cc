// The relay client against real servers that another process started
// (qelto-test-services): the development relay and OpenSSH's sshd on the
// native side, reached over 127.0.0.1. Under wine this is the Windows client
// (Winsock, WSAPoll, libssh on libgcrypt) talking to Linux servers; natively
// the same tests run against the same services.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "relay/net_util.h"
#include "relay/socket_io.h"
#include "relay/ssh_client.h"
#include "testing/hosted_services.h"

namespace qelto {
namespace {

using testing::HostedServices;

HostedServices Services() {
  auto h = testing::HostedServicesFromEnv();
  if (!h.ok()) {
    ADD_FAILURE() << h.error().message();
    return {};
  }
  return h.value();
}

uint16_t FreeLoopbackPort() {
  auto l = ListenLoopback(0);
  if (!l.ok()) return 0;
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  getsockname(l->get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

uint16_t PortOf(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  return static_cast<uint16_t>(std::stoi(addr.substr(colon + 1)));
}

SSHClientOptions Pinned(const std::string& hostKey) {
  SSHClientOptions o;
  o.hostKey = hostKey;
  return o;
}

// Bytes of connection `conn`, different for every connection and offset.
std::string Payload(uint32_t conn, size_t len) {
  std::string out(len, '\0');
  uint32_t x = conn * 2654435761u + 1;
  for (size_t i = 0; i < len; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// One connection through the forward: sends the payload, reads it back
// whole, compares. Empty when all went well, else what went wrong.
std::string EchoThrough(uint16_t port, uint32_t conn, size_t len) {
  auto s = testing::Connect("127.0.0.1:" + std::to_string(port));
  if (!s.ok()) return s.error().message();
  const std::string sent = Payload(conn, len);
  std::string got(len, '\0');
  if (auto st = testing::SendAll(s->get(), sent.data(), len); !st.ok()) return st.error().message();
  if (auto st = testing::ReceiveExactly(s->get(), got.data(), len); !st.ok()) return st.error().message();
  if (got != sent) return "bytes differ";
  return "";
}

// `total` connections, `parallel` at a time, payloads of 1 byte to 32 KiB.
void ForwardMany(uint16_t port, int total, int parallel) {
  std::atomic<int> next{0}, failures{0};
  std::vector<std::string> firstErrors(static_cast<size_t>(parallel));
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&, w] {
      for (int i; (i = next.fetch_add(1)) < total;) {
        const size_t len = 1 + (static_cast<size_t>(i) * 7919) % (32 << 10);
        const std::string e = EchoThrough(port, static_cast<uint32_t>(i), len);
        if (!e.empty()) {
          failures.fetch_add(1);
          if (firstErrors[static_cast<size_t>(w)].empty()) firstErrors[static_cast<size_t>(w)] = e;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  std::string errors;
  for (auto& e : firstErrors)
    if (!e.empty()) errors += e + "; ";
  EXPECT_EQ(failures.load(), 0) << errors;
}

TEST(HostedRelayTest, LogsInAndAnswersTheQueries) {
  const HostedServices h = Services();
  SSHClient client(Pinned(h.relayHostKey));
  ASSERT_TRUE(client.Connect(h.keySeed, h.relayAddr, "qelto").ok());
  EXPECT_TRUE(client.IsConnected());
  auto info = client.GetUserInfo();
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info.value(), testing::HostedUser());
  auto devices = client.GetDeviceList();
  ASSERT_TRUE(devices.ok()) << devices.error().message();
  EXPECT_EQ(devices.value(), testing::HostedDevices());
  EXPECT_EQ(client.GetConnectionInfo().serverAddr, h.relayAddr);
  EXPECT_TRUE(client.Connect(h.keySeed, h.relayAddr, "qelto").error().message() == "已连接，请先断开");
  EXPECT_TRUE(client.IsConnected());
  EXPECT_TRUE(client.Disconnect().ok());
  EXPECT_FALSE(client.IsConnected());
}

// The host key is checked before the key goes out: the relay presented with
// sshd's key as the pin is refused, and so is a seed the relay does not know.
TEST(HostedRelayTest, RefusesTheWrongHostKeyAndAnUnknownKey) {
  const HostedServices h = Services();
  SSHClient wrongPin(Pinned(h.sshdHostKey));
  Status s = wrongPin.Connect(h.keySeed, h.relayAddr, "qelto");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("SSH 连接失败: relay host key mismatch"), std::string::npos)
      << s.error().message();
  EXPECT_TRUE(wrongPin.LastConnectRefused());

  SSHClient stranger(Pinned(h.relayHostKey));
  s = stranger.Connect("nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=", h.relayAddr, "qelto");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("refused the key"), std::string::npos) << s.error().message();
  EXPECT_TRUE(stranger.LastConnectRefused());
}

TEST(HostedRelayTest, ForwardsAThousandConnectionsByteExact) {
  const HostedServices h = Services();
  SSHClient client(Pinned(h.relayHostKey));
  ASSERT_TRUE(client.Connect(h.keySeed, h.relayAddr, "qelto").ok());
  const uint16_t port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  ForwardRule rule{"r1", port, std::string("SN-ECHO-1@") + testing::kEchoAlias, 7, false};
  ASSERT_TRUE(client.StartForward(rule).ok());
  ForwardMany(port, 1000, 8);

  // One long stream with reader and writer at once: flow control both ways.
  {
    auto s = testing::Connect("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(s.ok()) << s.error().message();
    const size_t len = 8u << 20;
    const std::string sent = Payload(99999, len);
    std::string got(len, '\0');
    Status readStatus = OkStatus();
    std::thread reader([&] { readStatus = testing::ReceiveExactly(s->get(), got.data(), len); });
    Status writeStatus = testing::SendAll(s->get(), sent.data(), len);
    reader.join();
    ASSERT_TRUE(writeStatus.ok()) << writeStatus.error().message();
    ASSERT_TRUE(readStatus.ok()) << readStatus.error().message();
    EXPECT_TRUE(got == sent);
  }

  const ForwardStats stats = client.GetForwardStats()["r1"];
  EXPECT_EQ(stats.totalConnections, 1001u);
  EXPECT_EQ(stats.lastFailure, "");
  ASSERT_TRUE(client.StopForward("r1").ok());
  EXPECT_FALSE(testing::Connect("127.0.0.1:" + std::to_string(port)).ok());
  EXPECT_TRUE(client.Disconnect().ok());
}

// A channel the relay refuses closes the local connection at once; the
// forward goes on.
TEST(HostedRelayTest, RefusedChannelClosesTheLocalConnection) {
  const HostedServices h = Services();
  SSHClient client(Pinned(h.relayHostKey));
  ASSERT_TRUE(client.Connect(h.keySeed, h.relayAddr, "qelto").ok());
  const uint16_t port = FreeLoopbackPort();
  ASSERT_TRUE(client.StartForward({"bad", port, "SN-OFF-2@nowhere", 7, false}).ok());
  auto s = testing::Connect("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(testing::WaitEnded(s->get()).ok());
  EXPECT_NE(client.GetForwardStats()["bad"].lastFailure, "");
  EXPECT_TRUE(client.GetForwardStatus().count("bad"));
}

TEST(HostedSshdTest, LogsInQueriesAndForwards) {
  const HostedServices h = Services();
  SSHClient client(Pinned(h.sshdHostKey));
  Status s = client.Connect(h.keySeed, h.sshdAddr, h.sshdUser);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(client.IsConnected());  // OpenSSH answers the keep-alive with a failure: alive
  auto info = client.GetUserInfo();
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info.value(), testing::HostedUser());
  auto devices = client.GetDeviceList();
  ASSERT_TRUE(devices.ok()) << devices.error().message();
  EXPECT_EQ(devices.value(), testing::HostedDevices());

  const uint16_t port = FreeLoopbackPort();
  ASSERT_TRUE(client.StartForward({"s1", port, "SN-ECHO-1@127.0.0.1", PortOf(h.echoAddr), false}).ok());
  ForwardMany(port, 200, 4);
  EXPECT_EQ(client.GetForwardStats()["s1"].lastFailure, "");
  EXPECT_TRUE(client.Disconnect().ok());
}

}  // namespace
}  // namespace qelto
