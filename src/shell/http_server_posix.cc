// The HTTP server's sockets on POSIX systems.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/http_server.h"
#include "util/format.h"
#include "util/unique_fd.h"

namespace qelto {
namespace {

// Applied as SO_RCVTIMEO: a connection silent this long makes recv fail, which reads as the client
// going away.
constexpr int kReadTimeoutSeconds = 30;

}  // namespace

struct HttpServer::Listener {
  UniqueFd fd;
};

HttpServer::HttpServer() : listener_(std::make_unique<Listener>()) {}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(const std::string& host, uint16_t port,
                                                      HttpHandler handler) {
  std::unique_ptr<HttpServer> s(new HttpServer);
  UniqueFd& listener = s->listener_->fd;
  listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return Error(Format("socket: %s", std::strerror(errno)));
  struct sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // IPv4 only: the host must be a numeric address that inet_pton accepts for AF_INET, not a name.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Error(Format("invalid address %s", host));
  }
  if (::bind(listener.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    return Error(Format("listen %s:%d: %s", host, port, std::strerror(errno)));
  }
  if (::listen(listener.get(), 64) != 0) {
    return Error(Format("listen: %s", std::strerror(errno)));
  }
  // Reads the bound port back, so port 0 yields the one the system picked.
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<struct sockaddr*>(&addr), &len);
  s->port_ = ntohs(addr.sin_port);
  // Shared with each connection thread, so the handler stays alive while detached threads still
  // run after the server is gone.
  s->handler_ = std::make_shared<const HttpHandler>(std::move(handler));
  HttpServer* raw = s.get();
  // The raw pointer stays valid for the loop's life because the destructor joins this thread
  // before the members go.
  s->thread_ = std::thread([raw] { raw->acceptLoop(); });
  return s;
}

void HttpServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listener_->fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    // Checked after accept4 returns, since the destructor's shutdown wakes it; a connection
    // accepted in that moment is closed.
    if (stopping_.load()) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors: waits 50 ms and retries; any other error ends accepting for good.
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;
    }
    std::thread([fd, handler = handler_] {
      // Owns the descriptor and closes it when the connection's thread ends.
      UniqueFd conn(fd);
      struct timeval tv = {kReadTimeoutSeconds, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      auto recv = [fd](char* buf, size_t size) -> size_t {
        for (;;) {
          const ssize_t n = ::recv(fd, buf, size, 0);
          if (n < 0 && errno == EINTR) continue;
          return n > 0 ? static_cast<size_t>(n) : 0;
        }
      };
      auto send = [fd](const char* data, size_t size) {
        size_t done = 0;
        while (done < size) {
          // Loops over partial writes; MSG_NOSIGNAL turns a closed peer into an error instead of
          // SIGPIPE.
          const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
          if (n < 0) {
            if (errno == EINTR) continue;
            return false;
          }
          done += static_cast<size_t>(n);
        }
        return true;
      };
      http_internal::ServeConnection(recv, send, *handler);
    }).detach();
  }
}

HttpServer::~HttpServer() {
  // Set before the shutdown so the woken accept loop sees it and returns rather than reading the
  // failure as an error.
  stopping_.store(true);
  if (listener_->fd) ::shutdown(listener_->fd.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

}  // namespace qelto
