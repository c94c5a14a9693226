#include "testing/services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "util/format.h"

namespace qelto::testing {
namespace {

using Clock = std::chrono::steady_clock;

Error SysError(const char* what) { return Error(Format("%s: %s", what, std::strerror(errno))); }

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : int(left);
}

// Waits for `events` on fd until the deadline; false on timeout.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, RemainingMs(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let the caller's I/O report the error
  }
}

}  // namespace

// --- connections -------------------------------------------------------------

class TcpService::Conn {
 public:
  explicit Conn(UniqueFd fd) : fd_(std::move(fd)) {}
  virtual ~Conn() = default;
  int fd() const { return fd_.get(); }
  // The poll events this connection waits for now.
  virtual short events() const = 0;
  // Acts on `revents`; false when the connection is finished and is to be closed.
  virtual bool handle(short revents) = 0;

 protected:
  UniqueFd fd_;
};

namespace {

constexpr size_t kEchoCap = 256 * 1024;

class EchoConn : public TcpService::Conn {
 public:
  EchoConn(UniqueFd fd, std::atomic<int64_t>* bytes) : Conn(std::move(fd)), bytes_(bytes) {}
  short events() const override {
    short ev = 0;
    if (!eof_ && buf_.size() - off_ < kEchoCap) ev |= POLLIN;
    if (off_ < buf_.size()) ev |= POLLOUT;
    return ev;
  }
  bool handle(short revents) override {
    if (revents & POLLOUT) {
      ssize_t n = ::send(fd(), buf_.data() + off_, buf_.size() - off_, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n > 0) {
        off_ += size_t(n);
        bytes_->fetch_add(n);
        if (off_ == buf_.size()) {
          buf_.clear();
          off_ = 0;
        }
      }
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!eof_ && buf_.size() - off_ < kEchoCap) {
        if (off_ > 0 && off_ * 2 > buf_.size()) {
          buf_.erase(0, off_);
          off_ = 0;
        }
        size_t room = kEchoCap - (buf_.size() - off_);
        size_t old = buf_.size();
        buf_.resize(old + room);
        ssize_t n = ::recv(fd(), buf_.data() + old, room, 0);
        buf_.resize(old + (n > 0 ? size_t(n) : 0));
        if (n == 0) eof_ = true;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      } else if (revents & POLLERR) {
        return false;
      }
    }
    // The peer finished sending and everything came back: done.
    return !(eof_ && off_ == buf_.size());
  }

 private:
  std::atomic<int64_t>* bytes_;
  std::string buf_;
  size_t off_ = 0;
  bool eof_ = false;
};

}  // namespace

// The source pattern: a fixed pseudo-random block of 64 KiB, stored twice in a
// row so that any offset gives 64 KiB of contiguous pattern.
namespace {
constexpr size_t kPatternLen = 64 * 1024;
const std::vector<uint8_t>& PatternBlock() {
  static const std::vector<uint8_t> block = [] {
    std::vector<uint8_t> b(2 * kPatternLen);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < kPatternLen; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b[i] = b[i + kPatternLen] = uint8_t(x >> 24);
    }
    return b;
  }();
  return block;
}
}  // namespace

uint8_t SinkSourceServer::SourcePattern(uint64_t i) { return PatternBlock()[i % kPatternLen]; }

