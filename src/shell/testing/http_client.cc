/*
 * A loopback HTTP/1.1 client for tests that opens one connection per request and writes a
 * hand-built request over it. HttpRequestTo reads until the server closes and then splits off the
 * head with ParseHead. EventStream::Open sends the request, reads only until the reply head is
 * complete, and keeps any bytes after it in buf_. Next then cuts buf_ into server-sent events at
 * blank lines, polling the socket for more data until its deadline.
 */
#include "shell/testing/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace qelto::testing {
namespace {

using Clock = std::chrono::steady_clock;

Result<UniqueFd> Dial(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error(std::strerror(errno));
  struct sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    return Error(std::string("connect: ") + std::strerror(errno));
  }
  // A 30 s receive timeout makes a recv fail with an error instead of blocking forever when the
  // server never answers or never closes.
  struct timeval tv = {30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Header lines are sent in the given order. Host is added unless some header is named host in any
// case. Content-Length is sent for a non-empty body or any POST, so an empty POST carries
// "Content-Length: 0".
Status SendRequest(int fd, uint16_t port, const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& [k, v] : headers) {
    out += k + ": " + v + "\r\n";
    if (strcasecmp(k.c_str(), "host") == 0) host = true;
  }
  if (!host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  size_t done = 0;
  while (done < out.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE; the
    // loop resends whatever a partial send left.
    const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return OkStatus();
}

// Splits the head off `data` once it is complete.
bool ParseHead(std::string* data, int* status, std::map<std::string, std::string>* headers) {
  // Returns false until the blank line after the head has arrived. Then it removes the head and
  // the separator, leaving only body bytes in `data`.
  const size_t end = data->find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string head = data->substr(0, end);
  data->erase(0, end + 4);
  size_t pos = head.find("\r\n");
  // The status is the number after the first space: "HTTP/1.1 404 Not Found" gives 404.
  const std::string statusLine = head.substr(0, pos);
  *status = std::atoi(statusLine.substr(statusLine.find(' ') + 1).c_str());
  // pos points at the CRLF before each header line; the last line has next at npos, and substr
  // then takes the rest of the head.
  while (pos != std::string::npos) {
    const size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next - pos - 2);
    pos = next;
    // Lines without a colon are skipped.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are lowercased; a repeated header keeps only its last value.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    (*headers)[name] = value;
  }
  return true;
}

}  // namespace

Result<HttpReply> HttpRequestTo(uint16_t port, const std::string& method, const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string& body) {
  auto fd = Dial(port);
  if (!fd.ok()) return fd.error();
  if (Status s = SendRequest(fd->get(), port, method, target, headers, body); !s.ok()) {
    return s.error();
  }
  std::string data;
  char buf[8192];
  // The body has no length check: everything until the server closes the connection counts as the
  // body.
  for (;;) {
    const ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::string("recv: ") + std::strerror(errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  HttpReply reply;
  if (!ParseHead(&data, &reply.status, &reply.headers)) return Error("no HTTP head in the answer");
  reply.body = std::move(data);
  return reply;
}

Result<EventStream> EventStream::Open(uint16_t port, const std::string& target,
                                      std::vector<std::pair<std::string, std::string>> headers) {
  auto fd = Dial(port);
  if (!fd.ok()) return fd.error();
  // Accept is appended after the caller's headers.
  headers.emplace_back("Accept", "text/event-stream");
  if (Status s = SendRequest(fd->get(), port, "GET", target, headers, ""); !s.ok()) {
    return s.error();
  }
  EventStream stream;
  stream.fd_ = std::move(fd).value();
  std::map<std::string, std::string> replyHeaders;
  // The deadline is checked only between recv calls; each single recv is bounded by the socket's
  // receive timeout.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  char buf[4096];
  while (!ParseHead(&stream.buf_, &stream.status_, &replyHeaders)) {
    if (Clock::now() > deadline) return Error("timeout waiting for the stream's head");
    const ssize_t n = ::recv(stream.fd_.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A refused stream is a complete answer without a body of events.
      if (ParseHead(&stream.buf_, &stream.status_, &replyHeaders)) break;
      return Error("the stream ended before its head");
    }
    stream.buf_.append(buf, static_cast<size_t>(n));
  }
  return stream;
}

// Parses buffered blocks first and reads more only when no complete block is left, so events that
// arrive together are returned one per call.
Result<EventStream::Event> EventStream::Next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // An event ends with an empty line; comment lines (":") are skipped.
    const size_t end = buf_.find("\n\n");
    if (end != std::string::npos) {
      const std::string block = buf_.substr(0, end);
      buf_.erase(0, end + 2);
      // An event without an "event:" line gets the name "message".
      Event event{"message", ""};
      bool any = false;
      size_t pos = 0;
      // The <= lets the last line of a block, which has no newline of its own, be parsed too.
      while (pos <= block.size()) {
        size_t nl = block.find('\n', pos);
        if (nl == std::string::npos) nl = block.size();
        const std::string line = block.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.rfind("event: ", 0) == 0) {
          event.name = line.substr(7);
          any = true;
        } else if (line.rfind("data: ", 0) == 0) {
          // Several data lines are joined with newlines: "data: a" and then "data: b" give "a\nb".
          if (!event.data.empty()) event.data += "\n";
          event.data += line.substr(6);
          any = true;
        }
      }
      // A block with neither field, such as a comment, yields nothing, and the loop goes on to the
      // next block.
      if (any) return event;
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error("timeout waiting for an event");
    struct pollfd p = {fd_.get(), POLLIN, 0};
    // A poll timeout or error loops back to the deadline check, which ends the call when no time
    // is left.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error("the stream ended");
    buf_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace qelto::testing
