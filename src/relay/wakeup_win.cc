// The loop's wake-up on Windows: WSAPoll watches sockets only, so the signal
// is a byte sent over a connected pair of loopback TCP sockets.

#include "relay/wakeup.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

#include "relay/socket_io.h"

namespace qelto {

namespace {

SOCKET NewSocket() {
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool SameAddress(const sockaddr_in& x, const sockaddr_in& y) {
  return x.sin_family == y.sin_family && x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

// Connects two sockets through a listener on 127.0.0.1 that exists only for
// this. The accepted end must be our own connecting socket, not another local
// program that raced to the port: its peer address is checked.
bool MakePair(UniqueSocket* readEnd, UniqueSocket* writeEnd) {
  UniqueSocket listener(NewSocket());
  if (!listener) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof(addr);
  BOOL exclusive = TRUE;
  setsockopt(listener.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof(exclusive));
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 || listen(listener.get(), 1) != 0) {
    return false;
  }
  UniqueSocket client(NewSocket());
  if (!client || connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  sockaddr_in clientAddr{};
  len = sizeof(clientAddr);
  if (getsockname(client.get(), reinterpret_cast<sockaddr*>(&clientAddr), &len) != 0) return false;
  for (int tries = 0; tries < 8; ++tries) {
    sockaddr_in peer{};
    len = sizeof(peer);
    UniqueSocket accepted(accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len));
    if (!accepted) return false;
    if (!SameAddress(peer, clientAddr)) continue;  // a stranger: dropped
    BOOL one = TRUE;
    setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
    u_long nonBlocking = 1;
    if (ioctlsocket(accepted.get(), FIONBIO, &nonBlocking) != 0 ||
        ioctlsocket(client.get(), FIONBIO, &nonBlocking) != 0) {
      return false;
    }
    *readEnd = std::move(accepted);
    *writeEnd = std::move(client);
    return true;
  }
  return false;
}

}  // namespace

Wakeup::Wakeup() {
  InitSockets();
  UniqueSocket readEnd, writeEnd;
  if (MakePair(&readEnd, &writeEnd)) {
    fd_ = std::move(readEnd);
    writeEnd_ = std::move(writeEnd);
  }
}

// A full send buffer (WSAEWOULDBLOCK) means bytes already wait to be read, so
// a failed send loses nothing.
void Wakeup::Signal() {
  const char one = 1;
  send(static_cast<SOCKET>(writeEnd_.get()), &one, 1, 0);
}

void Wakeup::Drain() {
  char buf[256];
  while (recv(static_cast<SOCKET>(fd_.get()), buf, sizeof(buf), 0) > 0) {
  }
}

}  // namespace qelto
