/*
 * Relays loopback TCP connections to a target port, holding each chunk it reads for a fixed
 * one-way delay before sending it on. Start binds a listener on a kernel-chosen loopback port and
 * runs acceptLoop on its own thread. For each accepted client, acceptLoop opens a connection to
 * the target and starts two Pump threads, one per direction, which share that pair of sockets. One
 * eventfd is written once by the destructor and never read, so it stays readable and wakes the
 * acceptor and every pump out of poll. The destructor joins the acceptor before the pumps and
 * closes the sockets only after every pump has returned.
 */
#include "delay_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

#include "util/format.h"

namespace qelto::bench {
namespace {

using Clock = std::chrono::steady_clock;
// Each recv reads at most this many bytes, so one Chunk holds at most 256 KiB.
constexpr size_t kChunk = 256 * 1024;
// 64 MiB of read but unsent bytes per direction. Reading pauses once queued reaches it, so the
// backlog can overshoot by up to one kChunk.
constexpr size_t kInFlightCap = 64 << 20;

// Holds the bytes from one recv, the time they may be sent, and how many of them have been sent
// already.
struct Chunk {
  Clock::time_point due;
  std::string data;
  size_t off = 0;
};

// Moves bytes from `src` to `dst`, each chunk no earlier than `delay` after it
// was read. Ends at the source's end (passing the half-close on) or an error.
void Pump(int src, int dst, std::chrono::microseconds delay, int stopFd) {
  // queued counts the bytes read but not yet sent, across all chunks.
  std::deque<Chunk> queue;
  size_t queued = 0;
  bool srcEof = false;
  std::string buf(kChunk, '\0');
  for (;;) {
    auto now = Clock::now();
    // The destination is polled for writing only when the head chunk is due; otherwise its entry
    // is -1, which poll skips.
    bool headDue = !queue.empty() && queue.front().due <= now;
    pollfd fds[3] = {{stopFd, POLLIN, 0},
                     {(!srcEof && queued < kInFlightCap) ? src : -1, POLLIN, 0},
                     {headDue ? dst : -1, POLLOUT, 0}};
    timespec ts{};
    timespec* tsp = nullptr;
    // Sleeps no longer than until the head chunk is due; e.g. 1.5 s left gives tv_sec 1 and
    // tv_nsec 500000000. With an empty queue the wait has no timeout.
    if (!queue.empty() && !headDue) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(queue.front().due - now).count();
      ts.tv_sec = ns / 1000000000;
      ts.tv_nsec = ns % 1000000000;
      tsp = &ts;
    }
    // Checked before polling so that every queued byte is sent before the half-close reaches dst.
    if (srcEof && queue.empty()) {
      ::shutdown(dst, SHUT_WR);
      return;
    }
    int rc = ::ppoll(fds, 3, tsp, nullptr);
    if (rc < 0 && errno != EINTR) return;
    // The stop eventfd stays readable once written, so every pump returns here after the
    // destructor signals.
    if (fds[0].revents) return;
    if (fds[1].revents) {
      ssize_t n = ::recv(src, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0) {
        srcEof = true;
      } else if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) {
          ::shutdown(dst, SHUT_RDWR);
          return;
        }
      } else {
        // The due time is stamped when the bytes arrive, so the delay is counted from the read,
        // not from the send.
        queue.push_back({Clock::now() + delay, buf.substr(0, size_t(n)), 0});
        queued += size_t(n);
      }
    }
    now = Clock::now();
    while (!queue.empty() && queue.front().due <= now) {
      Chunk& c = queue.front();
      // EAGAIN leaves the loop until a later poll reports POLLOUT for a due head.
      ssize_t n = ::send(dst, c.data.data() + c.off, c.data.size() - c.off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        ::shutdown(src, SHUT_RDWR);
        return;
      }
      c.off += size_t(n);
      queued -= size_t(n);
      // A partial send keeps the chunk at the front with its offset advanced; the rest waits for
      // the next poll.
      if (c.off < c.data.size()) break;
      queue.pop_front();
    }
  }
}

}  // namespace

Result<std::unique_ptr<DelayProxy>> DelayProxy::Start(uint16_t targetPort, std::chrono::microseconds oneWay) {
  std::unique_ptr<DelayProxy> p(new DelayProxy());
  p->target_ = targetPort;
  p->delay_ = oneWay;
  p->listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(p->listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(p->listener_.get(), 128) != 0) {
    return Error(Format("delay proxy listen: %s", std::strerror(errno)));
  }
  socklen_t len = sizeof sa;
  ::getsockname(p->listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  p->port_ = ntohs(sa.sin_port);
  p->stop_.Reset(::eventfd(0, EFD_CLOEXEC));
  p->acceptor_ = std::thread([raw = p.get()] { raw->acceptLoop(); });
  return p;
}

void DelayProxy::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    if (!fds[1].revents) continue;
    int in = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) continue;
    // The connect blocks the accept loop until the target answers. If it fails, both sockets close
    // and the client's connection ends.
    int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(target_);
    if (::connect(out, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(in);
      ::close(out);
      continue;
    }
    // Turns off Nagle on both legs so that small writes are not held back beyond the configured
    // delay.
    int one = 1;
    ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The destructor takes mu_ after joining the acceptor, so it sees both vectors complete.
    std::lock_guard<std::mutex> l(mu_);
    sockets_.push_back(in);
    sockets_.push_back(out);
    int stop = stop_.get();
    auto delay = delay_;
    // Both pumps share in, out and the stop eventfd. The descriptors stay open until the
    // destructor closes them after joining every pump.
    pumps_.emplace_back([in, out, delay, stop] { Pump(in, out, delay, stop); });
    pumps_.emplace_back([in, out, delay, stop] { Pump(out, in, delay, stop); });
  }
}

// Joining the acceptor first means no pumps are added while they are being joined. Closing the
// sockets last keeps their numbers from being reused while a pump still uses them.
DelayProxy::~DelayProxy() {
  uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard<std::mutex> l(mu_);
  for (auto& t : pumps_) t.join();
  for (int fd : sockets_) ::close(fd);
}

}  // namespace qelto::bench
