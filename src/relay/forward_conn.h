#ifndef QELTO_RELAY_FORWARD_CONN_H_
#define QELTO_RELAY_FORWARD_CONN_H_

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "relay/session_loop.h"
#include "util/unique_socket.h"

namespace qelto {

// One forwarded connection: its local socket, its channel and the bytes in
// flight between them. Its steps (StartConn, StepOpening,
// Established, ReadLocal, FlushToChannel, FlushToSocket, PullChannel,
// CheckDone, FinishConn, FailOpen) are SessionLoop members defined in
// forward_conn.cc: they share the loop's session, limits and read buffer, and
// the loop calls them in a fixed order each pass. Loop thread only.
//
// kOpening: the channel open request is in flight; kOpen: bytes flow both
// ways; kClosed: socket and channel are gone, the loop drops it after the pass.
struct SessionLoop::Conn {
  enum State { kOpening, kOpen, kClosed };
  State state = kOpening;
  UniqueSocket fd;
  std::string peer;
  // The destination as the connection's log lines name it ("host:port" of
  // the rule), and the host and port the channel request carries (split from
  // it again, so "[alpha]" is sent as "alpha").
  std::string destination;
  std::string host;
  uint16_t port = 0;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  // Local -> channel bytes that the channel did not take yet.
  std::vector<char> toChannel;
  size_t toChannelOff = 0;
  // Channel -> local bytes that the socket did not take yet.
  std::vector<char> toSocket;
  size_t toSocketOff = 0;
  bool localEof = false;
  bool remoteEof = false;
  bool channelReadable = false;  // libssh may hold data or news for us
  uint64_t sinceRaise = 0;       // bytes received since the window was raised
  uint64_t raiseAfter = 0;       // ... and how many make it due again
  short revents = 0;
  // The counters of the listener that accepted it (null when adopted):
  // counted as long as the connection lives, also after the listener closed.
  std::shared_ptr<ForwardCounters> counters;

  bool HasToChannel() const { return toChannelOff < toChannel.size(); }
  bool HasToSocket() const { return toSocketOff < toSocket.size(); }
};

}  // namespace qelto

#endif  // QELTO_RELAY_FORWARD_CONN_H_
