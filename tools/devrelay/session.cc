#include "session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/server.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "util/format.h"
#include "util/log.h"

namespace devrelay {
namespace {

using Clock = std::chrono::steady_clock;
using qelto::Format;
using qelto::Logf;
using qelto::UniqueFd;

// Bytes taken from a channel that its target socket has not accepted yet. The
// rest waits in libssh's channel buffer, whose window then stops the client.
constexpr size_t kToSocketCap = 256 * 1024;
// Largest read from a target socket in one go (further bounded by the window).
constexpr size_t kReadChunk = 64 * 1024;
constexpr long kHandshakeTimeoutSeconds = 20;
constexpr std::chrono::seconds kLoginTimeout{60};
// A target that does not answer its TCP connect within this is refused.
constexpr int kTargetConnectTimeoutMs = 5000;

// Connects to "host:port" (the host may be a name or an IPv4/IPv6 address,
// IPv6 in brackets) with a time limit; returns a non-blocking socket.
qelto::Result<UniqueFd> ConnectTarget(const std::string& target) {
  auto colon = target.rfind(':');
  if (colon == std::string::npos) return Error("target has no port");
  std::string host = target.substr(0, colon);
  std::string port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Error(Format("resolve %s: %s", target, ::gai_strerror(rc)));
  }
  std::string why = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) continue;
    timeval tv{kTargetConnectTimeoutMs / 1000, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      timeval zero{0, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero);
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
      int on = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return fd;
    }
    why = std::strerror(errno);
  }
  ::freeaddrinfo(res);
  return Error(Format("connect %s: %s", target, why));
}

}  // namespace

// One channel of the session: an exec query or a direct-tcpip stream.
struct Chan {
  enum class Kind { kExec, kForward };
  Kind kind = Kind::kExec;
  ssh_channel ch = nullptr;
  Session::Impl* owner = nullptr;
  int serial = 0;
  bool dead = false;  // to be freed at the end of this pass
  ssh_channel_callbacks_struct cbs{};

  // Exec: the command, when its answer is due, and what is left to send.
  std::string command;
  bool execRequested = false;
  bool answered = false;
  Clock::time_point due;
  std::optional<int> exitStatus;
  // A raw answer sent again and again: the text and how many times more
  // (-1: without end).
  std::string repeatText;
  int64_t repeatsLeft = 0;

  // Both kinds: bytes for the channel that it has not taken yet.
  std::string toChannel;
  size_t toChannelOff = 0;

  // Forward: the target socket and the other direction.
  UniqueFd fd;
  std::string what;  // "host:port -> target" for log lines
  std::string toSocket;
  size_t toSocketOff = 0;
  bool leftover = false;  // libssh may still hold channel data for the socket
  bool pulling = false;   // inside our own read of the channel
  bool socketEof = false;
  bool eofSent = false;
  bool socketShut = false;
  bool socketFailed = false;  // a write to the target failed inside a callback
  short revents = 0;

  size_t pendingToChannel() const { return toChannel.size() - toChannelOff; }
  size_t pendingToSocket() const { return toSocket.size() - toSocketOff; }
};

class Session::Impl {
 public:
  Impl(Session* owner, Hub* hub, ssh_session s) : owner_(owner), hub_(hub), s_(s) {}

  void Run();

 private:
  static int onAuthPubkey(ssh_session, const char* user, ssh_key key, char sigState, void* ud);
  static ssh_channel onSessionChannel(ssh_session, void* ud);
  static void onGlobalRequest(ssh_session, ssh_message msg, void* ud);
  static int onMessage(ssh_session, ssh_message msg, void* ud);
  static int onExec(ssh_session, ssh_channel, const char* command, void* ud);
  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* ud);
  static void onLog(int priority, const char* function, const char* message, void* ud);

  int openForward(ssh_message msg);
  void serviceExec(Chan* c, Clock::time_point now);
  void serviceForward(Chan* c, bool writePending);
  bool flushToChannel(Chan* c);
  // Puts the next part of a repeated raw answer into the channel's buffer.
  void refillRepeat(Chan* c);
  bool flushToSocket(Chan* c);
  void finish(Chan* c, const char* why);
  void reap();
  void log(const std::string& line) const { Logf("[devrelay] #%d %s", owner_->id(), line); }
  bool verbose() const { return hub_->state()->verbose; }

  Session* owner_;
  Hub* hub_;
  ssh_session s_;
  std::shared_ptr<ssh_key_struct> key_;  // the account's key, once logged in
  bool badSignature_ = false;            // libssh dropped a login with a bad signature
  std::string peer_;
  int nextSerial_ = 1;
  std::vector<std::unique_ptr<Chan>> chans_;
  ssh_server_callbacks_struct serverCbs_{};
  ssh_callbacks_struct cbs_{};
  std::vector<char> buf_ = std::vector<char>(kToSocketCap);
};

