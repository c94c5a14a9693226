// net_util.h on Winsock: name lookup with a deadline, sockets, the relay
// socket's keep-alive, the loopback listener and who holds a port.

#include "relay/net_util.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "relay/socket_io.h"
#include "util/format.h"
#include "util/win_text.h"

namespace qelto {

namespace {

using Clock = std::chrono::steady_clock;

SOCKET S(SocketHandle s) { return static_cast<SOCKET>(s); }

std::string WsaText(int err) { return win::ErrorText(static_cast<unsigned long>(err)); }

std::vector<DialTarget> Targets(const addrinfo* list) {
  std::vector<DialTarget> addrs;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    DialTarget t{};
    std::memcpy(&t.addr, ai->ai_addr, ai->ai_addrlen);
    t.len = static_cast<socklen_t>(ai->ai_addrlen);
    addrs.push_back(t);
  }
  return addrs;
}

// A lookup running on a thread of its own, shared with the caller, who waits
// for it no longer than the deadline; a lookup that outlives the wait
// finishes by itself and frees what it got.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<DialTarget> addrs;
};

// Makes a socket that child processes do not inherit.
SOCKET NewTcpSocket(int family) {
  return WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

std::string SockaddrText(const sockaddr* sa, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    return Format("%s:%d", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    return Format("[%s]:%d", host, ntohs(in6->sin6_port));
  }
  return "?";
}

Result<std::vector<DialTarget>> ResolveTcp(const std::string& host, const std::string& port,
                                           Clock::time_point deadline) {
  InitSockets();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  // Numeric addresses need no lookup at all.
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
    std::vector<DialTarget> addrs = Targets(res);
    freeaddrinfo(res);
    return addrs;
  }
  // getaddrinfo blocks and cannot be cancelled: it runs on a thread of its
  // own, which the caller stops waiting for at the deadline.
  hints.ai_flags = AI_NUMERICSERV;
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port, hints] {
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    std::vector<DialTarget> addrs;
    if (rc == 0) {
      addrs = Targets(list);
      freeaddrinfo(list);
    }
    std::lock_guard<std::mutex> lk(lookup->mu);
    lookup->rc = rc;
    lookup->addrs = std::move(addrs);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lk(lookup->mu);
  if (!lookup->cv.wait_until(lk, deadline, [&] { return lookup->done; })) {
    return Error(Format("lookup %s: i/o timeout", host));
  }
  if (lookup->rc != 0) return Error(Format("lookup %s: %s", host, WsaText(lookup->rc)));
  return std::move(lookup->addrs);
}

ConnectStart StartConnect(const DialTarget& t, UniqueSocket* out, std::string* error) {
  UniqueSocket fd(NewTcpSocket(t.addr.ss_family));
  if (!fd) {
    *error = "socket: " + WsaText(WSAGetLastError());
    return ConnectStart::kFailed;
  }
  u_long nonBlocking = 1;
  if (ioctlsocket(S(fd.get()), FIONBIO, &nonBlocking) != 0) {
    *error = "ioctlsocket: " + WsaText(WSAGetLastError());
    return ConnectStart::kFailed;
  }
  BOOL one = TRUE;
  setsockopt(S(fd.get()), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
  if (connect(S(fd.get()), reinterpret_cast<const sockaddr*>(&t.addr), t.len) == 0) {
    *out = std::move(fd);
    return ConnectStart::kConnected;
  }
  const int err = WSAGetLastError();
  if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) {
    *error = "connect: " + WsaText(err);
    return ConnectStart::kFailed;
  }
  *out = std::move(fd);
  return ConnectStart::kPending;
}

