#include "relay/session_loop.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive
#include <pthread.h>

#include <algorithm>
#include <sstream>

#include "relay/cipher_order.h"
#include "relay/forward_conn.h"
#include "relay/loop_session.h"
#include "relay/socket_io.h"
#include "util/format.h"
#include "util/log.h"

namespace qelto {

namespace {

using Clock = std::chrono::steady_clock;

std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return Format("%ds", d.count() / 1000);
  return Format("%dms", d.count());
}

// The host key algorithms to offer for the pinned key: its own type, and for
// an RSA key the SHA-2 signature forms (RFC 8332) first, since current
// servers refuse "ssh-rsa" (SHA-1) signatures; "ssh-rsa" stays last for a
// server that knows nothing else.
const char* HostKeyAlgorithms(ssh_key pinned) {
  if (ssh_key_type(pinned) == SSH_KEYTYPE_RSA) return "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
  return ssh_key_type_to_char(ssh_key_type(pinned));
}

// "SHA256:..." of a key, with its type name in front.
std::string Fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  std::string out = ssh_key_type_to_char(ssh_key_type(key)) ? ssh_key_type_to_char(ssh_key_type(key)) : "?";
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) == 0) {
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    if (fp) {
      out += " ";
      out += fp;
      ssh_string_free_char(fp);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  return out;
}

// Parses the pin, an OpenSSH public key line ("type base64 [comment]").
Result<ssh_key> ParseHostKey(const std::string& line) {
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  if (type.empty() || b64.empty()) return Error("no relay host key is configured");
  const enum ssh_keytypes_e t = ssh_key_type_from_name(type.c_str());
  if (t == SSH_KEYTYPE_UNKNOWN) return Error("relay host key setting: unknown key type " + type);
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), t, &key) != SSH_OK || !key) {
    return Error("relay host key setting: unreadable key");
  }
  return key;
}

}  // namespace

std::string SshError(ssh_session s) {
  const char* e = s ? ssh_get_error(s) : nullptr;
  return (e && *e) ? e : "unknown SSH error";
}

// ---------------------------------------------------------------------------
// Loop-thread state.

struct SessionLoop::Listener {
  uint64_t id = 0;
  UniqueSocket fd;
  uint16_t localPort = 0;
  std::string host;
  uint16_t targetPort = 0;
  std::optional<Clock::time_point> pausedUntil;
  std::shared_ptr<ForwardCounters> counters;  // may be null
};

struct SessionLoop::Query {
  enum Phase { kOpening, kExec, kReading };
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  Phase phase = kOpening;
  std::string command;
  std::chrono::milliseconds timeout{0};
  Clock::time_point deadline;
  CommandResult result;
  int exitStatus = -1;
  std::string exitSignal;
  bool eof = false;
  bool closed = false;
  bool tooLong = false;  // more than kMaxQueryOutput came; the rest is dropped
  std::promise<CommandResult> done;
};

// ---------------------------------------------------------------------------

SessionLoop::Key::~Key() {
  if (key_ && loop_) {
    ssh_key k = static_cast<ssh_key>(key_);
    loop_->Call([k] {
      ssh_key_free(k);
      return 0;
    });
  }
}

SessionLoop::SessionLoop() : SessionLoop(Limits{}) {}

SessionLoop::SessionLoop(Limits limits)
    : limits_(limits),
      scratch_(std::max(limits.recvWindow, limits.chunk)) {
  ssh_init();
  thread_ = std::thread([this] { Run(); });
  pthread_setname_np(thread_.native_handle(), "qelto-ssh");
}

SessionLoop::~SessionLoop() {
  {
    MutexLock lock(&taskMu_);
    quit_ = true;
  }
  wake_.Signal();
  thread_.join();
}

void SessionLoop::Post(std::function<void()> task) {
  {
    MutexLock lock(&taskMu_);
    tasks_.push_back(std::move(task));
  }
  wake_.Signal();
}

template <class F>
auto SessionLoop::Call(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  std::promise<R> p;
  auto f = p.get_future();
  Post([&] { p.set_value(fn()); });
  return f.get();
}

