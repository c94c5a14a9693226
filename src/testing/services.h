#ifndef QELTO_TESTING_SERVICES_H_
#define QELTO_TESTING_SERVICES_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "util/result.h"
#include "util/unique_fd.h"

namespace qelto::testing {

// Small TCP services on 127.0.0.1 (free port) for forwarding tests, each
// served by one poll loop thread of its own. Thread-safe: the accessors may be
// called from any thread while the service runs. The destructor closes every
// connection and joins the thread.
class TcpService {
 public:
  virtual ~TcpService();
  TcpService(const TcpService&) = delete;
  TcpService& operator=(const TcpService&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string addr() const;
  // Connections accepted since the start.
  int64_t accepted() const { return accepted_.load(); }
  // Connections open now.
  int64_t open() const { return open_.load(); }
  // Accepts that failed for want of descriptors or memory. After each the
  // listener rests a while (kAcceptPause) or until a connection closes.
  int64_t acceptFailures() const { return acceptFailures_.load(); }
  static constexpr std::chrono::milliseconds kAcceptPause{100};
  // Closes every open connection (the listener stays).
  void CloseAll();

  class Conn;  // one accepted connection (services.cc)

 protected:
  TcpService() = default;
  Status start();
  void stop();
  // Called on the loop thread for a new connection.
  virtual std::unique_ptr<Conn> makeConn(UniqueFd fd) = 0;

 private:
  void loop();

  UniqueFd listener_;
  UniqueFd wake_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closeAll_{false};
  std::atomic<int64_t> accepted_{0};
  std::atomic<int64_t> open_{0};
  std::atomic<int64_t> acceptFailures_{0};
};

// Echoes every byte back, with flow control (a peer that does not read stops
// the echo of its own connection only). A connection ends when the peer ends
// its sending side and everything has been echoed.
class EchoServer : public TcpService {
 public:
  static Result<std::unique_ptr<EchoServer>> Start();
  ~EchoServer() override;
  int64_t bytesEchoed() const { return bytes_.load(); }

 private:
  EchoServer() = default;
  std::unique_ptr<Conn> makeConn(UniqueFd fd) override;
  std::atomic<int64_t> bytes_{0};
};

// Sink and source for throughput runs. A client starts with a 9-byte request:
//   'S' + 8-byte big-endian count N: the service sends N bytes of
//       SourcePattern and then closes.
//   'K' + 8-byte big-endian count N: the service reads N bytes, answers with
//       the 8-byte big-endian count it read, and closes.
// Anything else closes the connection.
class SinkSourceServer : public TcpService {
 public:
  static Result<std::unique_ptr<SinkSourceServer>> Start();
  ~SinkSourceServer() override;
  int64_t bytesSunk() const { return sunk_.load(); }
  int64_t bytesSourced() const { return sourced_.load(); }

  // Byte i of every source stream (a fixed pseudo-random pattern, period 64 KiB).
  static uint8_t SourcePattern(uint64_t i);

 private:
  SinkSourceServer() = default;
  std::unique_ptr<Conn> makeConn(UniqueFd fd) override;
  std::atomic<int64_t> sunk_{0};
  std::atomic<int64_t> sourced_{0};
  friend class SinkSourceConn;
};

// Socket helpers for tests: a blocking TCP connection to 127.0.0.1:port
// (fails with the system's reason), and full reads and writes with a time
// limit (fail on timeout, error or early end of stream).
Result<UniqueFd> ConnectLoopback(uint16_t port);
Status WriteAll(int fd, const void* data, size_t len, int timeoutMs = 30000);
Status ReadExactly(int fd, void* data, size_t len, int timeoutMs = 30000);
// Waits until the peer ends the stream (read returns 0 or an error such as
// ECONNRESET). Data still arriving is discarded. Fails on timeout.
Status WaitClosed(int fd, int timeoutMs = 30000);
// A free TCP port of 127.0.0.1 at the moment of the call (bound to port 0 and
// released).
Result<uint16_t> FreePort();

}  // namespace qelto::testing

#endif  // QELTO_TESTING_SERVICES_H_
