// net_util.h on POSIX: name lookup with a deadline, sockets, the relay
// socket's keep-alive, the loopback listener and who holds a port.

#include "relay/net_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "util/format.h"

namespace qelto {

std::string SockaddrText(const sockaddr* sa, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {0};
  // The length check makes sure the buffer holds a whole sockaddr_in before it is cast; the IPv6
  // branch does the same for sockaddr_in6.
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
  // Any other family, or a length too short for its struct, gives "?".
  return "?";
}

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, clamped to 0 once it has passed, so a caller never gets a
// negative wait.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Looks a name up within the deadline (glibc's asynchronous resolver, so that
// a hung DNS server cannot hold the login).
Result<addrinfo*> Resolve(const std::string& host, const std::string& port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV accepts only a numeric port; a service name such as "http" fails the lookup.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // Numeric addresses need no lookup at all.
  hints.ai_flags |= AI_NUMERICHOST;
  // On success the caller owns `res` and must release it with freeaddrinfo; a failure here only
  // means the host is not numeric, so the name lookup below runs.
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) return res;
  hints.ai_flags &= ~AI_NUMERICHOST;

  // The request lives on the heap: a lookup that cannot be cancelled in time
  // is left to finish on a thread of its own.
  struct Lookup {
    // gaicb keeps only pointers to the name, service and hints, so these fields share one heap
    // object with `req` and stay at fixed addresses for as long as the request runs.
    std::string host, port;
    addrinfo hints{};
    gaicb req{};
  };
  auto lookup = std::make_unique<Lookup>();
  lookup->host = host;
  lookup->port = port;
  lookup->hints = hints;
  lookup->req.ar_name = lookup->host.c_str();
  lookup->req.ar_service = lookup->port.c_str();
  lookup->req.ar_request = &lookup->hints;
  gaicb* list[1] = {&lookup->req};
  // GAI_NOWAIT starts the lookup and returns at once; with no sigevent, completion is found only
  // by polling gai_error.
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    return Error(Format("lookup %s: %s", host, gai_strerror(rc)));
  }
  for (;;) {
    const int ms = RemainingMs(deadline);
    // Splits the remaining time for gai_suspend; for example, 1500 ms left gives {1 s, 500000000
    // ns}.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    const gaicb* const wait[1] = {&lookup->req};
    // The return value is ignored; gai_error below decides what happened.
    gai_suspend(wait, 1, &ts);
    const int rc = gai_error(&lookup->req);
    if (rc == EAI_INPROGRESS) {
      // A wait that ended with time still left (an early wakeup) waits again with the remaining
      // time recomputed.
      if (ms > 0) continue;
      // If cancelling fails, the resolver may still write into `req`. Ownership then moves to a
      // detached thread that waits without a limit and frees the result and the Lookup. After a
      // successful cancel, the unique_ptr frees the Lookup on return.
      if (gai_cancel(&lookup->req) != EAI_CANCELED) {
        std::thread([l = lookup.release()] {
          const gaicb* const w[1] = {&l->req};
          while (gai_error(&l->req) == EAI_INPROGRESS) gai_suspend(w, 1, nullptr);
          if (l->req.ar_result) freeaddrinfo(l->req.ar_result);
          delete l;
        }).detach();
      }
      return Error(Format("lookup %s: i/o timeout", host));
    }
    if (rc != 0) return Error(Format("lookup %s: %s", host, gai_strerror(rc)));
    // The addrinfo list is a separate allocation from the Lookup, so it outlives the unique_ptr;
    // ResolveTcp frees it.
    return lookup->req.ar_result;
  }
}

}  // namespace

// Copies every resolved address, in resolver order, into DialTargets so the addrinfo list can be
// freed when the function returns; a name with no usable entries gives an empty vector rather than
// an error.
Result<std::vector<DialTarget>> ResolveTcp(const std::string& host, const std::string& port,
                                           Clock::time_point deadline) {
  auto res = Resolve(host, port, deadline);
  if (!res.ok()) return res.error();
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res.value(), &freeaddrinfo);
  std::vector<DialTarget> addrs;
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    // Skips any entry whose address would overflow sockaddr_storage.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    DialTarget t{};
    std::memcpy(&t.addr, ai->ai_addr, ai->ai_addrlen);
    t.len = ai->ai_addrlen;
    addrs.push_back(t);
  }
  return addrs;
}

