#ifndef QELTO_RELAY_LOOP_SESSION_H_
#define QELTO_RELAY_LOOP_SESSION_H_

#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <list>
#include <optional>
#include <string>

#include "relay/session_loop.h"
#include "relay/socket_io.h"

namespace qelto {

// The session loop's SSH session: the libssh handles, the login in progress
// and the keep-alive probes waiting for an answer. Its own header only because
// both halves of the loop read it (session_loop.cc runs it, forward_conn.cc
// opens channels on it); nothing outside the loop includes this file. Loop
// thread only. The KeepAliveWait beside it is a part of it, not a class of
// its own.

// libssh's last error on `s`, or a fixed text when it has none.
std::string SshError(ssh_session s);

struct SessionLoop::KeepAliveWait {
  uint64_t startPackets = 0;
  Clock::time_point deadline;
  std::chrono::milliseconds timeout{0};
  std::promise<Status> done;
};

struct SessionLoop::Session {
  enum Phase { kHandshake, kAuth, kReady, kDead };
  uint64_t id = 0;
  ssh_session s = nullptr;
  ssh_event ev = nullptr;
  ssh_counter_struct bytes{};
  ssh_counter_struct packets{};
  Phase phase = kHandshake;
  Clock::time_point deadline;
  std::chrono::milliseconds timeout{0};
  std::string addr;
  ssh_key key = nullptr;     // borrowed from the caller's Key until login ends
  ssh_key pinned = nullptr;  // owned
  std::optional<std::promise<Result<uint64_t>>> login;
  std::string deadReason;
  std::list<KeepAliveWait> keepAlives;

  // The TCP socket given to libssh. libssh 0.10 leaves a socket that it was
  // handed with SSH_OPTIONS_FD open, so it is closed here, after ssh_free;
  // the identity check guards against closing a number that was reused
  // (libssh closes the socket itself when the connection fails under it).
  SocketHandle fd = kInvalidSocket;
  SocketIdentity fdId;

  ~Session() {
    if (pinned) ssh_key_free(pinned);
    if (ev) {
      ssh_event_remove_session(ev, s);
      ssh_event_free(ev);
    }
    if (s) {
      ssh_disconnect(s);
      ssh_free(s);
    }
    if (fd != kInvalidSocket && IsSameSocket(fd, fdId)) UniqueSocket(fd).Reset();
  }
};

}  // namespace qelto

#endif  // QELTO_RELAY_LOOP_SESSION_H_
