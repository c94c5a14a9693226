#ifndef QELTO_RELAY_SOCKET_IO_H_
#define QELTO_RELAY_SOCKET_IO_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/unique_socket.h"

namespace qelto {

// The session loop's non-blocking socket calls. Each platform classifies its
// own error codes here, once, so that the forwarding logic never reads errno
// (or WSAGetLastError) itself. socket_io_posix.cc and socket_io_win.cc (on
// Winsock, with WSAPoll); CMake picks the file for the target platform. Plain functions, not an interface
// with virtual methods: they sit on the data path, once per read or write.
// Thread rule: like the system calls they wrap; the loop calls them from its
// own thread only.

// Makes the system's socket library ready (WSAStartup on Windows, once per
// process; nothing on POSIX). Every function here and in net_util.h calls it
// itself; code that makes sockets of its own (tests) calls it first.
void InitSockets();

// What a non-blocking read or write did.
enum class SocketIo {
  kDone,        // *n bytes moved (a write may move fewer than asked)
  kWouldBlock,  // nothing now; also an interrupted call. Poll and retry.
  kEnded,       // read only: the peer closed its sending side
  kFailed,      // the connection is broken
};

// Reads at most `len` bytes into `buf`. Sets *n on kDone.
SocketIo SocketRead(SocketHandle fd, char* buf, size_t len, size_t* n);

// Writes at most `len` bytes of `buf`. Sets *n on kDone. A peer that went
// away yields kFailed, never a signal.
SocketIo SocketWrite(SocketHandle fd, const char* buf, size_t len, size_t* n);

// Sends the acknowledgement of what `fd` received so far now rather than
// after the delayed-ACK timer; does nothing where the system has no such
// switch.
void SocketAckNow(SocketHandle fd);

// What one accept on a listening socket did.
enum class SocketAccept {
  kAccepted,   // *conn and *peer are set
  kNone,       // no connection is waiting
  kRetry,      // this one was lost (aborted, interrupted); try the next
  kExhausted,  // out of descriptors or memory: the connection stays queued
  kFailed,     // any other failure
};

// Accepts one connection from a non-blocking listener. The new socket is
// non-blocking, not inherited by child processes, and has TCP_NODELAY set;
// *peer is its "addr:port". On kExhausted and kFailed, *error names the call
// and the system's reason ("accept4: Too many open files").
SocketAccept AcceptSocket(SocketHandle listener, UniqueSocket* conn, std::string* peer, std::string* error);

// Readiness bits of PollFd. Our own values, so the loop is written once; each
// platform's Poll maps them (they equal poll(2)'s on Linux, and WSAPoll's are
// translated in place).
constexpr short kPollIn = 0x001;
constexpr short kPollOut = 0x004;
constexpr short kPollErr = 0x008;
constexpr short kPollHup = 0x010;

// One watched descriptor: what is wanted, and what happened.
struct PollFd {
  SocketHandle fd;  // kInvalidSocket: skipped
  short events;
  short revents;
};

// Waits until a descriptor in `fds` is ready or `timeoutMs` passes (-1: no
// limit; 0: do not wait), and fills in their revents. Returns false and sets
// *error ("poll: ...") on failure; an interrupted wait is no failure.
bool PollSockets(std::vector<PollFd>& fds, int timeoutMs, std::string* error);

// What tells a socket apart from a later one that got the same handle value
// once it was closed: the inode on POSIX, the connection's two addresses on
// Windows. For a socket handed to a library that may close it by itself.
struct SocketIdentity {
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t c = 0;
  bool known = false;
};
SocketIdentity IdentifySocket(SocketHandle fd);
// True when `fd` still names the socket that `id` was taken from.
bool IsSameSocket(SocketHandle fd, const SocketIdentity& id);

}  // namespace qelto

#endif  // QELTO_RELAY_SOCKET_IO_H_
