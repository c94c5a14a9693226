// Dialling a relay name with several addresses: families alternate, a later
// address starts after a short stagger while the earlier one still waits, and
// all attempts share the one time limit.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "relay/net_util.h"
#include "util/unique_fd.h"

namespace qelto {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

DialTarget V4(uint16_t port) {
  DialTarget t{};
  auto* in = reinterpret_cast<sockaddr_in*>(&t.addr);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  t.len = sizeof(sockaddr_in);
  return t;
}

DialTarget V6(uint16_t port) {
  DialTarget t{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&t.addr);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  in6->sin6_addr = in6addr_loopback;
  t.len = sizeof(sockaddr_in6);
  return t;
}

uint16_t PortOf(const DialTarget& t) {
  return ntohs(t.addr.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&t.addr)->sin_port
                                           : reinterpret_cast<const sockaddr_in6*>(&t.addr)->sin6_port);
}

// A listener on 127.0.0.1 that takes connections (backlog `backlog`).
UniqueFd Listen(int backlog, uint16_t* port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  EXPECT_EQ(listen(fd.get(), backlog), 0);
  socklen_t len = sizeof(sa);
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// A port of 127.0.0.1 that black-holes new connections: a listener that
// never accepts, its queue filled, so that further SYNs are dropped.
struct BlackHole {
  UniqueFd listener;
  std::vector<UniqueFd> fillers;
  uint16_t port = 0;
};

BlackHole MakeBlackHole() {
  BlackHole b;
  b.listener = Listen(0, &b.port);
  for (int i = 0; i < 16; ++i) {
    UniqueFd c(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    DialTarget t = V4(b.port);
    connect(c.get(), reinterpret_cast<sockaddr*>(&t.addr), t.len);
    pollfd p{c.get(), POLLOUT, 0};
    const bool done = poll(&p, 1, 300) == 1;
    b.fillers.push_back(std::move(c));
    if (!done) return b;  // this one hangs: the queue is full
  }
  ADD_FAILURE() << "could not fill the listen queue";
  return b;
}

TEST(DialTest, FamiliesAlternateFromTheFirstOnesFamily) {
  const std::vector<DialTarget> in = {V6(1), V6(2), V6(3), V4(4), V4(5)};
  std::vector<uint16_t> ports;
  for (const DialTarget& t : InterleaveFamilies(in)) ports.push_back(PortOf(t));
  EXPECT_EQ(ports, (std::vector<uint16_t>{1, 4, 2, 5, 3}));
  const std::vector<DialTarget> v4first = {V4(1), V6(2), V6(3)};
  ports.clear();
  for (const DialTarget& t : InterleaveFamilies(v4first)) ports.push_back(PortOf(t));
  EXPECT_EQ(ports, (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_TRUE(InterleaveFamilies({}).empty());
}

// The first address black-holes: the second starts after the stagger and
// wins, long before the limit that the first alone would have used up.
TEST(DialTest, AnAddressThatHangsDoesNotTakeTheWholeLimit) {
  BlackHole hole = MakeBlackHole();
  uint16_t goodPort = 0;
  UniqueFd good = Listen(16, &goodPort);
  const auto t0 = steady_clock::now();
  auto fd = DialAny({V4(hole.port), V4(goodPort)}, t0 + seconds(10), kDialStagger, "relay.test:1");
  const auto took = steady_clock::now() - t0;
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  EXPECT_LT(took, seconds(8));
  EXPECT_GE(took, milliseconds(200));  // the second waited for its turn
  // The connection is the good listener's.
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  ASSERT_EQ(getpeername(fd->get(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(ntohs(peer.sin_port), goodPort);
}

TEST(DialTest, FailuresAndTheSharedLimit) {
  // Refused addresses fail fast, one after the other, naming the last.
  uint16_t closedA = 0, closedB = 0;
  { UniqueFd a = Listen(1, &closedA); UniqueFd b = Listen(1, &closedB); }
  auto t0 = steady_clock::now();
  auto refused = DialAny({V4(closedA), V4(closedB)}, t0 + seconds(10), kDialStagger, "relay.test:1");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("refused"), std::string::npos) << refused.error().message();
  EXPECT_LT(steady_clock::now() - t0, seconds(5));

  // Two black holes: one time limit for both.
  BlackHole h1 = MakeBlackHole(), h2 = MakeBlackHole();
  t0 = steady_clock::now();
  auto timedOut = DialAny({V4(h1.port), V4(h2.port)}, t0 + milliseconds(1500), kDialStagger, "relay.test:1");
  const auto took = steady_clock::now() - t0;
  ASSERT_FALSE(timedOut.ok());
  EXPECT_NE(timedOut.error().message().find("i/o timeout"), std::string::npos) << timedOut.error().message();
  EXPECT_GE(took, milliseconds(1400));
  EXPECT_LT(took, seconds(6));

  // A name dialled through DialTcp still works (numeric, one address).
  uint16_t port = 0;
  UniqueFd l = Listen(4, &port);
  EXPECT_TRUE(DialTcp("127.0.0.1:" + std::to_string(port), seconds(5)).ok());
}

}  // namespace
}  // namespace qelto
