// The session loop's socket calls on Winsock: WSAPoll, and Winsock's error
// codes sorted into the loop's outcomes.

#include "relay/socket_io.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>
#include <cstddef>
#include <cstring>

#include "relay/net_util.h"
#include "util/win_text.h"

namespace qelto {

// PollFd is WSAPOLLFD's layout, so WSAPoll takes the vector as it is; only
// the readiness bits differ and are translated in place.
static_assert(sizeof(PollFd) == sizeof(WSAPOLLFD) && offsetof(PollFd, fd) == offsetof(WSAPOLLFD, fd) &&
              offsetof(PollFd, events) == offsetof(WSAPOLLFD, events) &&
              offsetof(PollFd, revents) == offsetof(WSAPOLLFD, revents));

namespace {

bool WouldBlock(int err) { return err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAEINPROGRESS; }

SOCKET S(SocketHandle s) { return static_cast<SOCKET>(s); }

int ClampLen(size_t len) { return len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len); }

// FNV-1a over a socket address, for IdentifySocket.
uint64_t Fingerprint(const sockaddr_storage& sa, int len) {
  uint64_t h = 1469598103934665603ull;
  const auto* p = reinterpret_cast<const unsigned char*>(&sa);
  for (int i = 0; i < len; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

}  // namespace

void InitSockets() {
  // Winsock counts WSAStartup calls; one for the whole process, never undone.
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  (void)started;
}

SocketIo SocketRead(SocketHandle fd, char* buf, size_t len, size_t* n) {
  const int r = recv(S(fd), buf, ClampLen(len), 0);
  if (r == 0) return SocketIo::kEnded;
  if (r == SOCKET_ERROR) return WouldBlock(WSAGetLastError()) ? SocketIo::kWouldBlock : SocketIo::kFailed;
  *n = static_cast<size_t>(r);
  return SocketIo::kDone;
}

// Winsock raises no signal for a peer that went away: the send fails.
SocketIo SocketWrite(SocketHandle fd, const char* buf, size_t len, size_t* n) {
  const int r = send(S(fd), buf, ClampLen(len), 0);
  if (r == SOCKET_ERROR) return WouldBlock(WSAGetLastError()) ? SocketIo::kWouldBlock : SocketIo::kFailed;
  *n = static_cast<size_t>(r);
  return SocketIo::kDone;
}

SocketAccept AcceptSocket(SocketHandle listener, UniqueSocket* conn, std::string* peer, std::string* error) {
  sockaddr_storage sa{};
  int len = sizeof(sa);
  const SOCKET s = accept(S(listener), reinterpret_cast<sockaddr*>(&sa), &len);
  if (s == INVALID_SOCKET) {
    const int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return SocketAccept::kNone;
    if (err == WSAEINTR || err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAEINPROGRESS) {
      return SocketAccept::kRetry;
    }
    *error = "accept: " + win::ErrorText(static_cast<unsigned long>(err));
    if (err == WSAEMFILE || err == WSAENOBUFS) return SocketAccept::kExhausted;
    return SocketAccept::kFailed;
  }
  conn->Reset(s);
  // An accepted socket takes the listener's properties; say so anyway, and
  // keep the handle out of child processes.
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
  *peer = SockaddrText(reinterpret_cast<sockaddr*>(&sa), len);
  return SocketAccept::kAccepted;
}

// Windows has no per-call switch like TCP_QUICKACK.
void SocketAckNow(SocketHandle) {}

namespace {

// WSAPoll on `fds` in place, with our readiness bits translated both ways.
bool PollInPlace(PollFd* fds, size_t count, int timeoutMs, std::string* error) {
  for (size_t i = 0; i < count; ++i) {
    short ev = 0;
    if (fds[i].events & kPollIn) ev |= POLLRDNORM;
    if (fds[i].events & kPollOut) ev |= POLLWRNORM;
    fds[i].events = ev;
    fds[i].revents = 0;
  }
  const int n = WSAPoll(reinterpret_cast<WSAPOLLFD*>(fds), static_cast<ULONG>(count), timeoutMs);
  const int err = n == SOCKET_ERROR ? WSAGetLastError() : 0;
  for (size_t i = 0; i < count; ++i) {
    const short got = n == SOCKET_ERROR ? 0 : fds[i].revents;
    short mine = 0;
    if (got & (POLLRDNORM | POLLRDBAND)) mine |= kPollIn;
    if (got & POLLWRNORM) mine |= kPollOut;
    if (got & (POLLERR | POLLNVAL)) mine |= kPollErr;
    if (got & POLLHUP) mine |= kPollHup;
    short wanted = 0;  // the caller's own bits back
    if (fds[i].events & POLLRDNORM) wanted |= kPollIn;
    if (fds[i].events & POLLWRNORM) wanted |= kPollOut;
    fds[i].events = wanted;
    fds[i].revents = mine;
  }
  if (n == SOCKET_ERROR && err != WSAEINTR) {
    *error = "WSAPoll: " + win::ErrorText(static_cast<unsigned long>(err));
    return false;
  }
  return true;
}

}  // namespace

bool PollSockets(std::vector<PollFd>& fds, int timeoutMs, std::string* error) {
  InitSockets();
  // WSAPoll reports an invalid handle (POLLNVAL) where poll(2) skips a
  // negative one; such entries are left out, which costs a copy.
  size_t valid = 0;
  for (const PollFd& p : fds) valid += p.fd != kInvalidSocket;
  if (valid == fds.size()) return PollInPlace(fds.data(), fds.size(), timeoutMs, error);
  std::vector<PollFd> some;
  some.reserve(valid);
  for (const PollFd& p : fds)
    if (p.fd != kInvalidSocket) some.push_back(p);
  if (some.empty()) {
    // Nothing to watch: only the time limit.
    Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  } else if (!PollInPlace(some.data(), some.size(), timeoutMs, error)) {
    return false;
  }
  size_t j = 0;
  for (PollFd& p : fds) p.revents = p.fd != kInvalidSocket ? some[j++].revents : 0;
  return true;
}

SocketIdentity IdentifySocket(SocketHandle fd) {
  SocketIdentity id;
  sockaddr_storage local{}, remote{};
  int localLen = sizeof(local), remoteLen = sizeof(remote);
  if (fd == kInvalidSocket || getsockname(S(fd), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return id;
  id.a = Fingerprint(local, localLen);
  if (getpeername(S(fd), reinterpret_cast<sockaddr*>(&remote), &remoteLen) == 0) {
    id.b = Fingerprint(remote, remoteLen);
    id.c = 1;  // the peer's address is known
  }
  id.known = true;
  return id;
}

// A closed handle value may come back for another socket; the same local
// address, and the same peer where both are known, make it the same socket.
bool IsSameSocket(SocketHandle fd, const SocketIdentity& id) {
  const SocketIdentity now = IdentifySocket(fd);
  if (!id.known || !now.known || now.a != id.a) return false;
  return !(id.c && now.c) || now.b == id.b;
}

}  // namespace qelto
