// qelto-devrelay: a development relay for the agent. Speaks the relay's side
// of the protocol (login by public key, "info", "list", direct-tcpip to the
// account's devices, keep-alive) with switches for the faults the tests need.
// See README.md.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay_state.h"
#include "session.h"
#include "util/format.h"
#include "util/log.h"
#include "util/unique_fd.h"

namespace devrelay {
namespace {

using qelto::Format;
using qelto::Logf;
using qelto::UniqueFd;

constexpr char kUsage[] =
    "usage: qelto-devrelay --accounts FILE [--port N] [--hostkey-file PATH] [--user NAME]\n"
    "                      [--control SOCKET] [--verbose] [fault switches]\n"
    "  --port N             port on 127.0.0.1 (default 0: any free port)\n"
    "  --hostkey-file PATH  Ed25519 host key; made there if missing (default: a new key per run)\n"
    "  --user NAME          the only login user name accepted (default qelto)\n"
    "  --control SOCKET     Unix socket for control commands: drop, stats, reload, faults [...]\n"
    "  --verbose            log every channel, not only sessions\n"
    "fault switches:\n"
    "  --keepalive=success|failure|none    reply to keep-alives (default success)\n"
    "  --info=normal|empty|unreadable|null|raw, --info-raw=TEXT, --info-exit=N|none\n"
    "  --list=normal|empty|unreadable|null|raw, --list-raw=TEXT, --list-exit=N|none\n"
    "  --command-delay-ms=N                answer queries after N ms\n"
    "signals: SIGUSR1 drops every session, SIGHUP reads the accounts file again,\n"
    "         SIGTERM/SIGINT stop the relay.\n";

// Command-line settings; port 0 lets the kernel choose, and an empty control path means no control
// socket is opened.
struct Options {
  std::string accounts;
  int port = 0;
  std::string hostKeyFile;
  std::string user = "qelto";
  std::string control;
  bool verbose = false;
  Faults faults;
};

// Walks argv once, in order; a later switch overwrites an earlier one, and the first bad argument
// ends parsing with an error.
qelto::Result<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Accepts both forms: for --port=8022 it returns the text after the equals sign, for --port
    // 8022 it consumes the next argument by advancing i, and a name at the end of argv is an
    // error.
    auto value = [&](const char* name) -> qelto::Result<std::string> {
      std::string prefix = std::string(name) + "=";
      if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
      if (i + 1 < argc) return std::string(argv[++i]);
      return Error(Format("%s needs a value", name));
    };
    auto is = [&](const char* name) {
      return a == name || a.rfind(std::string(name) + "=", 0) == 0;
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (IsFaultFlag(a)) {
      if (auto st = ApplyFaultFlag(a, &o.faults); !st.ok()) return st.error();
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (is("--accounts")) {
      auto v = value("--accounts");
      if (!v.ok()) return v.error();
      o.accounts = *v;
    } else if (is("--port")) {
      auto v = value("--port");
      if (!v.ok()) return v.error();
      // from_chars must consume the whole text and the value must fit a port: 80x stops before the
      // x and 70000 is out of range, so both are refused.
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), o.port);
      if (ec != std::errc() || p != v->data() + v->size() || o.port < 0 || o.port > 65535) {
        return Error(Format("bad --port %s", *v));
      }
    } else if (is("--hostkey-file")) {
      auto v = value("--hostkey-file");
      if (!v.ok()) return v.error();
      o.hostKeyFile = *v;
    } else if (is("--user")) {
      auto v = value("--user");
      if (!v.ok()) return v.error();
      o.user = *v;
    } else if (is("--control")) {
      auto v = value("--control");
      if (!v.ok()) return v.error();
      o.control = *v;
    } else {
      return Error(Format("unknown argument %s", a));
    }
  }
  if (o.accounts.empty()) return Error("--accounts is required");
  return o;
}

// Loads the host key from `path`, or makes a new one (saved there when a path
// is given). The caller owns the key.
qelto::Result<ssh_key> HostKey(const std::string& path) {
  ssh_key key = nullptr;
  // An existing file is loaded and must hold an Ed25519 key; otherwise a fresh key is made.
  if (!path.empty() && ::access(path.c_str(), F_OK) == 0) {
    if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
      return Error(Format("cannot read the host key %s", path));
    }
    if (ssh_key_type(key) != SSH_KEYTYPE_ED25519) {
      ssh_key_free(key);
      return Error(Format("%s is not an Ed25519 key", path));
    }
    return key;
  }
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) return Error("cannot make a host key");
  if (!path.empty()) {
    // With umask 077 the new private key file is readable and writable only by its owner; the old
    // mask is put back right after.
    mode_t old = ::umask(077);
    int rc = ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, path.c_str());
    ::umask(old);
    if (rc != SSH_OK) {
      ssh_key_free(key);
      return Error(Format("cannot write the host key %s", path));
    }
  }
  return key;
}