std::string ConnectOutcome(SocketHandle fd) {
  int err = 0;
  int len = sizeof(err);
  if (getsockopt(S(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = WSAGetLastError();
  return err == 0 ? std::string() : WsaText(err);
}

void SetRelayKeepAlive(SocketHandle fd) {
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = 30000;     // ms of silence before the first probe
  ka.keepaliveinterval = 10000;  // ms between probes
  DWORD got = 0;
  WSAIoctl(S(fd), SIO_KEEPALIVE_VALS, &ka, sizeof(ka), nullptr, 0, &got, nullptr, nullptr);
  // Windows 10 1703 and later: the number of probes (else its own 10), and a
  // bound on unacknowledged data in whole seconds (TCP_KEEPCNT and TCP_MAXRT
  // of ws2ipdef.h, which mingw-w64's headers lack). Older systems refuse them
  // and keep their defaults.
  constexpr int kTcpKeepCnt = 16, kTcpMaxRt = 5;
  const DWORD count = 3, maxRetransmitSeconds = 45;
  setsockopt(S(fd), IPPROTO_TCP, kTcpKeepCnt, reinterpret_cast<const char*>(&count), sizeof(count));
  setsockopt(S(fd), IPPROTO_TCP, kTcpMaxRt, reinterpret_cast<const char*>(&maxRetransmitSeconds),
             sizeof(maxRetransmitSeconds));
}

Result<UniqueSocket> ListenLoopback(uint16_t port) {
  InitSockets();
  const std::string where = Format("listen tcp 127.0.0.1:%d", port);
  UniqueSocket fd(NewTcpSocket(AF_INET));
  if (!fd) return Error(Format("%s: socket: %s", where, WsaText(WSAGetLastError())));
  // Windows' SO_REUSEADDR would let another program bind the same port and
  // take our connections; the exclusive form keeps it ours. Old connections
  // in TIME_WAIT do not block a new listener here.
  BOOL exclusive = TRUE;
  setsockopt(S(fd.get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof(exclusive));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(S(fd.get()), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    const int err = WSAGetLastError();
    std::string text = Format("%s: bind: %s", where, WsaText(err));
    if (err == WSAEADDRINUSE || err == WSAEACCES) {
      const std::string holder = DescribePortHolder(port);
      if (!holder.empty()) text += " (held by " + holder + ")";
    }
    return Error(text);
  }
  if (listen(S(fd.get()), SOMAXCONN) != 0) {
    return Error(Format("%s: listen: %s", where, WsaText(WSAGetLastError())));
  }
  u_long nonBlocking = 1;
  if (ioctlsocket(S(fd.get()), FIONBIO, &nonBlocking) != 0) {
    return Error(Format("%s: ioctlsocket: %s", where, WsaText(WSAGetLastError())));
  }
  return fd;
}

namespace {

// The executable's file name of process `pid`, or "" when this user may not
// see it.
std::string ProcessName(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return "";
  wchar_t path[MAX_PATH];
  DWORD len = MAX_PATH;
  std::string name;
  if (QueryFullProcessImageNameW(h, 0, path, &len)) {
    std::wstring full(path, len);
    const size_t slash = full.find_last_of(L"\\/");
    name = win::Narrow(slash == std::wstring::npos ? full : full.substr(slash + 1));
  }
  CloseHandle(h);
  return name;
}

// The process listening on TCP `port` from the system's table of listeners
// of `family`, or 0.
template <class Table>
DWORD ListenerPid(ULONG family, uint16_t port) {
  DWORD size = 0;
  GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
  for (int tries = 0; tries < 3 && size > 0; ++tries) {
    std::vector<unsigned char> buf(size);
    const DWORD rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) continue;
    if (rc != NO_ERROR) return 0;
    const auto* table = reinterpret_cast<const Table*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port) return table->table[i].dwOwningPid;
    }
    return 0;
  }
  return 0;
}

}  // namespace

std::string DescribePortHolder(uint16_t port) {
  DWORD pid = ListenerPid<MIB_TCPTABLE_OWNER_PID>(AF_INET, port);
  if (pid == 0) pid = ListenerPid<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, port);
  if (pid == 0) return "";
  std::string name = ProcessName(pid);
  if (name.empty()) name = "?";
  return Format("%s (pid %d)", name, pid);
}

}  // namespace qelto
