// The socket seam on the real system's sockets (POSIX or Winsock): the wake-up,
// polling, accepting, reads and writes with their outcomes, and the dial and
// listen errors with the system's own reasons.

#include "relay/socket_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "relay/net_util.h"
#include "relay/wakeup.h"

namespace qelto {
namespace {

using std::chrono::milliseconds;

uint16_t LocalPort(SocketHandle s) {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

// Waits without a limit for `events` on `s`; a seam that never reports them
// hangs the test until its time limit fails it.
short WaitFor(SocketHandle s, short events) {
  std::vector<PollFd> fds{{s, events, 0}};
  for (;;) {
    std::string error;
    EXPECT_TRUE(PollSockets(fds, -1, &error)) << error;
    if (fds[0].revents) return fds[0].revents;
  }
}

// A listener, a dialled client and the accepted server end.
struct Pair {
  UniqueSocket listener, client, server;
  std::string peer;
};

Pair Connected() {
  Pair p;
  auto l = ListenLoopback(0);
  EXPECT_TRUE(l.ok()) << l.error().message();
  p.listener = std::move(l).value();
  const uint16_t port = LocalPort(p.listener.get());
  auto c = DialTcp("127.0.0.1:" + std::to_string(port), milliseconds(30000));
  EXPECT_TRUE(c.ok()) << c.error().message();
  p.client = std::move(c).value();
  for (;;) {
    WaitFor(p.listener.get(), kPollIn);
    std::string error;
    const SocketAccept r = AcceptSocket(p.listener.get(), &p.server, &p.peer, &error);
    if (r == SocketAccept::kAccepted) break;
    EXPECT_TRUE(r == SocketAccept::kNone || r == SocketAccept::kRetry) << error;
  }
  return p;
}

TEST(SocketSeamTest, WakeupWakesAPollFromAnotherThreadAndDrains) {
  Wakeup wake;
  ASSERT_NE(wake.fd(), kInvalidSocket);
  std::vector<PollFd> fds{{wake.fd(), kPollIn, 0}};
  std::string error;
  ASSERT_TRUE(PollSockets(fds, 0, &error)) << error;
  EXPECT_EQ(fds[0].revents, 0);

  std::thread signaller([&] { wake.Signal(); });
  EXPECT_TRUE(WaitFor(wake.fd(), kPollIn) & kPollIn);
  signaller.join();
  // Many signals merge; one drain clears them all.
  for (int i = 0; i < 1000; ++i) wake.Signal();
  EXPECT_TRUE(WaitFor(wake.fd(), kPollIn) & kPollIn);
  wake.Drain();
  fds = {{wake.fd(), kPollIn, 0}};
  ASSERT_TRUE(PollSockets(fds, 0, &error)) << error;
  EXPECT_EQ(fds[0].revents, 0);
  // Still works after the drain.
  wake.Signal();
  EXPECT_TRUE(WaitFor(wake.fd(), kPollIn) & kPollIn);
}

TEST(SocketSeamTest, PollSkipsAnInvalidHandleAndReportsTheReadyOne) {
  Wakeup wake;
  wake.Signal();
  std::vector<PollFd> fds{{kInvalidSocket, kPollIn, 0}, {wake.fd(), kPollIn, 0}};
  std::string error;
  for (;;) {
    ASSERT_TRUE(PollSockets(fds, -1, &error)) << error;
    if (fds[1].revents) break;
  }
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_EQ(fds[0].events, kPollIn);  // the caller's bits are left as they were
  EXPECT_TRUE(fds[1].revents & kPollIn);
}

TEST(SocketSeamTest, AcceptReadWriteAndAnOrderlyEnd) {
  auto l = ListenLoopback(0);
  ASSERT_TRUE(l.ok()) << l.error().message();
  UniqueSocket none;
  std::string peer, error;
  EXPECT_EQ(AcceptSocket(l->get(), &none, &peer, &error), SocketAccept::kNone);
  l->Reset();

  Pair p = Connected();
  ASSERT_TRUE(p.server.valid());
  EXPECT_EQ(p.peer, "127.0.0.1:" + std::to_string(LocalPort(p.client.get())));

  char buf[64];
  size_t n = 0;
  EXPECT_EQ(SocketRead(p.server.get(), buf, sizeof(buf), &n), SocketIo::kWouldBlock);
  ASSERT_EQ(SocketWrite(p.client.get(), "hello", 5, &n), SocketIo::kDone);
  EXPECT_EQ(n, 5u);
  WaitFor(p.server.get(), kPollIn);
  ASSERT_EQ(SocketRead(p.server.get(), buf, sizeof(buf), &n), SocketIo::kDone);
  EXPECT_EQ(std::string(buf, n), "hello");

  p.client.Reset();
  WaitFor(p.server.get(), kPollIn);
  EXPECT_EQ(SocketRead(p.server.get(), buf, sizeof(buf), &n), SocketIo::kEnded);
}

// A peer that reads nothing fills the buffers: the write says "would block",
// then the peer's abortive close makes the next read or write fail.
TEST(SocketSeamTest, FullBuffersWouldBlockAndAResetFails) {
  Pair p = Connected();
  const std::vector<char> chunk(64 << 10, 'x');
  SocketIo r = SocketIo::kDone;
  size_t total = 0;
  for (int i = 0; i < 4096 && r == SocketIo::kDone; ++i) {
    size_t n = 0;
    r = SocketWrite(p.client.get(), chunk.data(), chunk.size(), &n);
    if (r == SocketIo::kDone) total += n;
  }
  EXPECT_EQ(r, SocketIo::kWouldBlock) << "wrote " << total << " bytes without blocking";
  EXPECT_GT(total, 0u);

  linger abort{};
  abort.l_onoff = 1;
  abort.l_linger = 0;
  ASSERT_EQ(setsockopt(p.server.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof(abort)), 0);
  p.server.Reset();  // unread data and no linger: a reset
  // The read may first see the end of the stream (wine shows the close that
  // way); writing on must then fail, never raise a signal or pretend.
  char buf[4096];
  bool ended = false;
  for (int i = 0; i < 100000; ++i) {
    WaitFor(p.client.get(), ended ? kPollOut : kPollIn | kPollOut);
    size_t n = 0;
    r = ended ? SocketIo::kWouldBlock : SocketRead(p.client.get(), buf, sizeof(buf), &n);
    if (r == SocketIo::kEnded) {
      ended = true;
      continue;
    }
    if (r == SocketIo::kWouldBlock) r = SocketWrite(p.client.get(), chunk.data(), chunk.size(), &n);
    if (r != SocketIo::kDone && r != SocketIo::kWouldBlock) break;
  }
  EXPECT_EQ(r, SocketIo::kFailed);
}

TEST(SocketSeamTest, RelayKeepAliveIsOn) {
  Pair p = Connected();
  SetRelayKeepAlive(p.client.get());
  int on = 0;
  socklen_t len = sizeof(on);
  ASSERT_EQ(getsockopt(p.client.get(), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&on), &len), 0);
  EXPECT_NE(on, 0);
}

TEST(SocketSeamTest, DialAndListenErrorsCarryTheSystemsReason) {
  auto held = ListenLoopback(0);
  ASSERT_TRUE(held.ok()) << held.error().message();
  const uint16_t port = LocalPort(held->get());

  auto again = ListenLoopback(port);
  ASSERT_FALSE(again.ok());
  const std::string listenPrefix = "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: ";
  EXPECT_EQ(again.error().message().substr(0, listenPrefix.size()), listenPrefix);
  EXPECT_GT(again.error().message().size(), listenPrefix.size() + 3);

  held->Reset();  // nobody listens there now
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto refused = DialTcp(addr, milliseconds(30000));
  ASSERT_FALSE(refused.ok());
  const std::string dialPrefix = "dial tcp " + addr + ": connect: ";
  EXPECT_EQ(refused.error().message().substr(0, dialPrefix.size()), dialPrefix) << refused.error().message();
  EXPECT_GT(refused.error().message().size(), dialPrefix.size() + 3);

  auto bad = DialTcp("127.0.0.1:http", milliseconds(1000));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "dial tcp 127.0.0.1:http: invalid port \"http\"");
}

// Several addresses share one limit: a refused one hands over to the next at
// once, and the error of the last one tells why none connected.
TEST(SocketSeamTest, DialTriesTheAddressesInTurn) {
  auto live = ListenLoopback(0);
  ASSERT_TRUE(live.ok());
  auto gone = ListenLoopback(0);
  ASSERT_TRUE(gone.ok());
  const uint16_t livePort = LocalPort(live->get()), gonePort = LocalPort(gone->get());
  gone->Reset();
  auto target = [](uint16_t port) {
    DialTarget t{};
    auto* in = reinterpret_cast<sockaddr_in*>(&t.addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    t.len = sizeof(sockaddr_in);
    return t;
  };
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(30000);
  // A long stagger: only a failure can start the second address early.
  auto ok = DialAny({target(gonePort), target(livePort)}, deadline, milliseconds(600000), "both");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  auto none = DialAny({target(gonePort), target(gonePort)}, deadline, milliseconds(600000), "both");
  ASSERT_FALSE(none.ok());
  const std::string prefix = "dial tcp 127.0.0.1:" + std::to_string(gonePort) + ": connect: ";
  EXPECT_EQ(none.error().message().substr(0, prefix.size()), prefix);
}

}  // namespace
}  // namespace qelto
