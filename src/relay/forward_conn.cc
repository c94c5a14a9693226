// The forwarded connection's state machine: a local socket joined to a
// "direct-tcpip" channel, each side read only while the other can take it.

#include "relay/forward_conn.h"

#include <algorithm>

#include "relay/loop_session.h"
#include "relay/net_util.h"
#include "relay/socket_io.h"
#include "util/format.h"
#include "util/log.h"

namespace qelto {

void SessionLoop::StartConn(UniqueSocket fd, std::string peer, const std::string& host, uint16_t port,
                            std::shared_ptr<ForwardCounters> counters) {
  Session* ss = session_.get();
  if (!ss || ss->phase == Session::kHandshake || ss->phase == Session::kAuth) {
    Logf("[转发] SSH 未连接，拒绝连接");
    if (counters) {
      counters->Accepted();
      counters->Closed();
      counters->Failed("SSH 未连接，拒绝连接");
    }
    return;  // fd closes here
  }
  Logf("[转发] 新连接: %s -> %s:%d", peer, host, port);
  auto c = std::make_unique<Conn>();
  c->fd = std::move(fd);
  c->peer = std::move(peer);
  c->destination = Format("%s:%d", host, port);
  c->host = host;
  c->port = port;
  c->counters = std::move(counters);
  if (c->counters) c->counters->Accepted();
  Conn* raw = c.get();
  conns_.push_back(std::move(c));
  // The destination travels as one "host:port" text and is split again for
  // the channel request, so a host holding a colon cannot be carried.
  auto hp = SplitHostPort(raw->destination);
  if (!hp.ok()) return FailOpen(raw, hp.error().message());
  auto p = ParsePort(hp->port);
  if (!p.ok()) return FailOpen(raw, p.error().message());
  if (ss->phase == Session::kDead) return FailOpen(raw, ss->deadReason);
  raw->ch = ssh_channel_new(ss->s);
  if (!raw->ch) return FailOpen(raw, SshError(ss->s));
  raw->raiseAfter = limits_.recvWindow / 4;
  // The channel's callbacks. libssh must not be re-entered from them, so they
  // touch only the local socket and the connection's flags; the loop does the
  // rest after the libssh call that ran them returns.
  raw->cb.userdata = raw;
  // Channel data, handed over straight from libssh's buffer: what the local
  // socket takes at once is consumed here, with no copy and no further libssh
  // call; the rest stays in libssh (its window closes behind it) and the loop
  // pulls it once the socket drains. A failed write is left for that pull to
  // meet again and end the connection.
  raw->cb.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int, void* ud) -> int {
    auto* conn = static_cast<Conn*>(ud);
    conn->channelReadable = true;
    if (conn->state != Conn::kOpen || conn->HasToSocket() || len == 0) return 0;
    size_t w = 0;
    if (SocketWrite(conn->fd.get(), static_cast<const char*>(data), len, &w) != SocketIo::kDone) return 0;
    if (conn->counters) conn->counters->Received(w);
    conn->sinceRaise += w;
    // All taken: nothing is left to pull, unless the window is due.
    if (w == len && conn->sinceRaise < conn->raiseAfter) conn->channelReadable = false;
    return static_cast<int>(w);
  };
  auto event = [](ssh_session, ssh_channel, void* ud) { static_cast<Conn*>(ud)->channelReadable = true; };
  raw->cb.channel_eof_function = event;
  raw->cb.channel_close_function = event;
  ssh_callbacks_init(&raw->cb);
  ssh_set_channel_callbacks(raw->ch, &raw->cb);
  raw->host = hp->host;
  raw->port = p.value();
  StepOpening(raw);
}

void SessionLoop::StepOpening(Conn* c) {
  const int rc = ssh_channel_open_forward(c->ch, c->host.c_str(), c->port, "0.0.0.0", 0);
  if (rc == SSH_AGAIN) return;
  if (rc != SSH_OK) return FailOpen(c, SshError(session_->s));
  Established(c);
}

void SessionLoop::FailOpen(Conn* c, const std::string& cause) {
  Logf("[转发] 打开远程通道失败: %v", cause);
  if (c->counters) c->counters->Failed("打开远程通道失败: " + cause);
  FinishConn(c, false);
}

void SessionLoop::Established(Conn* c) {
  c->state = Conn::kOpen;
  Logf("[转发] SSH 隧道已建立: %s -> %s", c->peer, c->destination);
  // libssh opens channels with a 64000-byte window; widen it at once.
  c->channelReadable = true;
  c->sinceRaise = limits_.recvWindow;
  PullChannel(c);
}