class SinkSourceConn : public TcpService::Conn {
 public:
  SinkSourceConn(UniqueFd fd, SinkSourceServer* server) : Conn(std::move(fd)), server_(server) {}
  short events() const override {
    if (state_ == kSource || state_ == kReply) return POLLOUT;
    return POLLIN;
  }
  bool handle(short revents) override {
    if (!(revents & (POLLIN | POLLOUT | POLLHUP | POLLERR))) return true;
    switch (state_) {
      case kHeader: {
        ssize_t n = ::recv(fd(), header_.data() + got_, header_.size() - got_, 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        got_ += size_t(n);
        if (got_ < header_.size()) return true;
        count_ = 0;
        for (int i = 1; i < 9; ++i) count_ = (count_ << 8) | header_[size_t(i)];
        if (header_[0] == 'S') {
          state_ = kSource;
        } else if (header_[0] == 'K') {
          state_ = kSink;
        } else {
          return false;
        }
        done_ = 0;
        return true;
      }
      case kSource: {
        if (done_ == count_) return false;
        const auto& block = PatternBlock();
        size_t want = size_t(std::min<uint64_t>(kPatternLen, count_ - done_));
        ssize_t n = ::send(fd(), block.data() + done_ % kPatternLen, want, MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        done_ += uint64_t(n);
        server_->sourced_.fetch_add(n);
        return done_ < count_;
      }
      case kSink: {
        static thread_local std::array<uint8_t, 256 * 1024> buf;
        size_t want = size_t(std::min<uint64_t>(buf.size(), count_ - done_));
        ssize_t n = want ? ::recv(fd(), buf.data(), want, 0) : 0;
        if (n == 0 && want) return false;
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        done_ += uint64_t(n);
        server_->sunk_.fetch_add(n);
        if (done_ == count_) {
          for (int i = 0; i < 8; ++i) reply_[size_t(i)] = uint8_t(done_ >> (56 - 8 * i));
          state_ = kReply;
          got_ = 0;
        }
        return true;
      }
      case kReply: {
        ssize_t n = ::send(fd(), reply_.data() + got_, reply_.size() - got_, MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        got_ += size_t(n);
        return got_ < reply_.size();
      }
    }
    return false;
  }

 private:
  enum State { kHeader, kSource, kSink, kReply };
  SinkSourceServer* server_;
  State state_ = kHeader;
  std::array<uint8_t, 9> header_{};
  std::array<uint8_t, 8> reply_{};
  size_t got_ = 0;
  uint64_t count_ = 0;
  uint64_t done_ = 0;
};

// --- the service loop ----------------------------------------------------------

TcpService::~TcpService() { stop(); }

std::string TcpService::addr() const { return Format("127.0.0.1:%d", port_); }

void TcpService::CloseAll() {
  closeAll_.store(true);
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

Status TcpService::start() {
  listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener_) return SysError("socket");
  int one = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return SysError("bind");
  if (::listen(listener_.get(), 1024) != 0) return SysError("listen");
  socklen_t len = sizeof sa;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return SysError("eventfd");
  thread_ = std::thread([this] { loop(); });
  return OkStatus();
}

void TcpService::stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void TcpService::loop() {
  std::chrono::steady_clock::time_point pausedUntil{};
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<pollfd> fds;
  while (!stopping_.load()) {
    if (closeAll_.exchange(false)) {
      open_.fetch_sub(int64_t(conns.size()));
      conns.clear();
    }
    fds.clear();
    fds.push_back({wake_.get(), POLLIN, 0});
    // Out of descriptors the pending connection stays queued and the listener
    // stays readable: rest it (until a connection closes or a while passes)
    // instead of spinning.
    const auto now = std::chrono::steady_clock::now();
    const bool paused = now < pausedUntil;
    fds.push_back({paused ? -1 : listener_.get(), POLLIN, 0});
    for (auto& c : conns) fds.push_back({c->fd(), c->events(), 0});
    int timeout = -1;
    if (paused) {
      timeout = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(pausedUntil - now).count());
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      uint64_t v;
      (void)!::read(wake_.get(), &v, sizeof v);
    }
    if (fds[1].revents & POLLIN) {
      for (int i = 0; i < 64; ++i) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            acceptFailures_.fetch_add(1);
            pausedUntil = std::chrono::steady_clock::now() + kAcceptPause;
          }
          break;
        }
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        accepted_.fetch_add(1);
        open_.fetch_add(1);
        conns.push_back(makeConn(UniqueFd(fd)));
      }
    }
    // Connections accepted in this pass have no poll entry yet; they start next pass.
    size_t polled = fds.size() - 2;
    for (size_t i = 0; i < polled; ++i) {
      if (!conns[i]) continue;
      short rev = fds[i + 2].revents;
      if (rev && !conns[i]->handle(rev)) {
        conns[i].reset();
        open_.fetch_sub(1);
        pausedUntil = {};  // a descriptor is free again
      }
    }
    std::erase(conns, nullptr);
  }
  open_.fetch_sub(int64_t(conns.size()));
}

Result<std::unique_ptr<EchoServer>> EchoServer::Start() {
  std::unique_ptr<EchoServer> s(new EchoServer());
  if (auto st = s->start(); !st.ok()) return st.error();
  return s;
}
EchoServer::~EchoServer() { stop(); }
std::unique_ptr<TcpService::Conn> EchoServer::makeConn(UniqueFd fd) {
  return std::make_unique<EchoConn>(std::move(fd), &bytes_);
}

Result<std::unique_ptr<SinkSourceServer>> SinkSourceServer::Start() {
  std::unique_ptr<SinkSourceServer> s(new SinkSourceServer());
  if (auto st = s->start(); !st.ok()) return st.error();
  return s;
}
SinkSourceServer::~SinkSourceServer() { stop(); }
std::unique_ptr<TcpService::Conn> SinkSourceServer::makeConn(UniqueFd fd) {
  return std::make_unique<SinkSourceConn>(std::move(fd), this);
}

// --- client helpers ----------------------------------------------------------

Result<UniqueFd> ConnectLoopback(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return SysError("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINTR) return SysError("connect");
  }
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

Status WriteAll(int fd, const void* data, size_t len, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      len -= size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return SysError("send");
    if (!WaitFor(fd, POLLOUT, deadline)) return Error("send timed out");
  }
  return OkStatus();
}

Status ReadExactly(int fd, void* data, size_t len, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto* p = static_cast<char*>(data);
  size_t total = len;
  while (len > 0) {
    ssize_t n = ::recv(fd, p, len, MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      len -= size_t(n);
      continue;
    }
    if (n == 0) return Error(Format("stream ended after %d of %d bytes", total - len, total));
    if (errno != EAGAIN && errno != EINTR) return SysError("recv");
    if (!WaitFor(fd, POLLIN, deadline)) {
      return Error(Format("recv timed out after %d of %d bytes", total - len, total));
    }
  }
  return OkStatus();
}

Status WaitClosed(int fd, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return OkStatus();
    if (n < 0 && errno != EAGAIN && errno != EINTR) return OkStatus();  // reset counts as closed
    if (n > 0) continue;
    if (!WaitFor(fd, POLLIN, deadline)) return Error("connection still open");
  }
}

Result<uint16_t> FreePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return SysError("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return SysError("bind");
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return uint16_t(ntohs(sa.sin_port));
}

}  // namespace qelto::testing
