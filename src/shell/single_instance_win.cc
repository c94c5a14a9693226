// The single-instance lock on Windows: a named mutex settles who is the
// primary, a named pipe carries the hand-over.
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "shell/single_instance.h"
#include "shell/single_instance_message.h"
#include "util/format.h"
#include "util/win_text.h"

namespace qelto {
namespace {

using Clock = std::chrono::steady_clock;
using namespace single_instance_internal;

constexpr DWORD kPipeBuffer = 4096;

std::string SysError(const std::string& what, DWORD code = ::GetLastError()) {
  return Format("%s: %s", what, win::ErrorText(code));
}

// Closes a kernel handle on destruction.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { Reset(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void Reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

// The user's SID as text ("S-1-5-21-…"): the per-user part of the names.
Result<std::string> UserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return Error(SysError("OpenProcessToken"));
  }
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return Error(SysError("GetTokenInformation"));
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return Error(SysError("ConvertSidToStringSid"));
  std::string sid = win::Narrow(text);
  ::LocalFree(text);
  return sid;
}

// A security descriptor that lets the user and the system in, nobody else.
class OwnerOnly {
 public:
  static Result<OwnerOnly> Make(const std::string& sid) {
    const std::wstring sddl = win::Widen(Format("D:P(A;;GA;;;%s)(A;;GA;;;SY)", sid));
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                                nullptr)) {
      return Error(SysError("ConvertStringSecurityDescriptorToSecurityDescriptor"));
    }
    OwnerOnly o;
    o.sd_ = sd;
    return o;
  }
  OwnerOnly(OwnerOnly&& o) noexcept : sd_(std::exchange(o.sd_, nullptr)) {}
  OwnerOnly& operator=(OwnerOnly&&) = delete;
  ~OwnerOnly() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  SECURITY_ATTRIBUTES* attributes() {
    sa_ = {sizeof sa_, sd_, FALSE};
    return &sa_;
  }

 private:
  OwnerOnly() = default;
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

// One overlapped read or write of exactly `size` bytes before `deadline`.
// False on a timeout (the operation is cancelled), an error or the peer's end.
bool PipeIo(HANDLE pipe, bool write, char* buf, DWORD size, Clock::time_point deadline) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return false;
  DWORD done = 0;
  while (done < size) {
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    ::ResetEvent(event.get());
    DWORD n = 0;
    const BOOL ok = write ? ::WriteFile(pipe, buf + done, size - done, &n, &ov)
                          : ::ReadFile(pipe, buf + done, size - done, &n, &ov);
    if (!ok) {
      if (::GetLastError() != ERROR_IO_PENDING) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
      if (::WaitForSingleObject(event.get(), wait) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe, &ov);
        ::GetOverlappedResult(pipe, &ov, &n, TRUE);
        return false;
      }
      if (!::GetOverlappedResult(pipe, &ov, &n, FALSE)) return false;
    } else if (!::GetOverlappedResult(pipe, &ov, &n, FALSE)) {
      return false;
    }
    if (n == 0) return false;
    done += n;
  }
  return true;
}

// Waits for the peer to close its end, so that what was written last is read
// before the pipe goes away.
void WaitForPeerEnd(HANDLE pipe, Clock::time_point deadline) {
  char byte;
  PipeIo(pipe, false, &byte, 1, deadline);
}

std::string LengthPrefixed(const std::string& message) {
  const uint32_t n = static_cast<uint32_t>(message.size());
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + message;
}

// One attempt to hand the start over. True when the primary acknowledged it;
// false when nobody listens (yet), every pipe instance is busy or the primary
// went away.
bool TryHandover(const std::wstring& pipeName, const std::string& message,
                 Clock::time_point deadline) {
  // Identification only: the primary may learn who we are, not act as us.
  Handle pipe(::CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                            nullptr));
  if (!pipe) {
    if (::GetLastError() == ERROR_PIPE_BUSY) ::WaitNamedPipeW(pipeName.c_str(), 50);
    return false;
  }
  std::string framed = LengthPrefixed(message);
  if (!PipeIo(pipe.get(), true, framed.data(), static_cast<DWORD>(framed.size()), deadline)) {
    return false;
  }
  char reply[sizeof kHandoverAck - 1];
  if (!PipeIo(pipe.get(), false, reply, sizeof reply, deadline)) return false;
  return std::memcmp(reply, kHandoverAck, sizeof reply) == 0;
}

