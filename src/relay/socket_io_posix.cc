/*
 * POSIX versions of the session loop's socket calls. Each wraps one system call and turns errno
 * into the platform-neutral outcomes of socket_io.h. The identity pair lets a caller tell whether
 * a descriptor number was reused after a close.
 */
#include "relay/socket_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "relay/net_util.h"

namespace qelto {

// PollFd is handed to poll(2) as it is, with no copy per pass.
static_assert(sizeof(PollFd) == sizeof(pollfd) && offsetof(PollFd, fd) == offsetof(pollfd, fd) &&
              offsetof(PollFd, events) == offsetof(pollfd, events) &&
              offsetof(PollFd, revents) == offsetof(pollfd, revents));
static_assert(kPollIn == POLLIN && kPollOut == POLLOUT && kPollErr == POLLERR &&
              kPollHup == POLLHUP);

namespace {

// EINTR counts as would-block, so the caller polls and retries as it would for a full buffer.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

void InitSockets() {}

SocketIo SocketRead(int fd, char* buf, size_t len, size_t* n) {
  const ssize_t r = recv(fd, buf, len, 0);
  // recv also returns 0 for a zero len, so callers pass a nonzero len.
  if (r == 0) return SocketIo::kEnded;
  if (r < 0) return WouldBlock(errno) ? SocketIo::kWouldBlock : SocketIo::kFailed;
  *n = static_cast<size_t>(r);
  return SocketIo::kDone;
}

SocketIo SocketWrite(int fd, const char* buf, size_t len, size_t* n) {
  // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, and so kFailed, instead of SIGPIPE.
  const ssize_t r = send(fd, buf, len, MSG_NOSIGNAL);
  if (r < 0) return WouldBlock(errno) ? SocketIo::kWouldBlock : SocketIo::kFailed;
  *n = static_cast<size_t>(r);
  return SocketIo::kDone;
}

SocketAccept AcceptSocket(int listener, UniqueSocket* conn, std::string* peer, std::string* error) {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  // The flags are applied atomically with the accept, so a fork on another thread cannot inherit
  // the descriptor.
  const int fd =
      accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return SocketAccept::kNone;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) return SocketAccept::kRetry;
    *error = std::string("accept4: ") + std::strerror(err);
    // Descriptor or memory shortage leaves the connection queued, so the listener rests for
    // acceptPause instead of spinning.
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      return SocketAccept::kExhausted;
    }
    return SocketAccept::kFailed;
  }
  conn->Reset(fd);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  *peer = SockaddrText(reinterpret_cast<sockaddr*>(&sa), len);
  return SocketAccept::kAccepted;
}

void SocketAckNow(int fd) {
#ifdef TCP_QUICKACK
  // Linux clears the switch again by itself; setting it sends a pending ACK.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
#else
  (void)fd;
#endif
}

bool PollSockets(std::vector<PollFd>& fds, int timeoutMs, std::string* error) {
  // The static_asserts allow this cast. poll skips negative fds, leaving their revents 0.
  const int n = poll(reinterpret_cast<pollfd*>(fds.data()), fds.size(), timeoutMs);
  // An interrupted wait still returns true, so the caller simply makes another pass.
  if (n < 0 && errno != EINTR) {
    *error = std::string("poll: ") + std::strerror(errno);
    return false;
  }
  return true;
}

SocketIdentity IdentifySocket(int fd) {
  SocketIdentity id;
  struct stat st{};
  // A failing fstat, as on a closed fd, leaves known false; c stays 0 here.
  if (fd >= 0 && fstat(fd, &st) == 0) {
    id.a = static_cast<uint64_t>(st.st_dev);
    id.b = static_cast<uint64_t>(st.st_ino);
    id.known = true;
  }
  return id;
}

bool IsSameSocket(int fd, const SocketIdentity& id) {
  const SocketIdentity now = IdentifySocket(fd);
  return id.known && now.known && now.a == id.a && now.b == id.b;
}

}  // namespace qelto
