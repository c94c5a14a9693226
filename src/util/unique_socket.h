#ifndef QELTO_UTIL_UNIQUE_SOCKET_H_
#define QELTO_UTIL_UNIQUE_SOCKET_H_

// A socket handle and its owner, for code that runs on both platforms. On
// POSIX a socket is a file descriptor, so these are the descriptor types; on
// Windows a socket is a SOCKET (an unsigned handle, INVALID_SOCKET when none)
// closed with closesocket(). This header stays free of <winsock2.h>.

#include <cstdint>
#include <utility>

#include "util/unique_fd.h"

namespace qelto {

#ifdef _WIN32

using SocketHandle = uintptr_t;  // SOCKET
inline constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};  // INVALID_SOCKET

// closesocket(); in unique_socket_win.cc.
void CloseSocketHandle(SocketHandle s);

// Move-only owner of a SOCKET; closes it on destruction. Not thread-safe.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SocketHandle s) : s_(s) {}
  ~UniqueSocket() { Reset(); }
  UniqueSocket(UniqueSocket&& other) noexcept : s_(other.Release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;

  SocketHandle get() const { return s_; }
  bool valid() const { return s_ != kInvalidSocket; }
  explicit operator bool() const { return valid(); }

  SocketHandle Release() { return std::exchange(s_, kInvalidSocket); }
  void Reset(SocketHandle s = kInvalidSocket) {
    if (s_ != kInvalidSocket) CloseSocketHandle(s_);
    s_ = s;
  }

 private:
  SocketHandle s_ = kInvalidSocket;
};

#else

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;
using UniqueSocket = UniqueFd;

#endif

}  // namespace qelto

#endif  // QELTO_UTIL_UNIQUE_SOCKET_H_