// Owns the mutex on a thread of its own: a mutex belongs to the thread that
// took it, and this one lives exactly as long as the lock, whichever thread
// calls Acquire or destroys the instance.
class MutexHolder {
 public:
  explicit MutexHolder(Handle mutex) : mutex_(std::move(mutex)) {
    thread_ = std::thread([this] { run(); });
  }
  ~MutexHolder() {
    ::SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
  }

  // Waits up to `wait` for the mutex; true once this process owns it.
  bool WaitOwned(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, wait, [this] { return owned_ || failed_; });
    return owned_;
  }
  // Waits until the holder has tried once without waiting.
  void WaitFirstTry() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return tried_; });
  }
  bool failed() {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_;
  }

 private:
  void run() {
    DWORD r = ::WaitForSingleObject(mutex_.get(), 0);
    {
      std::lock_guard<std::mutex> lock(mu_);
      tried_ = true;
      cv_.notify_all();
    }
    if (r == WAIT_TIMEOUT) {
      HANDLE both[2] = {stop_.get(), mutex_.get()};
      r = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) return;  // given up, not owned
      r = (r == WAIT_OBJECT_0 + 1 || r == WAIT_ABANDONED_0 + 1) ? WAIT_OBJECT_0 : WAIT_FAILED;
    }
    // An abandoned mutex is ours all the same: its owner has died.
    const bool owned = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    {
      std::lock_guard<std::mutex> lock(mu_);
      owned_ = owned;
      failed_ = !owned;
      cv_.notify_all();
    }
    if (!owned) return;
    ::WaitForSingleObject(stop_.get(), INFINITE);
    ::ReleaseMutex(mutex_.get());
  }

  Handle mutex_;
  Handle stop_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::mutex mu_;
  std::condition_variable cv_;
  bool tried_ = false;
  bool owned_ = false;
  bool failed_ = false;
  std::thread thread_;
};

}  // namespace

struct SingleInstance::Impl {
  ~Impl();
  Result<Handle> newInstance(bool first);
  void serve(Handle pipe);
  void serveClient(Handle pipe);