// --- callbacks (run inside ssh_event_dopoll on the session's thread) ---------

int Session::Impl::onAuthPubkey(ssh_session, const char* user, ssh_key key, char sigState, void* ud) {
  auto* self = static_cast<Impl*>(ud);
  auto state = self->hub_->state();
  if (state->loginUser != user) {
    self->log(Format("refused user %s", user));
    self->hub_->stats.authRefused++;
    return SSH_AUTH_DENIED;
  }
  const Account* acct = state->FindAccount(key);
  if (!acct) {
    self->hub_->stats.authRefused++;
    self->log("refused an unknown public key");
    return SSH_AUTH_DENIED;
  }
  // libssh answers success to whatever SUCCESS we return, so a signature that
  // did not verify must be refused here. STATE_NONE is the client asking
  // whether the key would do (no signature yet).
  if (sigState == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;
  if (sigState != SSH_PUBLICKEY_STATE_VALID) {
    self->hub_->stats.authRefused++;
    self->log("refused a public key with a bad signature");
    return SSH_AUTH_DENIED;
  }
  self->key_ = acct->key;
  self->hub_->stats.authenticated++;
  ssh_set_log_level(SSH_LOG_NOLOG);  // logged in: stop listening to the log
  self->log(Format("logged in: user_id %s username %s", acct->userID.dump(),
                   acct->username.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  return SSH_AUTH_SUCCESS;
}

// libssh 0.10 drops a public-key login whose signature does not verify
// before any callback runs, and answers nothing: the client would wait until
// the login time limit. Its log line is the only sign, so until the login the
// session's thread (libssh's log settings are per thread) listens to the log.
void Session::Impl::onLog(int, const char* function, const char* message, void* ud) {
  if (!ud || !message) return;
  if (std::strstr(message, "Received an invalid signature from peer") &&
      (!function || std::strstr(function, "userauth"))) {
    static_cast<Impl*>(ud)->badSignature_ = true;
  }
}

ssh_channel Session::Impl::onSessionChannel(ssh_session, void* ud) {
  auto* self = static_cast<Impl*>(ud);
  if (!self->key_) return nullptr;
  ssh_channel ch = ssh_channel_new(self->s_);
  if (!ch) return nullptr;
  auto c = std::make_unique<Chan>();
  c->kind = Chan::Kind::kExec;
  c->ch = ch;
  c->owner = self;
  c->serial = self->nextSerial_++;
  c->cbs.userdata = c.get();
  c->cbs.channel_exec_request_function = &Impl::onExec;
  ssh_callbacks_init(&c->cbs);
  ssh_set_channel_callbacks(ch, &c->cbs);
  self->chans_.push_back(std::move(c));
  return ch;
}

int Session::Impl::onExec(ssh_session, ssh_channel, const char* command, void* ud) {
  auto* c = static_cast<Chan*>(ud);
  Impl* self = c->owner;
  self->hub_->stats.execs++;
  std::string cmd = command ? command : "";
  if (c->execRequested || (cmd != "info" && cmd != "list")) {
    self->log(Format("refused exec %s", cmd));
    return SSH_ERROR;
  }
  // The answer goes out from the loop: libssh sends the request's success
  // reply only after this callback returns.
  c->command = cmd;
  c->execRequested = true;
  c->due = Clock::now() + self->hub_->state()->faults.commandDelay;
  if (self->verbose()) self->log(Format("exec %s", cmd));
  return SSH_OK;
}

void Session::Impl::onGlobalRequest(ssh_session, ssh_message msg, void* ud) {
  auto* self = static_cast<Impl*>(ud);
  if (ssh_message_subtype(msg) != SSH_GLOBAL_REQUEST_KEEPALIVE) {
    ssh_message_reply_default(msg);
    return;
  }
  self->hub_->stats.keepAlives++;
  // The reply must be sent here: libssh frees the message after the callback.
  switch (self->hub_->state()->faults.keepAlive) {
    case Faults::KeepAlive::kSuccess:
      ssh_message_global_request_reply_success(msg, 0);
      break;
    case Faults::KeepAlive::kFailure:
      ssh_message_reply_default(msg);
      break;
    case Faults::KeepAlive::kNone:
      break;
  }
}

int Session::Impl::onMessage(ssh_session, ssh_message msg, void* ud) {
  auto* self = static_cast<Impl*>(ud);
  if (ssh_message_type(msg) == SSH_REQUEST_CHANNEL_OPEN &&
      ssh_message_subtype(msg) == SSH_CHANNEL_DIRECT_TCPIP) {
    return self->openForward(msg);
  }
  return 1;  // not ours: libssh sends its default (refusing) reply
}

int Session::Impl::openForward(ssh_message msg) {
  const char* hostC = ssh_message_channel_request_open_destination(msg);
  std::string host = hostC ? hostC : "";
  int port = ssh_message_channel_request_open_destination_port(msg);
  auto refuse = [&](const std::string& why) {
    hub_->stats.channelsRefused++;
    log(Format("refused direct-tcpip %s:%d: %s", host, port, why));
    return 1;
  };
  if (!key_) return refuse("not logged in");
  auto state = hub_->state();
  const Account* acct = state->FindAccount(key_.get());
  if (!acct) return refuse("account no longer exists");
  auto target = acct->TargetFor(host, port);
  if (!target) return refuse("no such device for this account");
  auto fd = ConnectTarget(*target);
  if (!fd.ok()) return refuse(fd.error().message());
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
  if (!ch) {
    log(Format("direct-tcpip %s:%d: accepting the channel failed", host, port));
    return 0;
  }
  auto c = std::make_unique<Chan>();
  c->kind = Chan::Kind::kForward;
  c->ch = ch;
  c->owner = this;
  c->serial = nextSerial_++;
  c->fd = std::move(fd).value();
  c->what = Format("%s:%d -> %s", host, port, *target);
  c->cbs.userdata = c.get();
  c->cbs.channel_data_function = &Impl::onData;
  ssh_callbacks_init(&c->cbs);
  ssh_set_channel_callbacks(ch, &c->cbs);
  hub_->stats.channels++;
  hub_->stats.channelsTotal++;
  if (state->verbose) log(Format("channel %d open: %s", c->serial, c->what));
  chans_.push_back(std::move(c));
  return 0;
}

int Session::Impl::onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* ud) {
  auto* c = static_cast<Chan*>(ud);
  if (c->dead || !c->fd) return int(len);  // nowhere to go: discard
  // Keep the byte order: while older bytes wait, new ones stay in libssh.
  if (c->pulling || c->pendingToSocket() > 0) {
    c->leftover = true;
    return 0;
  }
  ssize_t n = ::send(c->fd.get(), data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) {
      c->leftover = true;
      return 0;
    }
    c->socketFailed = true;  // the loop closes the channel
    return int(len);
  }
  if (size_t(n) < len) c->leftover = true;
  return int(n);
}

// --- the loop ------------------------------------------------------------------

bool Session::Impl::flushToChannel(Chan* c) {
  while (c->pendingToChannel() > 0) {
    uint32_t win = ssh_channel_window_size(c->ch);
    if (win == 0) return true;
    size_t n = std::min<size_t>(c->pendingToChannel(), win);
    int w = ssh_channel_write(c->ch, c->toChannel.data() + c->toChannelOff, uint32_t(n));
    if (w < 0) return false;
    c->toChannelOff += size_t(w);
    if (size_t(w) < n) return true;
  }
  c->toChannel.clear();
  c->toChannelOff = 0;
  return true;
}

bool Session::Impl::flushToSocket(Chan* c) {
  while (c->pendingToSocket() > 0) {
    ssize_t n = ::send(c->fd.get(), c->toSocket.data() + c->toSocketOff, c->pendingToSocket(),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    c->toSocketOff += size_t(n);
  }
  c->toSocket.clear();
  c->toSocketOff = 0;
  return true;
}

void Session::Impl::serviceExec(Chan* c, Clock::time_point now) {
  if (ssh_channel_is_closed(c->ch)) {
    c->dead = true;
    return;
  }
  if (!c->execRequested || now < c->due) return;
  if (!c->answered) {
    auto state = hub_->state();
    const Account* acct = key_ ? state->FindAccount(key_.get()) : nullptr;
    const CommandFault& fault = c->command == "info" ? state->faults.info : state->faults.list;
    c->toChannel = CommandOutput(c->command, acct, fault);
    c->exitStatus = fault.exitStatus;
    c->answered = true;
    if (fault.output == CommandFault::Output::kRaw && fault.repeat != 1 && !fault.raw.empty()) {
      c->repeatText = fault.raw;
      c->repeatsLeft = fault.repeat < 0 ? -1 : fault.repeat - 1;
    }
  }
  if (!flushToChannel(c)) {
    c->dead = true;
    return;
  }
  if (c->pendingToChannel() == 0 && c->repeatsLeft != 0) refillRepeat(c);
  if (c->pendingToChannel() > 0) return;
  if (c->exitStatus) ssh_channel_request_send_exit_status(c->ch, *c->exitStatus);
  ssh_channel_send_eof(c->ch);
  ssh_channel_close(c->ch);
  c->dead = true;
}

void Session::Impl::refillRepeat(Chan* c) {
  // About 64 KiB per refill: the loop comes back while the window allows.
  c->toChannel.clear();
  c->toChannelOff = 0;
  while (c->repeatsLeft != 0 && c->toChannel.size() < (64u << 10)) {
    c->toChannel += c->repeatText;
    if (c->repeatsLeft > 0) --c->repeatsLeft;
  }
}

void Session::Impl::finish(Chan* c, const char* why) {
  if (verbose()) log(Format("channel %d closed (%s): %s", c->serial, why, c->what));
  c->dead = true;
}

void Session::Impl::serviceForward(Chan* c, bool writePending) {
  if (ssh_channel_is_closed(c->ch)) return finish(c, "client closed");
  if (c->socketFailed || (c->revents & POLLERR)) return finish(c, "target socket error");

  // Channel -> target socket: first what we hold, then what libssh holds.
  if (!flushToSocket(c)) return finish(c, "target write failed");
  while (c->pendingToSocket() == 0 && c->leftover) {
    c->pulling = true;
    int n = ssh_channel_read_nonblocking(c->ch, buf_.data(), uint32_t(buf_.size()), 0);
    c->pulling = false;
    if (n < 0) return finish(c, "channel read failed");
    if (n < int(buf_.size())) c->leftover = false;
    if (n == 0) break;
    c->toSocket.assign(buf_.data(), size_t(n));
    c->toSocketOff = 0;
    if (!flushToSocket(c)) return finish(c, "target write failed");
  }
  if (!c->socketShut && c->pendingToSocket() == 0 && !c->leftover && ssh_channel_is_eof(c->ch)) {
    ::shutdown(c->fd.get(), SHUT_WR);
    c->socketShut = true;
  }

  // Target socket -> channel, within the client's window.
  if (!flushToChannel(c)) return finish(c, "channel write failed");
  if (c->pendingToChannel() == 0 && !c->socketEof && !writePending &&
      (c->revents & (POLLIN | POLLHUP))) {
    uint32_t win = ssh_channel_window_size(c->ch);
    if (win > 0) {
      size_t want = std::min<size_t>(kReadChunk, win);
      ssize_t n = ::recv(c->fd.get(), buf_.data(), want, MSG_DONTWAIT);
      if (n == 0) {
        c->socketEof = true;
      } else if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) return finish(c, "target read failed");
      } else {
        int w = ssh_channel_write(c->ch, buf_.data(), uint32_t(n));
        if (w < 0) return finish(c, "channel write failed");
        if (w < n) {
          c->toChannel.assign(buf_.data() + w, size_t(n - w));
          c->toChannelOff = 0;
        }
      }
    }
  }
  if (c->socketEof && c->pendingToChannel() == 0 && !c->eofSent) {
    ssh_channel_send_eof(c->ch);
    c->eofSent = true;
  }
  if (c->eofSent && c->socketShut) return finish(c, "both sides done");
}