// Opens a non-blocking listener bound to the loopback address only; port 0 binds any free port,
// which Main reads back with getsockname.
qelto::Result<UniqueFd> ListenTcp(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Error(Format("socket: %s", std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Error(Format("bind 127.0.0.1:%d: %s", port, std::strerror(errno)));
  }
  if (::listen(fd.get(), 1024) != 0) return Error(Format("listen: %s", std::strerror(errno)));
  return fd;
}

// Opens the control socket, first removing any file left at the path so that bind does not fail on
// it.
qelto::Result<UniqueFd> ListenUnix(const std::string& path) {
  sockaddr_un sa{};
  // sun_path is zero-filled, so requiring one byte to spare keeps the copied path terminated by a
  // NUL.
  if (path.size() >= sizeof sa.sun_path) return Error("control socket path too long");
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Error(Format("socket: %s", std::strerror(errno)));
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  ::unlink(path.c_str());
  // The socket file is created owner-only, so only the same user can connect to send control
  // commands.
  mode_t old = ::umask(077);
  int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::umask(old);
  if (rc != 0) return Error(Format("bind %s: %s", path, std::strerror(errno)));
  if (::listen(fd.get(), 16) != 0) return Error(Format("listen: %s", std::strerror(errno)));
  return fd;
}

// Owns the SSH bind, the TCP listener, an eventfd and the live sessions; Run serves signals,
// session ends, new connections and control requests from one poll loop on the calling thread.
class Relay {
 public:
  Relay(Options o, ssh_bind bind, UniqueFd listener)
      : opts_(std::move(o)), bind_(bind), listener_(std::move(listener)),
        exited_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  // The bind is freed here, so Main frees it itself only on the paths that return before a Relay
  // exists.
  ~Relay() { ssh_bind_free(bind_); }

  Hub* hub() { return &hub_; }

  // Serves until SIGTERM or SIGINT.
  void Run(int signalFd, int controlFd);

 private:
  void accept();
  void reapFinished();
  void dropAll();
  qelto::Status reload();
  std::string control(const std::string& request);
  void serveControl(int fd);

  Options opts_;
  ssh_bind bind_;
  UniqueFd listener_;
  UniqueFd exited_;  // sessions write here when they end
  Hub hub_;
  // Every session not yet reaped; removing one destroys its Session.
  std::list<std::unique_ptr<Session>> sessions_;
  int nextId_ = 1;
};

void Relay::accept() {
  // At most 64 connections per wake-up, so a flood cannot keep Run from its signals and control
  // socket; the rest stay queued for the next poll.
  for (int i = 0; i < 64; ++i) {
    // Without SOCK_NONBLOCK the accepted socket is blocking even though the listener is not, as
    // accept4 on Linux does not carry that flag over.
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // EAGAIN means the queue is drained and is not logged; running out of descriptors is logged,
      // and Run reads errno afterwards to pause the listener.
      if (errno == EMFILE || errno == ENFILE) Logf("[devrelay] accept: %s", std::strerror(errno));
      return;
    }
    // libssh writes each packet as it is made, often several small ones in a
    // row (a channel's confirmation, then its first data): with Nagle's
    // algorithm the second would wait for the client's delayed ACK, some
    // 40 ms, on every new channel.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ssh_session s = ssh_new();
    // A connection libssh cannot take is freed and closed, and the loop moves on to the next one.
    if (!s || ssh_bind_accept_fd(bind_, s, fd) != SSH_OK) {
      Logf("[devrelay] cannot take a connection: %s", s ? ssh_get_error(bind_) : "ssh_new failed");
      if (s) ssh_free(s);
      ::close(fd);
      continue;
    }
    auto session = std::make_unique<Session>(&hub_, s, nextId_++);
    // Started before it is listed; Run learns of its end only through the eventfd, and
    // reapFinished then drops it.
    session->Start(exited_.get());
    sessions_.push_back(std::move(session));
  }
}

// Reading the eventfd resets its counter to zero, so one pass removes every finished session
// however many ended since the last wake-up.
void Relay::reapFinished() {
  uint64_t v;
  (void)!::read(exited_.get(), &v, sizeof v);
  sessions_.remove_if([](const std::unique_ptr<Session>& s) { return s->finished(); });
}