// Local socket -> channel, no more than the channel's window allows.
void SessionLoop::ReadLocal(Conn* c) {
  const uint32_t window = ssh_channel_window_size(c->ch);
  if (window == 0 || c->HasToChannel() || c->localEof) return;
  const size_t want = std::min<size_t>(window, limits_.chunk);
  size_t n = 0;
  switch (SocketRead(c->fd.get(), scratch_.data(), want, &n)) {
    case SocketIo::kDone:
      break;
    case SocketIo::kEnded:
      c->localEof = true;
      return;
    case SocketIo::kWouldBlock:
      return;
    case SocketIo::kFailed:
      return FinishConn(c, true);
  }
  const int w = ssh_channel_write(c->ch, scratch_.data(), static_cast<uint32_t>(n));
  if (w < 0) return FinishConn(c, true);
  if (c->counters) c->counters->Sent(static_cast<uint64_t>(w));
  if (static_cast<size_t>(w) < n) {
    // The channel took part of it (window or key exchange); keep the rest.
    c->toChannel.assign(scratch_.data() + w, scratch_.data() + n);
    c->toChannelOff = 0;
  }
}

void SessionLoop::FlushToChannel(Conn* c) {
  while (c->HasToChannel()) {
    const uint32_t window = ssh_channel_window_size(c->ch);
    if (window == 0) return;
    const size_t left = c->toChannel.size() - c->toChannelOff;
    const int w = ssh_channel_write(c->ch, c->toChannel.data() + c->toChannelOff,
                                    static_cast<uint32_t>(std::min<size_t>(left, window)));
    if (w < 0) return FinishConn(c, true);
    if (w == 0) return;
    if (c->counters) c->counters->Sent(static_cast<uint64_t>(w));
    c->toChannelOff += static_cast<size_t>(w);
  }
  std::vector<char>().swap(c->toChannel);  // idle connections hold no buffer
  c->toChannelOff = 0;
}

void SessionLoop::FlushToSocket(Conn* c) {
  while (c->HasToSocket()) {
    size_t n = 0;
    const SocketIo r = SocketWrite(c->fd.get(), c->toSocket.data() + c->toSocketOff,
                                   c->toSocket.size() - c->toSocketOff, &n);
    if (r == SocketIo::kWouldBlock) return;
    if (r != SocketIo::kDone) return FinishConn(c, true);
    if (c->counters) c->counters->Received(n);
    c->toSocketOff += n;
  }
  std::vector<char>().swap(c->toSocket);
  c->toSocketOff = 0;
}

// Channel -> local socket, only while the socket takes it; what the socket
// refuses stays in libssh (whose window then closes) or, for the last read,
// in toSocket.
void SessionLoop::PullChannel(Conn* c) {
  for (int round = 0; round < 64 && c->state == Conn::kOpen && !c->HasToSocket(); ++round) {
    const int avail = ssh_channel_poll(c->ch, 0);
    if (avail == SSH_EOF) {
      c->remoteEof = true;
      c->channelReadable = false;
      return;
    }
    if (avail < 0) return FinishConn(c, true);
    int n;
    if (avail == 0) {
      c->channelReadable = false;
      // Nothing buffered. Asking libssh for more than it holds plus its window
      // makes it raise the window to that size, which is what keeps a long
      // path full; do so once a quarter of the window has been used.
      if (c->sinceRaise < c->raiseAfter) return;
      n = ssh_channel_read_timeout(c->ch, scratch_.data(), limits_.recvWindow, 0, 0);
      c->sinceRaise = 0;
    } else {
      n = ssh_channel_read_timeout(c->ch, scratch_.data(),
                                   static_cast<uint32_t>(std::min<int>(avail, static_cast<int>(limits_.chunk))), 0, 0);
    }
    if (n < 0) return FinishConn(c, true);
    if (n == 0) {
      if (ssh_channel_is_eof(c->ch)) c->remoteEof = true;
      return;
    }
    c->sinceRaise += static_cast<uint64_t>(n);
    c->channelReadable = true;
    size_t w = 0;
    const SocketIo r = SocketWrite(c->fd.get(), scratch_.data(), static_cast<size_t>(n), &w);
    if (r != SocketIo::kDone && r != SocketIo::kWouldBlock) return FinishConn(c, true);
    if (c->counters) c->counters->Received(w);
    if (w < static_cast<size_t>(n)) {
      c->toSocket.assign(scratch_.data() + w, scratch_.data() + n);
      c->toSocketOff = 0;
    }
  }
}

// Either direction that has ended, with its bytes delivered, ends the
// connection: there is no half-close.
void SessionLoop::CheckDone(Conn* c) {
  if (c->state != Conn::kOpen) return;
  if ((c->localEof && !c->HasToChannel()) || (c->remoteEof && !c->HasToSocket())) FinishConn(c, true);
}

void SessionLoop::FinishConn(Conn* c, bool log) {
  if (c->state == Conn::kClosed) return;
  if (log && c->state == Conn::kOpen) Logf("[转发] 连接已关闭: %s", c->peer);
  c->state = Conn::kClosed;
  if (c->counters) c->counters->Closed();
  if (c->ch) {
    ssh_remove_channel_callbacks(c->ch, &c->cb);
    if (session_ && session_->phase == Session::kReady && ssh_channel_is_open(c->ch)) ssh_channel_close(c->ch);
    ssh_channel_free(c->ch);
    c->ch = nullptr;
  }
  c->fd.Reset();
  std::vector<char>().swap(c->toChannel);
  std::vector<char>().swap(c->toSocket);
  fdFreed_ = true;
}

}  // namespace qelto
