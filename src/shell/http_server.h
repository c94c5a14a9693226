#ifndef QELTO_SHELL_HTTP_SERVER_H_
#define QELTO_SHELL_HTTP_SERVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/result.h"

namespace qelto {

// A small HTTP/1.1 server for the browser host and the page server of the
// Windows program (TCP through http_server_posix.cc or http_server_win.cc,
// Winsock): one thread per connection,
// one request per connection ("Connection: close"), bodies up to 1 MiB, and
// responses that are either complete or a stream written until the client
// goes away (server-sent events). Not a general web server: no keep-alive, no
// chunked requests, no TLS. Thread-safe.

struct HttpRequest {
  std::string method;                          // "GET", "POST"
  std::string path;                            // percent-decoded, without the query
  std::map<std::string, std::string> query;    // percent-decoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The header's value, or "".
  std::string Header(const std::string& lowerName) const;
  // The cookie's value from the Cookie header, or "".
  std::string Cookie(const std::string& name) const;
  std::string Query(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Writes the answer to one request.
class HttpResponder {
 public:
  // Sends all of the bytes or returns false (the client is gone).
  using SendFn = std::function<bool(const char* data, size_t size)>;
  explicit HttpResponder(SendFn send) : send_(std::move(send)) {}
  // Sends a complete response (Content-Length and Connection: close added).
  void Send(const HttpResponse& response);
  // Starts an open-ended response (status 200 with `headers`); then Write()
  // sends pieces of the body. Returns false when the client is gone.
  bool StartStream(const std::vector<std::pair<std::string, std::string>>& headers);
  bool Write(const std::string& data);

 private:
  SendFn send_;
  bool sent_ = false;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponder&)>;

class HttpServer {
 public:
  // Listens on host:port (port 0 picks a free one) and serves requests with
  // `handler` on one thread per connection.
  static Result<std::unique_ptr<HttpServer>> Start(const std::string& host, uint16_t port,
                                                   HttpHandler handler);
  // Stops accepting; connections still open finish on their own threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  struct Listener;  // the platform's listening socket
  HttpServer();
  void acceptLoop();

  std::unique_ptr<Listener> listener_;
  uint16_t port_ = 0;
  std::shared_ptr<const HttpHandler> handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

namespace http_internal {

// Reads up to `size` bytes of a request; 0 when the client ended or after an
// error (the read's time limit included).
using RecvFn = std::function<size_t(char* buf, size_t size)>;
// Serves one connection: reads the request, answers malformed ones itself,
// hands the rest to `handler`. Both platforms' accept loops end here.
void ServeConnection(const RecvFn& recv, HttpResponder::SendFn send, const HttpHandler& handler);

}  // namespace http_internal

// Percent-decoding of a URL component ("+" stays "+"); a malformed escape is
// kept as it is.
std::string PercentDecode(const std::string& text);

}  // namespace qelto

#endif  // QELTO_SHELL_HTTP_SERVER_H_