void Session::Impl::reap() {
  // Take the dead ones out first: freeing a channel may run libssh's packet
  // handling, whose callbacks can open a new channel and grow chans_.
  std::vector<std::unique_ptr<Chan>> dead;
  for (auto& c : chans_) {
    if (c->dead) dead.push_back(std::move(c));
  }
  std::erase(chans_, nullptr);
  for (auto& c : dead) {
    if (c->kind == Chan::Kind::kForward) hub_->stats.channels--;
    // Closes the channel if it is still open; libssh keeps the channel until
    // the client confirms the close, and data arriving meanwhile would run the
    // callbacks, which live in *c: take them away first.
    ssh_remove_channel_callbacks(c->ch, &c->cbs);
    ssh_channel_free(c->ch);
  }
}

void Session::Impl::Run() {
  long timeout = kHandshakeTimeoutSeconds;
  ssh_options_set(s_, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_set_auth_methods(s_, SSH_AUTH_METHOD_PUBLICKEY);
  serverCbs_.userdata = this;
  serverCbs_.auth_pubkey_function = &Impl::onAuthPubkey;
  serverCbs_.channel_open_request_session_function = &Impl::onSessionChannel;
  ssh_callbacks_init(&serverCbs_);
  ssh_set_server_callbacks(s_, &serverCbs_);
  cbs_.userdata = this;
  cbs_.global_request_function = &Impl::onGlobalRequest;
  ssh_callbacks_init(&cbs_);
  ssh_set_callbacks(s_, &cbs_);
  ssh_set_message_callback(s_, &Impl::onMessage, this);
  ssh_set_log_userdata(this);
  ssh_set_log_callback(&Impl::onLog);
  ssh_set_log_level(SSH_LOG_PACKET);
  struct LogReset {
    ~LogReset() {
      ssh_set_log_level(SSH_LOG_NOLOG);
      ssh_set_log_userdata(nullptr);
    }
  } logReset;

  if (ssh_handle_key_exchange(s_) != SSH_OK) {
    if (!owner_->dropped_.load()) log(Format("key exchange failed: %s", ssh_get_error(s_)));
    return;
  }
  ssh_set_blocking(s_, 0);
  ssh_event ev = ssh_event_new();
  ssh_event_add_session(ev, s_);
  const int sfd = ssh_get_fd(s_);
  const auto loginDeadline = Clock::now() + kLoginTimeout;
  std::string endReason = "client left";
  std::vector<pollfd> fds;
  std::vector<Chan*> polled;

  for (;;) {
    if (owner_->dropped_.load()) {
      endReason = "dropped";
      break;
    }
    const bool writePending = (ssh_get_status(s_) & SSH_WRITE_PENDING) != 0;
    auto now = Clock::now();
    int timeoutMs = -1;
    auto consider = [&](Clock::time_point t) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
      int v = int(std::max<int64_t>(0, std::min<int64_t>(ms, 60000)));
      if (timeoutMs < 0 || v < timeoutMs) timeoutMs = v;
    };
    if (!key_) consider(loginDeadline);

    fds.clear();
    polled.clear();
    fds.push_back({owner_->wake_.get(), POLLIN, 0});
    fds.push_back({sfd, short(POLLIN | (writePending ? POLLOUT : 0)), 0});
    for (auto& c : chans_) {
      c->revents = 0;
      if (c->kind == Chan::Kind::kExec) {
        if (c->execRequested && !c->answered) consider(c->due);
        if (c->answered && c->pendingToChannel() > 0 && ssh_channel_window_size(c->ch) > 0) timeoutMs = 0;
        continue;
      }
      short want = 0;
      if (!c->socketEof && c->pendingToChannel() == 0 && !writePending &&
          ssh_channel_window_size(c->ch) > 0) {
        want |= POLLIN;
      }
      if (c->pendingToSocket() > 0 || c->leftover) want |= POLLOUT;
      if (c->pendingToChannel() > 0 && ssh_channel_window_size(c->ch) > 0) timeoutMs = 0;
      if (want) {
        fds.push_back({c->fd.get(), want, 0});
        polled.push_back(c.get());
      }
    }
    int rc = ::poll(fds.data(), fds.size(), timeoutMs);
    if (rc < 0 && errno != EINTR) {
      endReason = Format("poll: %s", std::strerror(errno));
      break;
    }
    if (fds[0].revents) {
      uint64_t v;
      (void)!::read(owner_->wake_.get(), &v, sizeof v);
    }
    for (size_t i = 0; i < polled.size(); ++i) polled[i]->revents = fds[i + 2].revents;

    // Let libssh read and write its socket and run the callbacks; a few
    // rounds while the socket stays readable, so that one wake-up moves more
    // than one read's worth of packets.
    bool broken = false;
    for (int round = 0; round < 32; ++round) {
      if (ssh_event_dopoll(ev, 0) == SSH_ERROR) {
        broken = true;
        break;
      }
      pollfd p{sfd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
    }
    if (broken || (ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
      const char* err = ssh_get_error(s_);
      if (err && *err) endReason = Format("connection ended: %s", err);
      break;
    }

    if (badSignature_) {
      hub_->stats.authRefused++;
      log("refused a public key with a bad signature");
      endReason = "login with a bad signature";
      break;
    }

    now = Clock::now();
    const bool pendingNow = (ssh_get_status(s_) & SSH_WRITE_PENDING) != 0;
    // Index loop: callbacks run from the services below may add channels.
    for (size_t i = 0; i < chans_.size(); ++i) {
      Chan* c = chans_[i].get();
      if (c->dead) continue;
      if (c->kind == Chan::Kind::kExec) {
        serviceExec(c, now);
      } else {
        serviceForward(c, pendingNow);
      }
    }
    reap();
    if (!key_ && Clock::now() >= loginDeadline) {
      endReason = "no login in time";
      break;
    }
  }

  for (auto& c : chans_) c->dead = true;
  reap();
  ssh_event_remove_session(ev, s_);
  ssh_event_free(ev);
  log(Format("session ended: %s", endReason));
}

// --- Session ---------------------------------------------------------------------

Session::Session(Hub* hub, ssh_session session, int id)
    : hub_(hub), session_(session), id_(id), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Session::~Session() {
  if (thread_.joinable()) thread_.join();
  if (session_) ssh_free(session_);
}

void Session::Start(int onExit) { thread_ = std::thread([this, onExit] { run(onExit); }); }

void Session::Drop() {
  dropped_.store(true);
  {
    qelto::MutexLock l(&fdMu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void Session::run(int onExit) {
  hub_->stats.sessions++;
  hub_->stats.sessionsTotal++;
  {
    qelto::MutexLock l(&fdMu_);
    fd_ = ssh_get_fd(session_);
    if (dropped_.load() && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  {
    Impl impl(this, hub_, session_);
    impl.Run();
  }
  {
    qelto::MutexLock l(&fdMu_);
    fd_ = -1;
  }
  if (dropped_.load()) {
    ssh_silent_disconnect(session_);
  } else {
    ssh_disconnect(session_);
  }
  ssh_free(session_);
  session_ = nullptr;
  hub_->stats.sessions--;
  finished_.store(true);
  uint64_t one = 1;
  (void)!::write(onExit, &one, sizeof one);
}

}  // namespace devrelay
