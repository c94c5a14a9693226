/*
 * Parses one HTTP/1.1 request from a byte-reading callback and answers through a byte-sending
 * callback, with no sockets of its own. ServeConnection drives the path: ReadRequest fills an
 * HttpRequest or sets an error status, malformed or oversized requests get a short reply, and the
 * rest go to the handler with an HttpResponder whose first Send or StartStream alone writes a
 * status line.
 */
#include "shell/http_server.h"

#include <cctype>
#include <cstdlib>

#include "util/format.h"

namespace qelto {
namespace {

// The head limit is checked only while no blank line has arrived yet; the body limit applies to
// Content-Length, so 1048576 passes and 1048577 gets 413.
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 1 << 20;

// Codes not listed still get a status line, with the phrase "Status".
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one request through `recv`; false when it is malformed, too large or the
// client went away (the caller answers 400 or just closes).
bool ReadRequest(const http_internal::RecvFn& recv, HttpRequest* req, int* errorStatus) {
  *errorStatus = 0;
  std::string data;
  size_t headEnd = std::string::npos;
  char buf[4096];
  // Reads in chunks until the blank line that ends the head; bytes after it, the start of the
  // body, stay in data.
  while (headEnd == std::string::npos) {
    const size_t n = recv(buf, sizeof buf);
    // The client closed or the read timed out: false with errorStatus still 0, so the caller sends
    // nothing.
    if (n == 0) return false;
    data.append(buf, n);
    headEnd = data.find("\r\n\r\n");
    if (headEnd == std::string::npos && data.size() > kMaxHead) {
      *errorStatus = 413;
      return false;
    }
  }
  const std::string head = data.substr(0, headEnd);
  std::string rest = data.substr(headEnd + 4);

  size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  // First and last space split "GET /a?b=1 HTTP/1.1" into method "GET" and target "/a?b=1"; a line
  // with one space gives sp2 == sp1 and a 400.
  const size_t sp1 = requestLine.find(' ');
  const size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) {
    *errorStatus = 400;
    return false;
  }
  req->method = requestLine.substr(0, sp1);
  const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t q = target.find('?');
  req->path = PercentDecode(target.substr(0, q));
  if (q != std::string::npos) {
    std::string query = target.substr(q + 1);
    if (size_t hash = query.find('#'); hash != std::string::npos) query.resize(hash);
    size_t start = 0;
    // The <= lets the pair after the final '&' be read; empty pairs as in "a=1&&b" are skipped,
    // "b" maps to "", and a repeated key keeps its last value.
    while (start <= query.size()) {
      size_t amp = query.find('&', start);
      if (amp == std::string::npos) amp = query.size();
      const std::string pair = query.substr(start, amp - start);
      if (!pair.empty()) {
        const size_t eq = pair.find('=');
        req->query[PercentDecode(pair.substr(0, eq))] =
            eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1));
      }
      start = amp + 1;
    }
  }
  // lineEnd starts at the CRLF after the request line; each pass takes the text up to the next
  // CRLF, or to the head's end for the last line.
  while (lineEnd != std::string::npos) {
    const size_t next = head.find("\r\n", lineEnd + 2);
    const std::string line = head.substr(lineEnd + 2, next - lineEnd - 2);
    lineEnd = next;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    req->headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
  }
  // Any Transfer-Encoding is refused, since bodies are read only by Content-Length.
  if (req->headers.count("transfer-encoding")) {
    *errorStatus = 400;
    return false;
  }
  size_t length = 0;
  if (auto it = req->headers.find("content-length"); it != req->headers.end()) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(it->second.c_str(), &end, 10);
    if (end == it->second.c_str() || *end != '\0') {
      *errorStatus = 400;
      return false;
    }
    if (v > kMaxBody) {
      *errorStatus = 413;
      return false;
    }
    length = static_cast<size_t>(v);
  }
  while (rest.size() < length) {
    const size_t n = recv(buf, sizeof buf);
    if (n == 0) return false;
    rest.append(buf, n);
  }
  rest.resize(length);
  req->body = std::move(rest);
  return true;
}

}  // namespace

std::string PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the '%': "%41" becomes 'A' (4*16+1 = 65), while "%4" at
    // the end or "%zz" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string HttpRequest::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

std::string HttpRequest::Query(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? "" : it->second;
}

// Splits on ';', trims each part and returns the value of the first part whose name matches
// exactly, case included.
std::string HttpRequest::Cookie(const std::string& name) const {
  const std::string all = Header("cookie");
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    const std::string part = Trim(all.substr(start, end - start));
    const size_t eq = part.find('=');
    if (eq != std::string::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    start = end + 1;
  }
  return "";
}

void HttpResponder::Send(const HttpResponse& r) {
  // Only the first Send or StartStream writes; later calls do nothing, so a handler cannot emit
  // two status lines.
  if (sent_) return;
  sent_ = true;
  std::string out = Format("HTTP/1.1 %d %s\r\n", r.status, Reason(r.status));
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  out += Format("Content-Length: %d\r\nConnection: close\r\n\r\n", r.body.size());
  out += r.body;
  send_(out.data(), out.size());
}

bool HttpResponder::StartStream(const std::vector<std::pair<std::string, std::string>>& headers) {
  if (sent_) return false;
  sent_ = true;
  std::string out = "HTTP/1.1 200 OK\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // No Content-Length is sent, so the client reads the body until the connection closes.
  out += "Connection: close\r\n\r\n";
  return send_(out.data(), out.size());
}

bool HttpResponder::Write(const std::string& data) { return send_(data.data(), data.size()); }

namespace http_internal {

void ServeConnection(const RecvFn& recv, HttpResponder::SendFn send, const HttpHandler& handler) {
  HttpRequest req;
  HttpResponder responder(std::move(send));
  int errorStatus = 0;
  if (!ReadRequest(recv, &req, &errorStatus)) {
    // Only errors with a status get a reply, e.g. 413 with body "Payload Too Large" and
    // Content-Length 17; a client that went away gets none.
    if (errorStatus != 0) responder.Send(HttpResponse{errorStatus, {}, Reason(errorStatus)});
    return;
  }
  handler(req, responder);
}

}  // namespace http_internal

}  // namespace qelto
