/*
 * Makes this process the one primary per user on POSIX systems, or passes its start to the running
 * primary. Acquire picks the directory, opens the lock file and loops between a non-blocking flock
 * and one TryHandover over the Unix socket until the lock is taken, the primary acknowledges, or
 * the deadline passes. The primary binds and listens, then serve accepts on its own thread and
 * hands each connection to a detached thread running serveClient, counted in clients under
 * clientsMu. The destructor stops serve, then waits for that count to reach zero before the socket
 * file is removed.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "shell/single_instance_message.h"
#include "util/format.h"
#include "util/unique_fd.h"

namespace qelto {
namespace {

using Clock = std::chrono::steady_clock;
using namespace single_instance_internal;

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
std::string SysError(const std::string& what) {
  return Format("%s: %s", what, std::strerror(errno));
}

// Requires a directory owned by the real uid with no group or other permission bits; mode 0755
// fails, 0700 passes.
bool PrivateDirOfOurs(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

// Waits until `fd` is readable/writable (`events`) or the deadline passes.
bool WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed each turn, so EINTR retries never stretch the deadline;
    // truncation to milliseconds means 0.9 ms left counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool WriteAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t done = 0;
  while (done < data.size()) {
    if (!WaitFd(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would end
    // the process.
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
    // Zero bytes means the peer shut down its sending side, which is how both sides mark the end
    // of a message.
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
    // Checked after appending, so `out` may exceed `limit` by up to one buffer before false is
    // returned.
    if (out->size() > limit) return false;
  }
}

Result<struct sockaddr_un> SocketAddress(const std::string& path) {
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, so a path exactly as long as the array is
  // refused.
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
  // Non-blocking, so a full backlog makes connect fail with EAGAIN instead of stalling past the
  // deadline.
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
  // The reply is only ever kHandoverAck, so 64 bytes is ample; anything else counts as not
  // acknowledged.
  if (!ReadToEnd(fd.get(), &reply, 64, deadline)) return false;
  return reply == kHandoverAck;
}

}  // namespace

struct SingleInstance::Impl {
  void serve();
  void serveClient(UniqueFd conn);

  UniqueFd lock;
  UniqueFd listener;
  std::string socketPath;
  std::string lockPath;
  HandoverFn onHandover;
  std::atomic<bool> stopping{false};
  std::thread thread;
  // Client threads that run now; the destructor waits for them.
  std::mutex clientsMu;
  std::condition_variable clientsDone;
  int clients = 0;
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

const std::string& SingleInstance::socketPath() const { return impl_->socketPath; }
const std::string& SingleInstance::lockPath() const { return impl_->lockPath; }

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
  // An existing entry is accepted here; the lstat below then refuses a symlink or foreign
  // directory in its place.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(SysError(Format("无法创建目录 %s", dir)));
  }
  struct stat st{};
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
  // For a directory "/run/user/1000", id "app" and uid 1000 this gives "/run/user/1000/app-1000".
  const std::string base = *dir + "/" + id + "-" + std::to_string(getuid());
  const std::string lockPath = base + ".lock";
  const std::string socketPath = base + ".sock";
  // The socket path's length is checked before locking, so a path too long to bind fails before
  // this process becomes primary.
  if (Result<struct sockaddr_un> a = SocketAddress(socketPath); !a.ok()) return a.error();

  // O_NOFOLLOW refuses a symlink planted at the lock file's path.
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return Error(SysError(Format("无法打开锁文件 %s", lockPath)));

  const std::string text = HandoverMessage(args);

  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;  // we are the primary
    if (errno != EWOULDBLOCK && errno != EINTR) return Error(SysError("flock"));
    // Every attempt shares one deadline, so `timeout` bounds the whole loop, retries included.
    Result<bool> handed = TryHandover(socketPath, text, deadline);
    if (!handed.ok()) return handed.error();
    if (*handed) return Outcome{};
    // The holder of the lock is between taking it and listening, or has just
    // ended; try both again until the deadline.
    if (Clock::now() >= deadline) {
      return Error(kNoAnswer);
    }
    std::this_thread::sleep_for(kRetryPause);
  }

  auto self = std::make_unique<Impl>();
  self->lock = std::move(lock);
  self->lockPath = lockPath;
  self->socketPath = socketPath;
  self->onHandover = std::move(onHandover);

  // A previous primary that crashed leaves its socket file behind.
  ::unlink(socketPath.c_str());
  Result<struct sockaddr_un> addr = SocketAddress(socketPath);
  self->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!self->listener) return Error(SysError("socket"));
  // The umask applies to the socket file bind creates, keeping it to the user; it is restored
  // right after.
  const mode_t oldMask = ::umask(077);
  const int bound = ::bind(self->listener.get(), reinterpret_cast<const struct sockaddr*>(&addr.value()),
                           sizeof(struct sockaddr_un));
  ::umask(oldMask);
  if (bound != 0) return Error(SysError(Format("无法绑定 %s", socketPath)));
  if (::listen(self->listener.get(), 16) != 0) return Error(SysError("listen"));
  // The Impl keeps its address once owned by SingleInstance, and the destructor joins the thread
  // before the Impl goes away.
  Impl* raw = self.get();
  self->thread = std::thread([raw] { raw->serve(); });
  return Outcome{std::unique_ptr<SingleInstance>(new SingleInstance(std::move(self)))};
}

bool SingleInstance::HeldByAnother(const Error& error) { return error.message() == kNoAnswer; }

void SingleInstance::Impl::serve() {
  for (;;) {
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The destructor's shutdown wakes accept4, so stopping is checked before any error handling.
    if (stopping.load()) return;
    if (!conn) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        // On a descriptor shortage the pause keeps the loop from spinning at full speed.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(kRetryPause);
        continue;
      }
      return;
    }
    {
      std::lock_guard<std::mutex> guard(clientsMu);
      // `conn` is closed when it leaves scope; the client reads no acknowledgement and TryHandover
      // tries again.
      if (clients >= kMaxClients) continue;  // closed; a real start tries again
      ++clients;
    }
    // The count rises before the thread starts, so the destructor cannot miss a client that is
    // just beginning.
    std::thread([this, c = std::move(conn)]() mutable {
      serveClient(std::move(c));
      std::lock_guard<std::mutex> guard(clientsMu);
      --clients;
      clientsDone.notify_all();
    }).detach();
  }
}

void SingleInstance::Impl::serveClient(UniqueFd conn) {
  const auto deadline = Clock::now() + kClientTimeout;
  std::string text;
  // On a failed or oversized read no acknowledgement is sent, so the client retries.
  if (!ReadToEnd(conn.get(), &text, kMaxMessage, deadline)) return;
  const Handover handover = ParseHandover(text);
  // Runs on this client's thread, possibly alongside other clients' calls.
  if (onHandover) onHandover(handover);
  WriteAll(conn.get(), kHandoverAck, deadline);
}

SingleInstance::~SingleInstance() {
  Impl& d = *impl_;
  d.stopping.store(true);
  // Shutting the listener down is what ends the blocking accept4 in serve.
  if (d.listener) ::shutdown(d.listener.get(), SHUT_RDWR);
  if (d.thread.joinable()) d.thread.join();
  // Clients end within their time limit.
  std::unique_lock<std::mutex> guard(d.clientsMu);
  // Detached client threads still use this Impl, so it must outlive all of them.
  d.clientsDone.wait(guard, [&d] { return d.clients == 0; });
  ::unlink(d.socketPath.c_str());
}

}  // namespace qelto