// Opens a non-blocking, close-on-exec TCP socket and starts connecting. kConnected and kPending
// both hand the socket to `out`. With kPending, ConnectOutcome later reads the connect's result
// from the socket.
ConnectStart StartConnect(const DialTarget& t, UniqueSocket* out, std::string* error) {
  UniqueFd fd(socket(t.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) {
    *error = std::string("socket: ") + std::strerror(errno);
    return ConnectStart::kFailed;
  }
  int one = 1;
  // Turns off Nagle's algorithm so that small writes go out at once; a failure here is ignored.
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&t.addr), t.len) == 0) {
    *out = std::move(fd);
    return ConnectStart::kConnected;
  }
  if (errno != EINPROGRESS) {
    *error = std::string("connect: ") + std::strerror(errno);
    return ConnectStart::kFailed;
  }
  *out = std::move(fd);
  return ConnectStart::kPending;
}

std::string ConnectOutcome(int fd) {
  int err = 0;
  socklen_t len = sizeof(err);
  // SO_ERROR holds the pending error of a non-blocking connect. If getsockopt itself fails, its
  // own errno is reported; an empty string means the connect succeeded.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err == 0 ? std::string() : std::strerror(err);
}

// The first probe goes out after 30 s of silence, then one every 10 s; after 3 unanswered probes
// the kernel drops the connection, about 60 s in all. Separately, data left unacknowledged for 45
// s also ends it. Each setsockopt failure is ignored.
void SetRelayKeepAlive(int fd) {
  const int one = 1, idle = 30, interval = 10, count = 3;
  const unsigned userTimeoutMs = 45000;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof(userTimeoutMs));
}

Result<UniqueSocket> ListenLoopback(uint16_t port) {
  const std::string where = Format("listen tcp 127.0.0.1:%d", port);
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return Error(Format("%s: socket: %s", where, std::strerror(errno)));
  int one = 1;
  // Lets a port be bound again while old connections linger in TIME_WAIT;
  // two listeners on one port still conflict.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // For EADDRINUSE the error names the listening process, when /proc shows it.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    const int err = errno;
    std::string text = Format("%s: bind: %s", where, std::strerror(err));
    if (err == EADDRINUSE) {
      const std::string holder = DescribePortHolder(port);
      if (!holder.empty()) text += " (held by " + holder + ")";
    }
    return Error(text);
  }
  if (listen(fd.get(), SOMAXCONN) != 0) return Error(Format("%s: listen: %s", where, std::strerror(errno)));
  return fd;
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Socket inodes of TCP sockets listening on `port`, from /proc/net/tcp{,6}.
std::set<std::string> ListeningInodes(uint16_t port) {
  // Each line of /proc/net/tcp has the local address as hex "ADDR:PORT"; for example,
  // "0100007F:1F90" is port 0x1F90 = 8080. An unreadable file yields no lines.
  std::set<std::string> inodes;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      // State 0A is LISTEN; other states are skipped.
      if (state != "0A") continue;  // LISTEN
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      // Stored in the form readlink gives for a socket descriptor, so that DescribePortHolder can
      // compare the strings directly.
      inodes.insert("socket:[" + inode + "]");
    }
  }
  return inodes;
}

}  // namespace

// Walks each numeric /proc entry and its fd links, and returns "comm (pid N)" for the first
// descriptor that is one of the listening sockets. It returns "" when nothing matches or the
// process is hidden by permissions.
std::string DescribePortHolder(uint16_t port) {
  const std::set<std::string> inodes = ListeningInodes(port);
  if (inodes.empty()) return "";
  std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
  if (!proc) return "";
  while (dirent* e = readdir(proc.get())) {
    const std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fdDir = "/proc/" + pid + "/fd";
    std::unique_ptr<DIR, DirCloser> fds(opendir(fdDir.c_str()));
    if (!fds) continue;  // another user's process
    while (dirent* f = readdir(fds.get())) {
      char target[64];
      const std::string link = fdDir + "/" + f->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
      // "." and ".." are not links, so readlink fails on them and they are skipped here.
      if (n <= 0) continue;
      // readlink does not add a terminating NUL, so one is written after the bytes it returned.
      target[n] = '\0';
      if (!inodes.count(target)) continue;
      std::ifstream comm("/proc/" + pid + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.empty()) name = "?";
      return name + " (pid " + pid + ")";
    }
  }
  return "";
}

}  // namespace qelto