  std::string pipeName;
  std::string mutexName;
  std::wstring widePipeName;
  std::unique_ptr<OwnerOnly> security;
  std::unique_ptr<MutexHolder> holder;
  HandoverFn onHandover;
  Handle stop{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::thread thread;
  std::mutex clientsMu;
  std::condition_variable clientsDone;
  int clients = 0;
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

const std::string& SingleInstance::socketPath() const { return impl_->pipeName; }
const std::string& SingleInstance::lockPath() const { return impl_->mutexName; }

bool SingleInstance::HeldByAnother(const Error& error) { return error.message() == kNoAnswer; }

Result<std::string> SingleInstance::Directory(const std::string& id) {
  Result<std::string> sid = UserSid();
  if (!sid.ok()) return sid.error();
  return Format("Local\\%s-%s", id, *sid);
}

Result<SingleInstance::Outcome> SingleInstance::Acquire(const std::string& id,
                                                        const std::vector<std::string>& args,
                                                        HandoverFn onHandover,
                                                        std::chrono::milliseconds timeout) {
  Result<std::string> sid = UserSid();
  if (!sid.ok()) return sid.error();
  Result<OwnerOnly> security = OwnerOnly::Make(*sid);
  if (!security.ok()) return security.error();

  auto self = std::make_unique<Impl>();
  self->mutexName = Format("Local\\%s-%s", id, *sid);
  self->pipeName = Format("\\\\.\\pipe\\%s-%s", id, *sid);
  self->widePipeName = win::Widen(self->pipeName);
  self->security = std::make_unique<OwnerOnly>(std::move(security).value());
  self->onHandover = std::move(onHandover);

  Handle mutex(::CreateMutexW(self->security->attributes(), FALSE,
                              win::Widen(self->mutexName).c_str()));
  if (!mutex) return Error(SysError(Format("无法创建互斥体 %s", self->mutexName)));
  auto holder = std::make_unique<MutexHolder>(std::move(mutex));
  holder->WaitFirstTry();

  const std::string text = HandoverMessage(args);
  const auto deadline = Clock::now() + timeout;
  while (!holder->WaitOwned(std::chrono::milliseconds(0))) {
    if (holder->failed()) return Error(SysError(Format("无法获得互斥体 %s", self->mutexName)));
    if (TryHandover(self->widePipeName, text, deadline)) return Outcome{};
    // The primary is between taking the mutex and listening, or has just
    // ended (then the holder gets the mutex); try both again until the
    // deadline.
    if (Clock::now() >= deadline) return Error(kNoAnswer);
    holder->WaitOwned(kRetryPause);
  }
  self->holder = std::move(holder);

  Result<Handle> first = self->newInstance(true);
  if (!first.ok()) return first.error();
  Impl* raw = self.get();
  self->thread = std::thread([raw, pipe = std::move(first).value()]() mutable {
    raw->serve(std::move(pipe));
  });
  return Outcome{std::unique_ptr<SingleInstance>(new SingleInstance(std::move(self)))};
}

Result<Handle> SingleInstance::Impl::newInstance(bool first) {
  // The first instance must be ours: a pipe of that name made by anyone else
  // makes this fail instead of letting them listen in.
  const DWORD openMode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  Handle pipe(::CreateNamedPipeW(widePipeName.c_str(), openMode,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                     PIPE_REJECT_REMOTE_CLIENTS,
                                 PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0,
                                 security->attributes()));
  if (!pipe) return Error(SysError(Format("无法创建管道 %s", pipeName)));
  return pipe;
}

void SingleInstance::Impl::serve(Handle pipe) {
  Handle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = connected.get();
    ::ResetEvent(connected.get());
    // An overlapped connect answers at once only when a client was quicker.
    bool ok = ::ConnectNamedPipe(pipe.get(), &ov) != 0;
    if (!ok) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_PIPE_CONNECTED) {
        ok = true;
      } else if (err == ERROR_IO_PENDING) {
        HANDLE both[2] = {stop.get(), connected.get()};
        if (::WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
          DWORD n;
          ::CancelIoEx(pipe.get(), &ov);
          ::GetOverlappedResult(pipe.get(), &ov, &n, TRUE);
          return;
        }
        DWORD n;
        ok = ::GetOverlappedResult(pipe.get(), &ov, &n, FALSE) != 0;
      }
    }
    if (::WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0) return;
    if (!ok) {
      // The client went away before we saw it: listen on this instance again.
      ::DisconnectNamedPipe(pipe.get());
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(clientsMu);
      if (clients >= kMaxClients) {
        ::DisconnectNamedPipe(pipe.get());  // a real start tries again
        continue;
      }
    }
    // The next client gets a fresh instance while this one is served.
    Result<Handle> next = newInstance(false);
    if (!next.ok()) {
      ::DisconnectNamedPipe(pipe.get());
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(clientsMu);
      ++clients;
    }
    std::thread([this, c = std::move(pipe)]() mutable {
      serveClient(std::move(c));
      std::lock_guard<std::mutex> guard(clientsMu);
      --clients;
      clientsDone.notify_all();
    }).detach();
    pipe = std::move(next).value();
  }
}

void SingleInstance::Impl::serveClient(Handle pipe) {
  const auto deadline = Clock::now() + kClientTimeout;
  unsigned char prefix[4];
  if (!PipeIo(pipe.get(), false, reinterpret_cast<char*>(prefix), 4, deadline)) return;
  const uint32_t size = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (uint32_t{prefix[3]} << 24);
  if (size > kMaxMessage) return;
  std::string text(size, '\0');
  if (size > 0 && !PipeIo(pipe.get(), false, text.data(), size, deadline)) return;
  const Handover handover = ParseHandover(text);
  if (onHandover) onHandover(handover);
  std::string ack = kHandoverAck;
  if (PipeIo(pipe.get(), true, ack.data(), static_cast<DWORD>(ack.size()), deadline)) {
    WaitForPeerEnd(pipe.get(), deadline);
  }
  ::DisconnectNamedPipe(pipe.get());
}

SingleInstance::Impl::~Impl() {
  ::SetEvent(stop.get());
  if (thread.joinable()) thread.join();
  // Clients end within their time limit.
  {
    std::unique_lock<std::mutex> guard(clientsMu);
    clientsDone.wait(guard, [this] { return clients == 0; });
  }
  holder.reset();  // releases the mutex
}

}  // namespace qelto
