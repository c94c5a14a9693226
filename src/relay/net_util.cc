#include "relay/net_util.h"

#include <algorithm>
#include <cstddef>

#include "relay/socket_io.h"
#include "util/format.h"

namespace qelto {

Result<HostPort> SplitHostPort(std::string_view addr) {
  const std::string text(addr);
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error("address " + text + ": missing port in address");
  HostPort hp;
  if (!addr.empty() && addr[0] == '[') {
    const size_t end = addr.find(']');
    if (end == std::string_view::npos) return Error("address " + text + ": missing ']' in address");
    if (end + 1 == addr.size()) return Error("address " + text + ": missing port in address");
    if (end + 1 != colon) {
      if (addr[end + 1] == ':') return Error("address " + text + ": too many colons in address");
      return Error("address " + text + ": missing port in address");
    }
    hp.host = std::string(addr.substr(1, end - 1));
    if (hp.host.find('[') != std::string::npos || hp.host.find(']') != std::string::npos)
      return Error("address " + text + ": unexpected '[' or ']' in address");
  } else {
    hp.host = std::string(addr.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return Error("address " + text + ": too many colons in address");
    if (hp.host.find('[') != std::string::npos || hp.host.find(']') != std::string::npos)
      return Error("address " + text + ": unexpected '[' or ']' in address");
  }
  hp.port = std::string(addr.substr(colon + 1));
  return hp;
}

Result<uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return Error("invalid port \"" + std::string(text) + "\"");
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error("invalid port \"" + std::string(text) + "\"");
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return Error("invalid port \"" + std::string(text) + "\"");
  return static_cast<uint16_t>(v);
}

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::vector<DialTarget> InterleaveFamilies(std::vector<DialTarget> addrs) {
  if (addrs.empty()) return addrs;
  const int first = addrs[0].addr.ss_family;
  std::vector<DialTarget> same, other, out;
  for (auto& a : addrs) (a.addr.ss_family == first ? same : other).push_back(a);
  for (size_t i = 0; i < same.size() || i < other.size(); ++i) {
    if (i < same.size()) out.push_back(same[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

Result<UniqueSocket> DialAny(const std::vector<DialTarget>& addrs, Clock::time_point deadline,
                             std::chrono::milliseconds stagger, const std::string& what) {
  InitSockets();
  if (addrs.empty()) return Error("dial tcp " + what + ": no address");
  struct Attempt {
    UniqueSocket fd;
    std::string target;
  };
  std::vector<Attempt> live;
  Error last("dial tcp " + what + ": no address");
  size_t next = 0;
  auto nextStart = Clock::now();
  for (;;) {
    // Start the next address when its turn has come, or at once when nothing
    // is in flight (the previous ones failed).
    while (next < addrs.size() && (live.empty() || Clock::now() >= nextStart)) {
      const DialTarget& t = addrs[next++];
      const std::string target = SockaddrText(reinterpret_cast<const sockaddr*>(&t.addr), t.len);
      UniqueSocket fd;
      std::string error;
      switch (StartConnect(t, &fd, &error)) {
        case ConnectStart::kConnected:
          return fd;
        case ConnectStart::kFailed:
          last = Error(Format("dial tcp %s: %s", target, error));
          continue;
        case ConnectStart::kPending:
          break;
      }
      live.push_back({std::move(fd), target});
      nextStart = Clock::now() + stagger;
    }
    if (live.empty()) return last;
    if (Clock::now() >= deadline) return Error(Format("dial tcp %s: i/o timeout", live.front().target));
    std::vector<PollFd> fds;
    for (auto& a : live) fds.push_back(PollFd{a.fd.get(), kPollOut, 0});
    int wait = RemainingMs(deadline);
    if (next < addrs.size()) {
      const auto untilNext = std::chrono::duration_cast<std::chrono::milliseconds>(nextStart - Clock::now());
      wait = std::min<int>(wait, std::max<int>(0, static_cast<int>(untilNext.count())));
    }
    if (std::string error; !PollSockets(fds, wait, &error)) return Error(Format("dial tcp %s: %s", what, error));
    for (size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      const std::string failure = ConnectOutcome(live[i].fd.get());
      if (failure.empty()) return std::move(live[i].fd);
      last = Error(Format("dial tcp %s: connect: %s", live[i].target, failure));
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

Result<UniqueSocket> DialTcp(const std::string& addr, std::chrono::milliseconds timeout) {
  InitSockets();
  const auto deadline = Clock::now() + timeout;
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return Error::Wrap(hp.error(), "dial tcp: %w");
  auto port = ParsePort(hp->port);
  if (!port.ok()) return Error::Wrap(port.error(), "dial tcp " + addr + ": %w");
  auto addrs = ResolveTcp(hp->host, hp->port, deadline);
  if (!addrs.ok()) return Error::Wrap(addrs.error(), "dial tcp: %w");
  return DialAny(InterleaveFamilies(std::move(addrs).value()), deadline, kDialStagger, addr);
}

}  // namespace qelto
