#ifndef QELTO_RELAY_NET_UTIL_H_
#define QELTO_RELAY_NET_UTIL_H_

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/unique_fd.h"

namespace qelto {

// Host and port of a "host:port" text. A host holding a colon must be written
// in brackets ("[::1]:22"); anything else with more than one colon is an error.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view addr);

// Parses a decimal TCP port (0..65535).
Result<uint16_t> ParsePort(std::string_view text);

// "addr:port" of a socket address ("[addr]:port" for IPv6).
std::string SockaddrText(const sockaddr* sa, socklen_t len);

// Resolves "host:port" and connects a TCP socket to it within `timeout` (name
// lookup included). A name with several addresses is dialled the way RFC 8305
// describes: the families alternate, each address starts kDialStagger after
// the one before (at once when the earlier ones failed), attempts overlap and
// the first to connect wins; all of them share the one time limit. Returns a
// connected, non-blocking, close-on-exec socket with TCP_NODELAY set.
Result<UniqueFd> DialTcp(const std::string& addr, std::chrono::milliseconds timeout);

inline constexpr std::chrono::milliseconds kDialStagger{250};

// One address to dial.
struct DialTarget {
  sockaddr_storage addr;
  socklen_t len;
};
// Reorders addresses so that the families alternate, starting with the
// family of the first.
std::vector<DialTarget> InterleaveFamilies(std::vector<DialTarget> addrs);
// The dialling part of DialTcp, over given addresses; `what` names the
// destination in errors.
Result<UniqueFd> DialAny(const std::vector<DialTarget>& addrs,
                         std::chrono::steady_clock::time_point deadline,
                         std::chrono::milliseconds stagger, const std::string& what);

// TCP keep-alive on the relay's socket (first probe after 30 s of silence,
// then every 10 s, 3 misses end it) and a 45 s bound on data left
// unacknowledged, so that a path that goes dark fails the socket.
void SetRelayKeepAlive(int fd);

// Listens on 127.0.0.1:port (non-blocking, close-on-exec). The error names the
// system's reason and, where it can be seen, the process holding the port.
Result<UniqueFd> ListenLoopback(uint16_t port);

// Names the process that listens on TCP `port` of this machine, as
// "name (pid N)", or "" when no such process is visible to this user.
std::string DescribePortHolder(uint16_t port);

}  // namespace qelto

#endif  // QELTO_RELAY_NET_UTIL_H_
