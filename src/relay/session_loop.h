#ifndef QELTO_RELAY_SESSION_LOOP_H_
#define QELTO_RELAY_SESSION_LOOP_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/forward_stats.h"
#include "relay/key_seed.h"
#include "relay/wakeup.h"
#include "util/mutex.h"
#include "util/result.h"
#include "util/unique_socket.h"

namespace qelto {

// SessionLoop is the one thread that owns the relay's SSH session: it makes
// every libssh call, and it owns the forwarding listeners and every forwarded
// connection (local socket + "direct-tcpip" channel). Its public methods may
// be called from any thread; each posts its work to the loop and waits for
// the answer, so none of them may be called from the loop thread itself.
//
// The loop never blocks: it polls the session socket, a wake-up descriptor,
// the listeners and the local sockets, and drives libssh in non-blocking mode;
// every wait (login, keep-alive, commands) ends at a deadline the loop keeps.
class SessionLoop {
 public:
  // Tuning of the forwarding data path; tests may shrink it.
  struct Limits {
    // Receive window asked of the relay per channel while its local reader
    // keeps up. Bounds what one forwarded connection may hold in libssh.
    uint32_t recvWindow = 4u << 20;
    // Most bytes read from a local socket, or copied out of a channel, at once.
    uint32_t chunk = 256u << 10;
    // How long a listener rests after accept() ran out of descriptors.
    std::chrono::milliseconds acceptPause{500};
  };

  SessionLoop();
  explicit SessionLoop(Limits limits);
  ~SessionLoop();  // ends the session, every forward and the thread
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;

  // A private key imported into libssh. Freed on the loop thread.
  class Key {
   public:
    Key() = default;
    Key(Key&& o) noexcept : loop_(o.loop_), key_(std::exchange(o.key_, nullptr)) {}
    Key& operator=(Key&&) = delete;
    ~Key();
    bool valid() const { return key_ != nullptr; }

   private:
    friend class SessionLoop;
    Key(SessionLoop* loop, void* key) : loop_(loop), key_(key) {}
    SessionLoop* loop_ = nullptr;
    void* key_ = nullptr;  // ssh_key
  };

  // Imports an OpenSSH private key file text (NUL-terminated).
  Result<Key> ImportKey(const SecretBytes& pem);

  struct LoginParams {
    UniqueSocket socket;      // connected TCP socket to the relay
    std::string host;         // for libssh's own messages
    std::string user;
    std::string hostKeyLine;  // "ssh-ed25519 AAAA..."; the pin
    std::chrono::milliseconds timeout{15000};  // handshake + authentication
  };
  // Runs the SSH handshake on the socket, checks the server's host key against
  // the pin before authenticating, then authenticates with `key`. Returns the
  // new session's id (> 0). Any session still open is ended first.
  Result<uint64_t> Login(LoginParams params, Key* key);

  // Ends session `id` (if it is the current one): every forwarded connection
  // and every channel closes, then the SSH connection.
  void CloseSession(uint64_t id);

  // Called on the loop thread, with the session's id, when a live session's
  // connection breaks by itself (not for CloseSession or a new login). It
  // must return quickly and must not call back into the loop.
  void OnSessionDead(std::function<void(uint64_t id)> handler);

  // Sends a keep-alive and waits up to `timeout` for any packet from the relay.
  // Fails when the session is gone, broken, or silent past the timeout.
  Status KeepAlive(uint64_t id, std::chrono::milliseconds timeout);

  // The most output a query keeps: far above any real device list. Past it
  // the query fails, its output is dropped and its channel closed, so that an
  // endless or huge answer cannot exhaust memory.
  static constexpr size_t kMaxQueryOutput = size_t{1} << 20;

  struct CommandResult {
    std::string output;                 // standard output and error, as they came
    std::optional<Error> openError;     // the session channel did not open
    std::optional<Error> commandError;  // refused, failed, cut short, or too long
  };
  // Runs `command` on a new session channel of session `id`. Output past
  // kMaxQueryOutput fails the command ("ssh: output of <command> exceeds
  // <n> bytes") with no output.
  CommandResult RunCommand(uint64_t id, const std::string& command,
                           std::chrono::milliseconds timeout);

  // Takes over a listening socket: each accepted connection is forwarded to
  // targetHost:targetPort through the current session. Returns its id.
  // `counters`, when given, count its connections, their bytes each way and
  // their failures.
  uint64_t AddListener(UniqueSocket listener, uint16_t localPort, std::string targetHost,
                       uint16_t targetPort, std::shared_ptr<ForwardCounters> counters = nullptr);
  // Closes a listener at once; its accepted connections go on.
  void CloseListener(uint64_t id);

  // Forwards an already accepted local connection, as a listener does.
  void AdoptConnection(UniqueSocket conn, std::string peer, std::string targetHost,
                       uint16_t targetPort);

  // Forwarded connections open right now (tests).
  size_t ConnectionCount();

 private:
  struct Session;
  struct Listener;
  struct Conn;
  struct Query;
  struct KeepAliveWait;
  using Clock = std::chrono::steady_clock;

  // Runs `fn` on the loop thread and returns its result.
  template <class F>
  auto Call(F fn) -> decltype(fn());
  void Post(std::function<void()> task);
  void Run();

  // All of these run on the loop thread only.
  void StepLogin(Clock::time_point now);
  void FailLogin(const Error& cause);
  void EndSession(const std::string& reason);
  void MarkDead(const std::string& reason);
  void FailEverything(Session* ss, const std::string& reason);
  void AcceptFrom(Listener* l, Clock::time_point now);
  // The forwarded connection's steps, in forward_conn.cc.
  void StartConn(UniqueSocket fd, std::string peer, const std::string& host, uint16_t port,
                 std::shared_ptr<ForwardCounters> counters = nullptr);
  void StepOpening(Conn* c);
  void Established(Conn* c);
  void ReadLocal(Conn* c);
  void FlushToChannel(Conn* c);
  void FlushToSocket(Conn* c);
  void PullChannel(Conn* c);
  void CheckDone(Conn* c);
  void FinishConn(Conn* c, bool log);
  void FailOpen(Conn* c, const std::string& cause);

  void StepQuery(Query* q, Clock::time_point now);
  void FinishQuery(Query* q);
  bool SessionWritePending() const;

  const Limits limits_;
  Wakeup wake_;

  Mutex taskMu_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(taskMu_);
  bool quit_ GUARDED_BY(taskMu_) = false;

  // Loop thread only.
  std::unique_ptr<Session> session_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::unique_ptr<Listener>> listeners_;
  std::list<std::unique_ptr<Conn>> conns_;
  std::list<std::unique_ptr<Query>> queries_;
  std::vector<char> scratch_;
  bool fdFreed_ = false;  // a connection closed since the last pass
  std::function<void(uint64_t)> onDead_;

  std::thread thread_;  // last: starts after everything above exists
};

}  // namespace qelto

#endif  // QELTO_RELAY_SESSION_LOOP_H_
