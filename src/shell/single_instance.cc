/*
 * Keeps one running instance per user and id. Acquire takes an exclusive flock on a lock file in a
 * private per-user directory. The winner becomes the primary: it binds a Unix socket beside the
 * lock and serves it on its own thread, passing each later start's arguments and working directory
 * to the hand-over callback. A later start that finds the lock held sends those as JSON over the
 * socket and gets "ok\n" back once the callback has run. The destructor stops accepting, waits for
 * the clients still being served and removes the socket.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "util/format.h"

namespace qelto {
namespace {

using Clock = std::chrono::steady_clock;

// Upper bound for one hand-over message, 1 << 20 = 1048576 bytes; ReadToEnd fails as soon as more
// has arrived.
constexpr size_t kMaxMessage = 1 << 20;
// The primary's whole reply after a hand-over; TryHandover accepts only this exact text.
constexpr char kAck[] = "ok\n";
// How long the primary gives one second start to send its message: far more
// than a real start needs, short enough that silent clients cannot hold up
// the next real one for long.
constexpr std::chrono::milliseconds kClientTimeout{2000};
// Clients served at once; more are closed at once.
constexpr int kMaxClients = 16;
// HeldByAnother compares error messages with this text, so the error returned on timeout must be
// built from it unchanged.
constexpr char kNoAnswer[] = "已有实例在运行, 但它没有应答";
// Pause between two attempts while the primary is still setting up.
constexpr std::chrono::milliseconds kRetryPause{20};

// Appends strerror(errno), so call it right after the failing call, before anything else can
// change errno.
std::string SysError(const std::string& what) {
  return Format("%s: %s", what, std::strerror(errno));
}

// Private means a directory owned by this uid with no group or other permission bits, e.g. mode
// 0700 passes and 0750 fails.
bool PrivateDirOfOurs(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

// Waits until `fd` is readable/writable (`events`) or the deadline passes.
bool WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Loops over partial sends until every byte is out or the deadline passes; MSG_NOSIGNAL makes a
// closed peer give EPIPE rather than SIGPIPE.
bool WriteAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t done = 0;
  while (done < data.size()) {
    if (!WaitFd(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer ends its side (or `limit` bytes, or the deadline).
bool ReadToEnd(int fd, std::string* out, size_t limit, Clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    if (!WaitFd(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > limit) return false;
  }
}

// The path needs room for its terminating NUL in sun_path, so a path as long as sun_path or longer
// is refused instead of being cut short.
Result<struct sockaddr_un> SocketAddress(const std::string& path) {
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return Error(Format("单实例套接字路径过长: %s", path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// One attempt to hand the start over. Returns true when the primary
// acknowledged it; false when nobody listens yet (or the primary went away).
Result<bool> TryHandover(const std::string& socketPath, const std::string& message,
                         Clock::time_point deadline) {
  Result<struct sockaddr_un> addr = SocketAddress(socketPath);
  if (!addr.ok()) return addr.error();
  // Non-blocking, so connect fails at once instead of waiting when the primary's backlog is full.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Error(SysError("socket"));
  if (::connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&addr.value()),
                sizeof(struct sockaddr_un)) != 0) {
    // ENOENT / ECONNREFUSED: nobody listens yet; EAGAIN: the backlog is full.
    return false;
  }
  if (!WriteAll(fd.get(), message, deadline)) return false;
  ::shutdown(fd.get(), SHUT_WR);
  std::string reply;
  // The reply is capped at 64 bytes, far more than kAck needs.
  if (!ReadToEnd(fd.get(), &reply, 64, deadline)) return false;
  return reply == kAck;
}

}  // namespace

// Prefers XDG_RUNTIME_DIR when it is absolute and private to us. Otherwise it uses TMPDIR (when
// absolute) or /tmp, with trailing slashes removed, e.g. TMPDIR="/var/tmp//" with uid 1000 gives
// "/var/tmp/<id>-1000".
Result<std::string> SingleInstance::Directory(const std::string& id) {
  const std::string uid = std::to_string(getuid());
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    struct stat st{};
    if (::stat(runtime, &st) == 0 && PrivateDirOfOurs(st)) return std::string(runtime);
  }
  std::string tmp = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && t[0] == '/') tmp = t;
  while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
  const std::string dir = tmp + "/" + id + "-" + uid;
  // An existing directory is accepted here and checked just below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(SysError(Format("无法创建目录 %s", dir)));
  }
  struct stat st{};
  // lstat judges a symbolic link at this name as itself, so it fails the directory check instead
  // of being followed.
  if (::lstat(dir.c_str(), &st) != 0) return Error(SysError(Format("无法读取目录 %s", dir)));
  if (!PrivateDirOfOurs(st)) {
    return Error(Format("目录 %s 不是当前用户的私有目录", dir));
  }
  return dir;
}

Result<SingleInstance::Outcome> SingleInstance::Acquire(const std::string& id,
                                                        const std::vector<std::string>& args,
                                                        HandoverFn onHandover,
                                                        std::chrono::milliseconds timeout) {
  Result<std::string> dir = Directory(id);
  if (!dir.ok()) return dir.error();
  // The lock and socket share one base name, e.g. "<dir>/<id>-1000.lock" and
  // "<dir>/<id>-1000.sock".
  const std::string base = *dir + "/" + id + "-" + std::to_string(getuid());
  const std::string lockPath = base + ".lock";
  const std::string socketPath = base + ".sock";
  // Checked before the lock is touched, so a path too long for a socket fails the same way in the
  // primary and in a later start.
  if (Result<struct sockaddr_un> a = SocketAddress(socketPath); !a.ok()) return a.error();

  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return Error(SysError(Format("无法打开锁文件 %s", lockPath)));

  std::error_code ec;
  // When the current directory can't be read, ec is set and cwd is sent as an empty string.
  nlohmann::json message = {{"args", args}, {"cwd", std::filesystem::current_path(ec).string()}};
  // The replace handler swaps invalid UTF-8 in arguments for a replacement character instead of
  // throwing.
  const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  // One deadline covers every attempt, including the write and read inside each TryHandover.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;  // we are the primary
    if (errno != EWOULDBLOCK && errno != EINTR) return Error(SysError("flock"));
    Result<bool> handed = TryHandover(socketPath, text, deadline);
    if (!handed.ok()) return handed.error();
    // An empty Outcome means another instance took the start over, and this one should end.
    if (*handed) return Outcome{};
    // The holder of the lock is between taking it and listening, or has just
    // ended; try both again until the deadline.
    if (Clock::now() >= deadline) {
      return Error(kNoAnswer);
    }
    std::this_thread::sleep_for(kRetryPause);
  }

  // Raw new because the constructor is reached only here, through the class's own access.
  std::unique_ptr<SingleInstance> self(new SingleInstance);
  self->lock_ = std::move(lock);
  self->lockPath_ = lockPath;
  self->socketPath_ = socketPath;
  self->onHandover_ = std::move(onHandover);

  // A previous primary that crashed leaves its socket file behind.
  ::unlink(socketPath.c_str());
  Result<struct sockaddr_un> addr = SocketAddress(socketPath);
  self->listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!self->listener_) return Error(SysError("socket"));
  // With umask 077 the socket file gets no group or other permissions; the old mask is restored
  // right after bind.
  const mode_t oldMask = ::umask(077);
  const int bound = ::bind(self->listener_.get(), reinterpret_cast<const struct sockaddr*>(&addr.value()),
                           sizeof(struct sockaddr_un));
  ::umask(oldMask);
  if (bound != 0) return Error(SysError(Format("无法绑定 %s", socketPath)));
  if (::listen(self->listener_.get(), 16) != 0) return Error(SysError("listen"));
  SingleInstance* raw = self.get();
  // The thread gets a raw pointer; the destructor joins it before the object goes away.
  self->thread_ = std::thread([raw] { raw->serve(); });
  return Outcome{std::move(self)};
}

bool SingleInstance::HeldByAnother(const Error& error) { return error.message() == kNoAnswer; }

void SingleInstance::serve() {
  for (;;) {
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Checked before conn, so the accept that the destructor's shutdown wakes ends the loop.
    if (stopping_.load()) return;
    if (!conn) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: pause instead of spinning on accept until one is freed.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(kRetryPause);
        continue;
      }
      return;
    }
    {
      std::lock_guard<std::mutex> lock(clientsMu_);
      // At 16 clients the connection closes when conn leaves scope; the caller's TryHandover then
      // gets false and retries.
      if (clients_ >= kMaxClients) continue;  // closed; a real start tries again
      ++clients_;
    }
    // Detached, so one slow client cannot hold up the accept loop; clients_ and clientsDone_ let
    // the destructor wait for it.
    std::thread([this, c = std::move(conn)]() mutable {
      serveClient(std::move(c));
      std::lock_guard<std::mutex> lock(clientsMu_);
      --clients_;
      clientsDone_.notify_all();
    }).detach();
  }
}

void SingleInstance::serveClient(UniqueFd conn) {
  const auto deadline = Clock::now() + kClientTimeout;
  std::string text;
  if (!ReadToEnd(conn.get(), &text, kMaxMessage, deadline)) return;
  // Parsed without exceptions: bad JSON becomes a discarded value, not an object, and the callback
  // still runs with an empty Handover. Non-string arguments are skipped.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  Handover handover;
  if (j.is_object()) {
    if (auto a = j.find("args"); a != j.end() && a->is_array()) {
      for (const auto& v : *a) {
        if (v.is_string()) handover.args.push_back(v.get<std::string>());
      }
    }
    if (auto c = j.find("cwd"); c != j.end() && c->is_string()) handover.cwd = c->get<std::string>();
  }
  if (onHandover_) onHandover_(handover);
  // The acknowledgement comes only after the callback returns, so a second start ends only once
  // the primary has acted; a client that has gone away makes this fail unnoticed.
  WriteAll(conn.get(), kAck, deadline);
}

SingleInstance::~SingleInstance() {
  // Set before shutdown so that serve, when woken, sees it and returns.
  stopping_.store(true);
  if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  // Clients end within their time limit.
  std::unique_lock<std::mutex> lock(clientsMu_);
  // Each client is bounded by kClientTimeout for its read and write, plus the time its callback
  // takes.
  clientsDone_.wait(lock, [this] { return clients_ == 0; });
  ::unlink(socketPath_.c_str());
}

}  // namespace qelto