void Relay::dropAll() {
  // Every session is told to drop before any is destroyed.
  for (auto& s : sessions_) s->Drop();
  sessions_.clear();  // joins every session thread
  Logf("[devrelay] dropped every session");
}

// Reads the accounts file again; on any error the current accounts stay in use.
qelto::Status Relay::reload() {
  auto accounts = LoadAccounts(opts_.accounts);
  if (!accounts.ok()) return accounts.error();
  auto old = hub_.state();
  // Copies the current State and replaces only its accounts, so fault switches, login user and
  // verbosity carry over, then publishes the copy whole.
  auto next = std::make_shared<State>(*old);
  next->accounts = std::move(accounts).value();
  hub_.setState(next);
  Logf("[devrelay] accounts read again: %d account(s)", next->accounts.size());
  return qelto::OkStatus();
}

// Maps one control request to one reply line: ok, ok followed by JSON for stats, or error with a
// reason.
std::string Relay::control(const std::string& request) {
  if (request == "ping") return "ok";
  if (request == "drop") {
    dropAll();
    return "ok";
  }
  if (request == "reload") {
    auto st = reload();
    return st.ok() ? "ok" : "error: " + st.error().message();
  }
  if (request == "stats") {
    const Stats& s = hub_.stats;
    nlohmann::json j = {{"sessions", s.sessions.load()},
                        {"sessions_total", s.sessionsTotal.load()},
                        {"authenticated", s.authenticated.load()},
                        {"auth_refused", s.authRefused.load()},
                        {"channels", s.channels.load()},
                        {"channels_total", s.channelsTotal.load()},
                        {"channels_refused", s.channelsRefused.load()},
                        {"keepalives", s.keepAlives.load()},
                        {"execs", s.execs.load()}};
    return "ok " + j.dump();
  }
  if (request.rfind("faults", 0) == 0) {
    // "faults [\"--keepalive=failure\", ...]": a new set, from a healthy relay.
    auto flags = nlohmann::json::parse(request.substr(6), nullptr, false);
    if (flags.is_discarded() || !flags.is_array()) return "error: faults takes a JSON array of switches";
    Faults f;
    for (const auto& flag : flags) {
      if (!flag.is_string()) return "error: a switch is not a text";
      if (auto st = ApplyFaultFlag(flag.get<std::string>(), &f); !st.ok()) {
        return "error: " + st.error().message();
      }
    }
    // The first bad switch rejects the whole request before anything is published; a good set
    // replaces the faults in a copy of the current State.
    auto next = std::make_shared<State>(*hub_.state());
    next->faults = f;
    hub_.setState(next);
    Logf("[devrelay] fault switches set: %s", flags.dump());
    return "ok";
  }
  return "error: unknown command";
}

// Serves one control connection inline, so Run's loop waits here; the 5-second deadline bounds
// that wait.
void Relay::serveControl(int listenFd) {
  UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) return;
  // One request line per connection, answered with one line.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char c;
  // Reads one byte at a time, so nothing past the line break is consumed; a line reaching 1 MiB is
  // answered as it stands.
  while (line.size() < 1 << 20) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    // A timeout, a poll error or the end of the deadline drops the connection without a reply, as
    // does the peer closing before a line break.
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return;
    if (::read(fd.get(), &c, 1) != 1) return;
    if (c == '\n') break;
    line += c;
  }
  // MSG_NOSIGNAL keeps a peer that has gone away from raising SIGPIPE; the result is ignored.
  std::string reply = control(line) + "\n";
  (void)!::send(fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
}

// A negative descriptor is skipped by poll, which is how a missing control socket and a paused
// listener are left out of the set.
void Relay::Run(int signalFd, int controlFd) {
  bool acceptPaused = false;
  for (;;) {
    std::vector<pollfd> fds = {{signalFd, POLLIN, 0},
                               {exited_.get(), POLLIN, 0},
                               {acceptPaused ? -1 : listener_.get(), POLLIN, 0},
                               {controlFd, POLLIN, 0}};
    // While paused it waits at most 100 ms and then listens again; otherwise it blocks until
    // something happens.
    int rc = ::poll(fds.data(), fds.size(), acceptPaused ? 100 : -1);
    if (rc < 0 && errno != EINTR) return;
    acceptPaused = false;
    if (fds[0].revents) {
      signalfd_siginfo si{};
      if (::read(signalFd, &si, sizeof si) == sizeof si) {
        if (si.ssi_signo == SIGUSR1) {
          dropAll();
        } else if (si.ssi_signo == SIGHUP) {
          if (auto st = reload(); !st.ok()) Logf("[devrelay] reload failed: %s", st.error().message());
        } else {
          // Only SIGTERM and SIGINT can reach this branch, as they are the only other signals in
          // the signalfd's set.
          Logf("[devrelay] stopping");
          dropAll();
          return;
        }
      }
    }
    if (fds[1].revents) reapFinished();
    if (fds[2].revents) {
      accept();
      // Out of descriptors: leave the listener alone for a moment instead of spinning.
      if (errno == EMFILE || errno == ENFILE) acceptPaused = true;
    }
    if (controlFd >= 0 && fds[3].revents) serveControl(controlFd);
  }
}

