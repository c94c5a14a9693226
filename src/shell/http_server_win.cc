// The HTTP server's sockets on Windows (Winsock).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "shell/http_server.h"
#include "util/format.h"
#include "util/win_text.h"

namespace qelto {
namespace {

// Each connection's receive timeout: a recv that waits 30 seconds fails, and the recv lambda below
// then returns 0, the same as end of input.
constexpr DWORD kReadTimeoutMs = 30'000;

std::string WsaError(int code) { return win::ErrorText(static_cast<unsigned long>(code)); }

// Winsock is started once per process and left running: other threads may
// use sockets until the process ends.
Result<void> StartWinsock() {
  // The static result is kept after the first call, so every later Start reports the same
  // WSAStartup failure without retrying.
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data;
    result = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (result != 0) return Error(Format("WSAStartup: %s", WsaError(result)));
  return {};
}

// Owns one SOCKET.
class Socket {
 public:
  // The copy operations are deleted so that only one object ever closes a given handle.
  explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }
  explicit operator bool() const { return s_ != INVALID_SOCKET; }

 private:
  SOCKET s_;
};

}  // namespace

// The destructor here closes the listening socket only when an early return from Start leaves it
// set; ~HttpServer closes it itself and then clears it.
struct HttpServer::Listener {
  SOCKET socket = INVALID_SOCKET;
  ~Listener() {
    if (socket != INVALID_SOCKET) ::closesocket(socket);
  }
};

HttpServer::HttpServer() : listener_(std::make_unique<Listener>()) {}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(const std::string& host, uint16_t port,
                                                      HttpHandler handler) {
  if (Result<void> started = StartWinsock(); !started.ok()) return started.error();
  std::unique_ptr<HttpServer> s(new HttpServer);
  // Not inherited by programs the agent starts (a browser, say).
  const SOCKET listener =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET) return Error(Format("socket: %s", WsaError(::WSAGetLastError())));
  // The socket is stored at once, so every error return below destroys the server, and with it the
  // Listener, which closes the socket.
  s->listener_->socket = listener;
  // No other program may bind the same port while we listen on it.
  BOOL exclusive = TRUE;
  ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  struct sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Only numeric IPv4 text is accepted; a host name such as "localhost" fails here.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Error(Format("invalid address %s", host));
  }
  if (::bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    return Error(Format("listen %s:%d: %s", host, port, WsaError(::WSAGetLastError())));
  }
  if (::listen(listener, 64) != 0) {
    return Error(Format("listen: %s", WsaError(::WSAGetLastError())));
  }
  // With port 0 the system picks a free port at bind; getsockname reads it back, so port_ holds
  // the real number rather than 0.
  int len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<struct sockaddr*>(&addr), &len);
  s->port_ = ntohs(addr.sin_port);
  // Each connection thread copies this shared_ptr, so the handler outlives the server for as long
  // as a connection still runs.
  s->handler_ = std::make_shared<const HttpHandler>(std::move(handler));
  HttpServer* raw = s.get();
  // The thread starts last, once every field is set; raw stays valid because the destructor joins
  // this thread.
  s->thread_ = std::thread([raw] { raw->acceptLoop(); });
  return s;
}

void HttpServer::acceptLoop() {
  const SOCKET listener = listener_->socket;
  for (;;) {
    const SOCKET fd = ::accept(listener, nullptr, nullptr);
    // The flag is checked after accept returns, so a wake-up caused by the destructor's
    // closesocket ends the loop, and a connection accepted during the stop is closed.
    if (stopping_.load()) {
      if (fd != INVALID_SOCKET) ::closesocket(fd);
      return;
    }
    if (fd == INVALID_SOCKET) {
      const int err = ::WSAGetLastError();
      if (err == WSAEINTR || err == WSAECONNRESET || err == WSAEWOULDBLOCK) continue;
      // When the process is out of sockets or buffers, wait 50 ms instead of spinning.
      if (err == WSAEMFILE || err == WSAENOBUFS) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      // Any other error ends the accept loop for good.
      return;
    }
    // The thread is detached, so the destructor never waits for open connections.
    std::thread([fd, handler = handler_] {
      Socket conn(fd);
      const DWORD timeout = kReadTimeoutMs;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout);
      auto recv = [fd](char* buf, size_t size) -> size_t {
        // Each read is capped at 65536 bytes to fit the int parameter; errors and timeouts both
        // return 0.
        const int n = ::recv(fd, buf, static_cast<int>(size > 65536 ? 65536 : size), 0);
        return n > 0 ? static_cast<size_t>(n) : 0;
      };
      auto send = [fd](const char* data, size_t size) {
        size_t done = 0;
        while (done < size) {
          const size_t left = size - done;
          // send may take fewer bytes than asked, so the loop continues from done until every byte
          // is out.
          const int n = ::send(fd, data + done, static_cast<int>(left > 65536 ? 65536 : left), 0);
          if (n == SOCKET_ERROR) return false;
          done += static_cast<size_t>(n);
        }
        return true;
      };
      http_internal::ServeConnection(recv, send, *handler);
      // Let the client read the whole answer before the socket closes.
      ::shutdown(fd, SD_SEND);
    }).detach();
  }
}

HttpServer::~HttpServer() {
  // The flag is set before the socket is closed, so the accept loop sees it when closesocket wakes
  // it.
  stopping_.store(true);
  // closesocket wakes a blocking accept on Windows; shutdown does not.
  if (listener_->socket != INVALID_SOCKET) ::closesocket(listener_->socket);
  if (thread_.joinable()) thread_.join();
  // Cleared so that ~Listener does not close the socket a second time.
  listener_->socket = INVALID_SOCKET;  // closed above
}

}  // namespace qelto