Result<SessionLoop::Key> SessionLoop::ImportKey(const SecretBytes& pem) {
  return Call([&]() -> Result<Key> {
    ssh_key key = nullptr;
    const char* text = reinterpret_cast<const char*>(pem.data());
    if (pem.size() == 0 || text[pem.size() - 1] != '\0') return Error("key text is not terminated");
    if (ssh_pki_import_privkey_base64(text, nullptr, nullptr, nullptr, &key) != SSH_OK || !key) {
      return Error("libssh cannot import the Ed25519 key");
    }
    return Key(this, key);
  });
}

Result<uint64_t> SessionLoop::Login(LoginParams params, Key* key) {
  auto fut = Call([&]() -> std::future<Result<uint64_t>> {
    std::promise<Result<uint64_t>> p;
    auto f = p.get_future();
    if (session_) EndSession("ssh: a new login replaces the session");
    auto pinned = ParseHostKey(params.hostKeyLine);
    if (!pinned.ok()) {
      p.set_value(pinned.error());
      return f;
    }
    auto ss = std::make_unique<Session>();
    ss->pinned = pinned.value();
    ss->id = nextId_++;
    ss->key = static_cast<ssh_key>(key->key_);
    ss->timeout = params.timeout;
    ss->deadline = Clock::now() + params.timeout;
    ss->addr = params.host;
    ss->s = ssh_new();
    if (!ss->s) {
      p.set_value(Error("ssh: out of memory"));
      return f;
    }
    // The agent's own settings only: no ~/.ssh/config, no system ssh_config, no
    // known_hosts (the host key is pinned below).
    bool no = false;
    socket_t fd = params.socket.Release();
    ss->fd = fd;
    ss->fdId = IdentifySocket(fd);
    if (static_cast<uint64_t>(fd) > 0xffff) {
      // libssh 0.10 keeps only the low 16 bits of the socket it is given.
      p.set_value(Error(Format("ssh: socket number %d is beyond what libssh can take", static_cast<uint64_t>(fd))));
      return f;
    }
    int verbosity = SSH_LOG_NOLOG;
    ssh_options_set(ss->s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(ss->s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(ss->s, SSH_OPTIONS_HOST, params.host.c_str());
    ssh_options_set(ss->s, SSH_OPTIONS_USER, params.user.c_str());
    ssh_options_set(ss->s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(ss->s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(ss->s, SSH_OPTIONS_HOSTKEYS, HostKeyAlgorithms(ss->pinned));
    if (const std::string ciphers = OfferedCiphers(); !ciphers.empty()) {
      ssh_options_set(ss->s, SSH_OPTIONS_CIPHERS_C_S, ciphers.c_str());
      ssh_options_set(ss->s, SSH_OPTIONS_CIPHERS_S_C, ciphers.c_str());
    }
    ssh_options_set(ss->s, SSH_OPTIONS_FD, &fd);
    ssh_set_blocking(ss->s, 0);
    ssh_set_counters(ss->s, &ss->bytes, &ss->packets);
    ss->login.emplace(std::move(p));
    session_ = std::move(ss);
    StepLogin(Clock::now());
    return f;
  });
  return fut.get();
}

void SessionLoop::StepLogin(Clock::time_point now) {
  Session* ss = session_.get();
  if (!ss || !ss->login) return;
  if (ss->phase == Session::kHandshake) {
    const int rc = ssh_connect(ss->s);
    if (rc == SSH_AGAIN) {
      if (now >= ss->deadline) FailLogin(Error(Format("ssh handshake with %s: no answer within %s", ss->addr, Seconds(ss->timeout))));
      return;
    }
    if (rc != SSH_OK) return FailLogin(Error(SshError(ss->s)));
    // The key exchange proved that the server holds this key; it must be the
    // relay's before anything of ours goes out.
    ssh_key server = nullptr;
    if (ssh_get_server_publickey(ss->s, &server) != SSH_OK || !server) {
      return FailLogin(Error("ssh: the server presented no host key"));
    }
    const bool same = ssh_key_cmp(server, ss->pinned, SSH_KEY_CMP_PUBLIC) == 0;
    const std::string got = Fingerprint(server);
    ssh_key_free(server);
    if (!same) {
      return FailLogin(Error(Format("relay host key mismatch: the server presented %s, expected %s",
                                    got, Fingerprint(ss->pinned))));
    }
    ss->phase = Session::kAuth;
  }
  if (ss->phase == Session::kAuth) {
    const int rc = ssh_userauth_publickey(ss->s, nullptr, ss->key);
    if (rc == SSH_AUTH_AGAIN) {
      if (now >= ss->deadline) FailLogin(Error(Format("ssh authentication with %s: no answer within %s", ss->addr, Seconds(ss->timeout))));
      return;
    }
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
      return FailLogin(Error("ssh: the relay refused the key (" + SshError(ss->s) + ")"));
    }
    if (rc != SSH_AUTH_SUCCESS) return FailLogin(Error(SshError(ss->s)));
    ss->key = nullptr;
    ss->ev = ssh_event_new();
    if (!ss->ev || ssh_event_add_session(ss->ev, ss->s) != SSH_OK) {
      return FailLogin(Error("ssh: cannot watch the session"));
    }
    ss->phase = Session::kReady;
    auto p = std::move(*ss->login);
    ss->login.reset();
    p.set_value(ss->id);
  }
}

void SessionLoop::FailLogin(const Error& cause) {
  auto p = std::move(*session_->login);
  session_->login.reset();
  session_->key = nullptr;
  session_.reset();
  p.set_value(cause);
}

void SessionLoop::CloseSession(uint64_t id) {
  Call([&] {
    if (session_ && session_->id == id) EndSession("ssh: session closed");
    return 0;
  });
}

// Ends the session and everything that runs on it. Forwarded connections log
// their end the way they would if the channel had failed under them.
void SessionLoop::EndSession(const std::string& reason) {
  if (!session_) return;
  if (session_->login) FailLogin(Error(reason));
  if (!session_) return;
  FailEverything(session_.get(), reason);
  session_.reset();
}

// The SSH connection broke under a live session. The session object stays
// (the owner clears it), but nothing more can run on it.
void SessionLoop::MarkDead(const std::string& reason) {
  Session* ss = session_.get();
  ss->phase = Session::kDead;
  ss->deadReason = reason;
  FailEverything(ss, reason);
  if (onDead_) onDead_(ss->id);
}

void SessionLoop::OnSessionDead(std::function<void(uint64_t id)> handler) {
  Call([&] {
    onDead_ = std::move(handler);
    return 0;
  });
}

// Fails every connection, query and keep-alive probe that runs on `ss`.
void SessionLoop::FailEverything(Session* ss, const std::string& reason) {
  for (auto& c : conns_) {
    if (c->state == Conn::kOpening) FailOpen(c.get(), reason);
    else if (c->state == Conn::kOpen) FinishConn(c.get(), true);
  }
  for (auto& q : queries_) {
    if (q->phase == Query::kOpening) q->result.openError = Error(reason);
    else q->result.commandError = Error(reason);
    FinishQuery(q.get());
  }
  queries_.clear();
  for (auto& k : ss->keepAlives) k.done.set_value(Error(reason));
  ss->keepAlives.clear();
}

Status SessionLoop::KeepAlive(uint64_t id, std::chrono::milliseconds timeout) {
  auto fut = Call([&]() -> std::future<Status> {
    std::promise<Status> p;
    auto f = p.get_future();
    Session* ss = session_.get();
    if (!ss || ss->id != id) {
      p.set_value(Error("ssh: session closed"));
      return f;
    }
    if (ss->phase == Session::kDead) {
      p.set_value(Error(ss->deadReason));
      return f;
    }
    // Take in whatever already waits in the socket, so that only packets sent
    // after the keep-alive count as an answer.
    for (int i = 0; i < 128; ++i) {
      const uint64_t before = ss->bytes.in_bytes;
      ssh_event_dopoll(ss->ev, 0);
      if (ss->bytes.in_bytes == before || !ssh_is_connected(ss->s)) break;
    }
    KeepAliveWait& k = ss->keepAlives.emplace_back();
    k.startPackets = ss->packets.in_packets;
    k.timeout = timeout;
    k.deadline = Clock::now() + timeout;
    k.done = std::move(p);
    // The first call collects the answer to an earlier keep-alive, if one is
    // recorded, the second sends; libssh never has two outstanding.
    ssh_send_keepalive(ss->s);
    ssh_send_keepalive(ss->s);
    return f;
  });
  return fut.get();
}

SessionLoop::CommandResult SessionLoop::RunCommand(uint64_t id, const std::string& command,
                                                   std::chrono::milliseconds timeout) {
  auto fut = Call([&]() -> std::future<CommandResult> {
    auto q = std::make_unique<Query>();
    auto f = q->done.get_future();
    Session* ss = session_.get();
    if (!ss || ss->id != id || ss->phase != Session::kReady) {
      q->result.openError = Error(ss && ss->id == id && ss->phase == Session::kDead ? ss->deadReason
                                                                                 : "ssh: session closed");
      q->done.set_value(std::move(q->result));
      return f;
    }
    q->ch = ssh_channel_new(ss->s);
    if (!q->ch) {
      q->result.openError = Error(SshError(ss->s));
      q->done.set_value(std::move(q->result));
      return f;
    }
    q->command = command;
    q->timeout = timeout;
    q->deadline = Clock::now() + timeout;
    Query* raw = q.get();
    q->cb.userdata = raw;
    q->cb.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int, void* ud) -> int {
      auto* query = static_cast<Query*>(ud);
      // Taken either way, so the window stays open until the loop closes
      // the channel; only kept up to the bound.
      if (query->tooLong || query->result.output.size() + len > kMaxQueryOutput) {
        query->tooLong = true;
      } else {
        query->result.output.append(static_cast<const char*>(data), len);
      }
      return static_cast<int>(len);
    };
    q->cb.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* ud) {
      static_cast<Query*>(ud)->exitStatus = status;
    };
    q->cb.channel_exit_signal_function = [](ssh_session, ssh_channel, const char* sig, int, const char*,
                                            const char*, void* ud) {
      static_cast<Query*>(ud)->exitSignal = sig ? sig : "?";
    };
    q->cb.channel_eof_function = [](ssh_session, ssh_channel, void* ud) { static_cast<Query*>(ud)->eof = true; };
    q->cb.channel_close_function = [](ssh_session, ssh_channel, void* ud) {
      static_cast<Query*>(ud)->closed = true;
    };
    ssh_callbacks_init(&q->cb);
    ssh_set_channel_callbacks(q->ch, &q->cb);
    queries_.push_back(std::move(q));
    StepQuery(raw, Clock::now());
    return f;
  });
  return fut.get();
}

void SessionLoop::StepQuery(Query* q, Clock::time_point now) {
  if (!q->ch) return;  // finished
  ssh_session s = session_->s;
  if (q->phase == Query::kOpening) {
    const int rc = ssh_channel_open_session(q->ch);
    if (rc == SSH_AGAIN) {
      if (now >= q->deadline) {
        q->result.openError = Error(Format("ssh: no answer to the channel open within %s", Seconds(q->timeout)));
        FinishQuery(q);
      }
      return;
    }
    if (rc != SSH_OK) {
      q->result.openError = Error(SshError(s));
      return FinishQuery(q);
    }
    q->phase = Query::kExec;
  }
  if (q->phase == Query::kExec) {
    const int rc = ssh_channel_request_exec(q->ch, q->command.c_str());
    if (rc == SSH_AGAIN) {
      if (now >= q->deadline) {
        q->result.commandError = Error(Format("ssh: no answer to the exec request within %s", Seconds(q->timeout)));
        FinishQuery(q);
      }
      return;
    }
    if (rc != SSH_OK) {
      q->result.commandError = Error(Format("ssh: command %s failed: %s", q->command, SshError(s)));
      return FinishQuery(q);
    }
    q->phase = Query::kReading;
  }
  if (q->tooLong) {
    q->result.output = std::string();
    q->result.commandError =
        Error(Format("ssh: output of %s exceeds %d bytes", q->command, kMaxQueryOutput));
    return FinishQuery(q);
  }
  // The command has ended once the relay closed the channel, or sent its end
  // of output together with how the command ended.
  const bool ended = q->closed || (q->eof && (q->exitStatus >= 0 || !q->exitSignal.empty()));
  if (ended) {
    if (!q->exitSignal.empty()) {
      q->result.commandError = Error("Process exited with signal " + q->exitSignal);
    } else if (q->exitStatus < 0) {
      q->result.commandError = Error("wait: remote command exited without exit status or exit signal");
    } else if (q->exitStatus != 0) {
      q->result.commandError = Error(Format("Process exited with status %d", q->exitStatus));
    }
    return FinishQuery(q);
  }
  if (now >= q->deadline) {
    q->result.commandError = Error(Format("ssh: command %s did not end within %s", q->command, Seconds(q->timeout)));
    FinishQuery(q);
  }
}

// Answers the caller and closes the channel; the query is dropped from the
// list by the caller or the next pass.
void SessionLoop::FinishQuery(Query* q) {
  if (q->ch) {
    ssh_remove_channel_callbacks(q->ch, &q->cb);
    if (session_ && session_->phase == Session::kReady && ssh_channel_is_open(q->ch)) ssh_channel_close(q->ch);
    ssh_channel_free(q->ch);
    q->ch = nullptr;
    q->done.set_value(std::move(q->result));
  }
}

// ---------------------------------------------------------------------------
// Forwarding.

uint64_t SessionLoop::AddListener(UniqueSocket listener, uint16_t localPort, std::string targetHost,
                                  uint16_t targetPort, std::shared_ptr<ForwardCounters> counters) {
  return Call([&] {
    auto l = std::make_unique<Listener>();
    l->id = nextId_++;
    l->fd = std::move(listener);
    l->localPort = localPort;
    l->host = std::move(targetHost);
    l->targetPort = targetPort;
    l->counters = std::move(counters);
    const uint64_t id = l->id;
    listeners_[id] = std::move(l);
    return id;
  });
}

void SessionLoop::CloseListener(uint64_t id) {
  Call([&] {
    listeners_.erase(id);  // closes the socket: new connections are refused from now on
    return 0;
  });
}

void SessionLoop::AdoptConnection(UniqueSocket conn, std::string peer, std::string targetHost, uint16_t targetPort) {
  Call([&] {
    StartConn(std::move(conn), std::move(peer), targetHost, targetPort);
    return 0;
  });
}

size_t SessionLoop::ConnectionCount() {
  return Call([&] {
    size_t n = 0;
    for (auto& c : conns_)
      if (c->state != Conn::kClosed) ++n;
    return n;
  });
}

void SessionLoop::AcceptFrom(Listener* l, Clock::time_point now) {
  for (int i = 0; i < 64; ++i) {
    UniqueSocket conn;
    std::string peer;
    std::string error;
    const SocketAccept r = AcceptSocket(l->fd.get(), &conn, &peer, &error);
    if (r == SocketAccept::kNone) return;
    if (r == SocketAccept::kRetry) continue;
    if (r != SocketAccept::kAccepted) {
      const std::string cause = Format("accept tcp 127.0.0.1:%d: %s", l->localPort, error);
      Logf("[转发] 接受连接失败: %v", cause);
      if (l->counters) l->counters->Failed("接受连接失败: " + cause);
      if (r == SocketAccept::kExhausted) {
        // Out of descriptors: the pending connection stays queued, so polling
        // again at once would spin. Rest until a connection closes or a while.
        l->pausedUntil = now + limits_.acceptPause;
      }
      return;
    }
    StartConn(std::move(conn), std::move(peer), l->host, l->targetPort, l->counters);
  }
}

bool SessionLoop::SessionWritePending() const {
  return session_ && session_->phase == Session::kReady && (ssh_get_status(session_->s) & SSH_WRITE_PENDING);
}

// ---------------------------------------------------------------------------
// The loop.

void SessionLoop::Run() {
  std::vector<PollFd> fds;
  enum Kind { kWake, kSession, kListener, kConn };
  struct Slot {
    Kind kind;
    uint64_t id;
    Conn* conn;
  };
  std::vector<Slot> slots;
  bool again = false;  // work is left that no descriptor will announce
  for (;;) {
    fds.clear();
    slots.clear();
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> wakeAt;
    auto until = [&](Clock::time_point t) {
      if (!wakeAt || t < *wakeAt) wakeAt = t;
    };

    fds.push_back({wake_.fd(), kPollIn, 0});
    slots.push_back({kWake, 0, nullptr});

    Session* ss = session_.get();
    if (ss && ss->phase != Session::kDead) {
      const socket_t sfd = ssh_get_fd(ss->s);
      if (sfd != SSH_INVALID_SOCKET) {
        short ev = kPollIn;
        if (ssh_get_status(ss->s) & SSH_WRITE_PENDING) ev |= kPollOut;
        fds.push_back({sfd, ev, 0});
        slots.push_back({kSession, 0, nullptr});
      }
      if (ss->login) until(ss->deadline);
      for (auto& k : ss->keepAlives) until(k.deadline);
    }
    for (auto& q : queries_) until(q->deadline);

    for (auto& [id, l] : listeners_) {
      if (l->pausedUntil) {
        if (fdFreed_ || start >= *l->pausedUntil) {
          l->pausedUntil.reset();
        } else {
          until(*l->pausedUntil);
          continue;
        }
      }
      fds.push_back({l->fd.get(), kPollIn, 0});
      slots.push_back({kListener, id, nullptr});
    }
    fdFreed_ = false;

    const bool writePending = SessionWritePending();
    for (auto& cp : conns_) {
      Conn* c = cp.get();
      c->revents = 0;
      if (c->state != Conn::kOpen) continue;
      short ev = 0;
      if (!c->localEof && !c->HasToChannel() && !writePending && ssh_channel_window_size(c->ch) > 0) ev |= kPollIn;
      if (c->HasToSocket()) ev |= kPollOut;
      // A socket with nothing wanted is left out: poll would report its hang-up
      // over and over.
      if (ev == 0) continue;
      fds.push_back({c->fd.get(), ev, 0});
      slots.push_back({kConn, 0, c});
    }

    int timeoutMs = -1;
    if (again) {
      timeoutMs = 0;
    } else if (wakeAt) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - Clock::now()).count();
      timeoutMs = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60000));
    }
    if (std::string error; !PollSockets(fds, timeoutMs, &error)) Logf("[SSH] %s", error);
    const Clock::time_point now = Clock::now();

    bool sessionReady = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      switch (slots[i].kind) {
        case kWake:
          wake_.Drain();
          break;
        case kSession:
          sessionReady = true;
          break;
        case kConn:
          slots[i].conn->revents = fds[i].revents;
          break;
        case kListener:
          break;
      }
    }

    // Requests from other threads.
    std::deque<std::function<void()>> tasks;
    bool quit;
    {
      MutexLock lock(&taskMu_);
      tasks.swap(tasks_);
      quit = quit_;
    }
    for (auto& t : tasks) t();
    if (quit) {
      EndSession("ssh: client closed");
      listeners_.clear();
      conns_.clear();
      return;
    }

    // The session: login progress, or incoming packets and channel callbacks.
    ss = session_.get();
    const uint64_t inBefore = ss ? ss->bytes.in_bytes : 0;
    if (ss && ss->login) {
      StepLogin(now);
    } else if (ss && ss->phase == Session::kReady && sessionReady) {
      // libssh reads one socket read's worth per poll step (64 KiB in our
      // build, 4 KiB in Debian's); take what the socket holds now (up to a
      // bound, for fairness with the local sockets). Channel windows bound
      // what this can buffer.
      for (int i = 0; i < 128; ++i) {
        const uint64_t before = ss->bytes.in_bytes;
        ssh_event_dopoll(ss->ev, 0);
        if (ss->bytes.in_bytes == before || !ssh_is_connected(ss->s)) break;
      }
    }

    // Listeners (looked up again: a request may have closed one).
    for (size_t i = 0; i < fds.size(); ++i) {
      if (slots[i].kind != kListener || !fds[i].revents) continue;
      auto it = listeners_.find(slots[i].id);
      if (it != listeners_.end()) AcceptFrom(it->second.get(), now);
    }

    // Forwarded connections. Any libssh call below may read packets and fire
    // callbacks for connections already handled in this pass; a change of the
    // packet count afterwards means another pass is due at once.
    ss = session_.get();
    const bool live = ss && ss->phase == Session::kReady;
    const uint64_t packetsSeen = live ? ss->packets.in_packets : 0;
    for (auto& cp : conns_) {
      Conn* c = cp.get();
      if (!live || c->state == Conn::kClosed) continue;
      if (c->state == Conn::kOpening) {
        StepOpening(c);
        continue;
      }
      if (c->revents & kPollOut) FlushToSocket(c);
      // Once the relay's socket stops taking bytes, libssh queues them in
      // memory; read no more local data in this pass then.
      if (c->state == Conn::kOpen && (c->revents & kPollIn) && !SessionWritePending()) ReadLocal(c);
      if (c->state == Conn::kOpen && (c->revents & (kPollErr | kPollHup)) && !(c->revents & kPollIn)) {
        FinishConn(c, true);
        continue;
      }
      if (c->state == Conn::kOpen && c->HasToChannel()) FlushToChannel(c);
      if (c->state == Conn::kOpen && c->channelReadable && !c->HasToSocket()) PullChannel(c);
      CheckDone(c);
    }

    // Commands and keep-alives.
    if (ss && ss->phase == Session::kReady) {
      for (auto it = queries_.begin(); it != queries_.end();) {
        StepQuery(it->get(), now);
        it = (*it)->ch ? std::next(it) : queries_.erase(it);
      }
      for (auto it = ss->keepAlives.begin(); it != ss->keepAlives.end();) {
        if (ss->packets.in_packets > it->startPackets) {
          it->done.set_value(OkStatus());
          it = ss->keepAlives.erase(it);
        } else if (now >= it->deadline) {
          it->done.set_value(Error(Format("ssh: no answer from the relay within %s", Seconds(it->timeout))));
          it = ss->keepAlives.erase(it);
        } else {
          ++it;
        }
      }
      // A broken connection shows only here: libssh closes its socket.
      if (!ssh_is_connected(ss->s) || (ssh_get_status(ss->s) & SSH_CLOSED_ERROR)) {
        MarkDead(SshError(ss->s));
      }
    }

    conns_.remove_if([](const std::unique_ptr<Conn>& c) { return c->state == Conn::kClosed; });
    // Take turns at being first, so that no connection always gets the
    // relay's socket before the others.
    if (conns_.size() > 1) conns_.splice(conns_.end(), conns_, conns_.begin());
    again = false;
    ss = session_.get();
    if (ss && ss->phase == Session::kReady) {
      // Acknowledge what came from the relay in this pass at once. A relay
      // that writes small packets with Nagle's algorithm on (OpenSSH's sshd
      // does, for forwarding) holds its next one until this ACK; left to
      // the delayed ACK, that costs 40 ms whenever the relay answers twice
      // in a row, e.g. a channel's close and then another channel's data.
      if (ss->bytes.in_bytes != inBefore) SocketAckNow(ssh_get_fd(ss->s));
      again = ss->packets.in_packets != packetsSeen;
      for (auto& c : conns_) {
        if (c->state == Conn::kOpen && c->channelReadable && !c->HasToSocket()) again = true;
      }
    }
  }
}

}  // namespace qelto