// Sets up signals, reads options, accounts and host key, opens the sockets, prints the ready line
// and runs the relay; 2 is returned for bad arguments and 1 for any other setup failure.
int Main(int argc, char** argv) {
  // Signals are read through a signalfd; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGUSR1, SIGHUP, SIGTERM, SIGINT}) sigaddset(&set, sig);
  // Threads started later inherit this mask, so these signals are read from the signalfd rather
  // than taking their default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  UniqueFd signalFd(::signalfd(-1, &set, SFD_CLOEXEC));

  auto opts = ParseArgs(argc, argv);
  if (!opts.ok()) {
    std::fprintf(stderr, "qelto-devrelay: %s\n%s", opts.error().message().c_str(), kUsage);
    return 2;
  }
  ssh_init();
  auto accounts = LoadAccounts(opts->accounts);
  if (!accounts.ok()) {
    std::fprintf(stderr, "qelto-devrelay: %s\n", accounts.error().message().c_str());
    return 1;
  }
  auto key = HostKey(opts->hostKeyFile);
  if (!key.ok()) {
    std::fprintf(stderr, "qelto-devrelay: %s\n", key.error().message().c_str());
    return 1;
  }
  // The public half as a type-and-Base64 line, printed in the ready line and in the export hint
  // below.
  auto keyLine = KeyLine(*key);
  if (!keyLine.ok()) {
    ssh_key_free(*key);
    std::fprintf(stderr, "qelto-devrelay: %s\n", keyLine.error().message().c_str());
    return 1;
  }

  ssh_bind bind = ssh_bind_new();
  bool noConfig = false;
  // Turns off reading libssh's default server configuration file, so only the options set here
  // apply.
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &noConfig);
  if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, *key) != SSH_OK) {  // the bind owns it now
    std::fprintf(stderr, "qelto-devrelay: host key refused: %s\n", ssh_get_error(bind));
    return 1;
  }
  auto listener = ListenTcp(opts->port);
  if (!listener.ok()) {
    std::fprintf(stderr, "qelto-devrelay: %s\n", listener.error().message().c_str());
    ssh_bind_free(bind);
    return 1;
  }
  UniqueFd control;
  if (!opts->control.empty()) {
    auto c = ListenUnix(opts->control);
    if (!c.ok()) {
      std::fprintf(stderr, "qelto-devrelay: %s\n", c.error().message().c_str());
      ssh_bind_free(bind);
      return 1;
    }
    control = std::move(c).value();
  }
  // Asks the socket for its real port, which differs from the option when that was 0.
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);

  Relay relay(*opts, bind, std::move(listener).value());
  auto state = std::make_shared<State>();
  state->accounts = std::move(accounts).value();
  state->faults = opts->faults;
  state->loginUser = opts->user;
  state->verbose = opts->verbose;
  relay.hub()->setState(state);

  // The one line on standard output: what a program needs to use the relay.
  std::string addr = Format("127.0.0.1:%d", port);
  nlohmann::json ready = {{"addr", addr}, {"port", port}, {"hostkey", *keyLine}};
  // Flushed at once, since standard output to a pipe is fully buffered and a waiting program would
  // not see the line yet.
  std::printf("%s\n", ready.dump().c_str());
  std::fflush(stdout);
  Logf("[devrelay] listening on %s with %d account(s)", addr, state->accounts.size());
  Logf("[devrelay] for a development build of the agent:");
  std::fprintf(stderr, "export QELTO_DEV_RELAY_ADDR=%s\nexport QELTO_DEV_RELAY_HOSTKEY='%s'\n",
               addr.c_str(), keyLine->c_str());

  relay.Run(signalFd.get(), control ? control.get() : -1);
  // Removes the control socket file that ListenUnix made.
  if (!opts->control.empty()) ::unlink(opts->control.c_str());
  return 0;
}

}  // namespace
}  // namespace devrelay

int main(int argc, char** argv) { return devrelay::Main(argc, argv); }
