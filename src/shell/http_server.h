#ifndef QELTO_SHELL_HTTP_SERVER_H_
#define QELTO_SHELL_HTTP_SERVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/result.h"
#include "util/unique_fd.h"

namespace qelto {

// A small HTTP/1.1 server for the browser host: one thread per connection,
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
  explicit HttpResponder(int fd) : fd_(fd) {}
  // Sends a complete response (Content-Length and Connection: close added).
  void Send(const HttpResponse& response);
  // Starts an open-ended response (status 200 with `headers`); then Write()
  // sends pieces of the body. Returns false when the client is gone.
  bool StartStream(const std::vector<std::pair<std::string, std::string>>& headers);
  bool Write(const std::string& data);

 private:
  bool writeAll(const std::string& data);
  int fd_;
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
  HttpServer() = default;
  void acceptLoop();

  UniqueFd listener_;
  uint16_t port_ = 0;
  std::shared_ptr<const HttpHandler> handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Percent-decoding of a URL component ("+" stays "+"); a malformed escape is
// kept as it is.
std::string PercentDecode(const std::string& text);

}  // namespace qelto

#endif  // QELTO_SHELL_HTTP_SERVER_H_
