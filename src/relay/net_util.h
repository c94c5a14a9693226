#ifndef QELTO_RELAY_NET_UTIL_H_
#define QELTO_RELAY_NET_UTIL_H_

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/unique_socket.h"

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

// net_util.cc holds what is the same everywhere; net_util_posix.cc and
// net_util_win.cc the system calls. Thread-safe (no shared state).

// Resolves "host:port" and connects a TCP socket to it within `timeout` (name
// lookup included). A name with several addresses is dialled the way RFC 8305
// describes: the families alternate, each address starts kDialStagger after
// the one before (at once when the earlier ones failed), attempts overlap and
// the first to connect wins; all of them share the one time limit. Returns a
// connected, non-blocking socket with TCP_NODELAY set that child processes do
// not inherit.
Result<UniqueSocket> DialTcp(const std::string& addr, std::chrono::milliseconds timeout);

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
Result<UniqueSocket> DialAny(const std::vector<DialTarget>& addrs,
                             std::chrono::steady_clock::time_point deadline,
                             std::chrono::milliseconds stagger, const std::string& what);

// The platform's parts of DialTcp and DialAny.
// Looks `host` up within the deadline (numeric addresses at once); the
// error reads "lookup <host>: <reason>".
Result<std::vector<DialTarget>> ResolveTcp(const std::string& host, const std::string& port,
                                           std::chrono::steady_clock::time_point deadline);
// Makes a non-blocking socket for `t` and starts connecting it.
enum class ConnectStart { kConnected, kPending, kFailed };
ConnectStart StartConnect(const DialTarget& t, UniqueSocket* out, std::string* error);
// The outcome of a connect that poll reported done: "" when it connected,
// else the system's reason.
std::string ConnectOutcome(SocketHandle fd);

// TCP keep-alive on the relay's socket (first probe after 30 s of silence,
// then every 10 s, 3 misses end it) and a 45 s bound on data left
// unacknowledged, so that a path that goes dark fails the socket. Windows
// takes the first two through SIO_KEEPALIVE_VALS, and the miss count and the
// bound (TCP_MAXRT, whole seconds) where its version has them.
void SetRelayKeepAlive(SocketHandle fd);

// Listens on 127.0.0.1:port (non-blocking, not inherited). The error names
// the system's reason and, where it can be seen, the process holding the port.
// On Windows the port is held exclusively (SO_EXCLUSIVEADDRUSE), so no other
// program can bind it beside us.
Result<UniqueSocket> ListenLoopback(uint16_t port);

// Names the process that listens on TCP `port` of this machine, as
// "name (pid N)", or "" when no such process is visible to this user.
std::string DescribePortHolder(uint16_t port);

}  // namespace qelto

#endif  // QELTO_RELAY_NET_UTIL_H_
