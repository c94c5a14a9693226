#ifndef QELTO_SHELL_TESTING_HTTP_CLIENT_H_
#define QELTO_SHELL_TESTING_HTTP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/result.h"
#include "util/unique_fd.h"

namespace qelto::testing {

// A minimal HTTP/1.1 client for tests of the browser host: one request per
// connection to 127.0.0.1. Not thread-safe.
struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Sends `method` `target` with `headers` (Host is added unless given) and
// reads the whole answer (until the server closes).
Result<HttpReply> HttpRequestTo(uint16_t port, const std::string& method, const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers = {},
                                const std::string& body = "");

// A server-sent event stream: GET `target`, then events one by one.
class EventStream {
 public:
  struct Event {
    std::string name;  // "message" when the event has no name
    std::string data;
  };
  static Result<EventStream> Open(uint16_t port, const std::string& target,
                                  std::vector<std::pair<std::string, std::string>> headers = {});
  int status() const { return status_; }
  // The next event; fails on timeout or when the stream ends.
  Result<Event> Next(std::chrono::milliseconds timeout);

 private:
  UniqueFd fd_;
  int status_ = 0;
  std::string buf_;
};

}  // namespace qelto::testing

#endif  // QELTO_SHELL_TESTING_HTTP_CLIENT_H_
