// The HTTP server over Winsock, with real Winsock clients on 127.0.0.1.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/http_server.h"

namespace qelto {
namespace {

// Starts Winsock once, as a global, for the tests' own client sockets before any test runs.
struct WinsockUp {
  WinsockUp() {
    WSADATA d;
    ::WSAStartup(MAKEWORD(2, 2), &d);
  }
} winsockUp;

// Returns INVALID_SOCKET when nothing accepts on the port; the destroyed-server test relies on
// this.
SOCKET Connect(uint16_t port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// Sends `request` in pieces of `piece` bytes and reads the answer to its end.
std::string Exchange(uint16_t port, const std::string& request, size_t piece = 0) {
  SOCKET s = Connect(port);
  if (s == INVALID_SOCKET) return "<connect failed>";
  // A piece of 0 sends the whole request in one call.
  if (piece == 0) piece = request.size();
  // With piece 3 the 54-byte POST case goes out as 18 sends of 3 bytes, each followed by a pause,
  // so the server must join many short reads.
  for (size_t done = 0; done < request.size(); done += piece) {
    const std::string part = request.substr(done, piece);
    ::send(s, part.data(), static_cast<int>(part.size()), 0);
    if (piece < request.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string answer;
  char buf[4096];
  // Reads until the server shuts down its side (n == 0) or an error occurs, so the answer holds
  // everything the server sent.
  for (;;) {
    const int n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::closesocket(s);
  return answer;
}

// Body is the text after the first blank line, or empty when the answer has no blank line.
std::string Body(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

class HttpServerWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 makes the system choose a free port. The handler echoes the method, the decoded path,
    // query q, cookie k, header x-test and the body, so each case can check parsing through the
    // body alone.
    auto s = HttpServer::Start("127.0.0.1", 0, [](const HttpRequest& req, HttpResponder& out) {
      if (req.path == "/stream") {
        // /stream answers in several writes instead of one Send.
        out.StartStream({{"Content-Type", "text/event-stream"}});
        for (int i = 0; i < 3; ++i) out.Write("data: " + std::to_string(i) + "\n\n");
        return;
      }
      HttpResponse r;
      r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
      r.body = req.method + " " + req.path + " q=" + req.Query("q") + " c=" + req.Cookie("k") +
               " h=" + req.Header("x-test") + " b=" + req.body;
      out.Send(r);
    });
    ASSERT_TRUE(s.ok()) << s.error().message();
    server = std::move(s).value();
    // A nonzero port shows that Start read back the port the system chose.
    ASSERT_NE(server->port(), 0);
  }
  std::unique_ptr<HttpServer> server;
};

TEST_F(HttpServerWinTest, AnswersRequestsOverWinsock) {
  struct Case {
    std::string request;
    size_t piece;
    std::string status;
    std::string body;
  };
  // The request and expected body in the first case show that the path and query are
  // percent-decoded. The last three cases cover a malformed request, an oversized Content-Length
  // and chunked encoding.
  const Case cases[] = {
      {"GET /a%20b?q=%E4%B8%AD&x=1 HTTP/1.1\r\nHost: h\r\nCookie: j=1; k=v\r\nX-Test: t\r\n\r\n", 0,
       "HTTP/1.1 200 OK", "GET /a b q=中 c=v h=t b="},
      // Head and body in small pieces: reads are put together.
      {"POST /call HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world", 3, "HTTP/1.1 200 OK",
       "POST /call q= c= h= b=hello world"},
      {"garbage\r\n\r\n", 0, "HTTP/1.1 400 Bad Request", "Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", 0, "HTTP/1.1 413 Payload Too Large",
       "Payload Too Large"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 0, "HTTP/1.1 400 Bad Request",
       "Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answer = Exchange(server->port(), c.request, c.piece);
    // The status line is the text before the first CRLF.
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status);
    EXPECT_EQ(Body(answer), c.body);
    // Error answers carry a body too; for example, "Bad Request" must come with Content-Length:
    // 11.
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"),
              std::string::npos);
  }
}

TEST_F(HttpServerWinTest, StreamsUntilTheHandlerEnds) {
  const std::string answer = Exchange(server->port(), "GET /stream HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(answer), "data: 0\n\ndata: 1\n\ndata: 2\n\n");
}

// Connections are served on threads of their own: a client that sends half a
// request does not hold up the others.
TEST_F(HttpServerWinTest, SlowClientDoesNotHoldUpOthers) {
  // This client sends only 8 bytes of a request line, so its connection thread waits in recv until
  // the read timeout.
  SOCKET slow = Connect(server->port());
  ASSERT_NE(slow, INVALID_SOCKET);
  ::send(slow, "GET / HT", 8, 0);
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  // All 16 clients run at once while the slow connection is still open; each checks that its own q
  // value comes back.
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&, i] {
      const std::string a =
          Exchange(server->port(), "GET /n?q=" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
      if (Body(a) == "GET /n q=" + std::to_string(i) + " c= h= b=") ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 16);
  ::closesocket(slow);
}

TEST_F(HttpServerWinTest, StopsListeningWhenDestroyed) {
  const uint16_t port = server->port();
  // Destroying the server closes the listening socket, so a new connection is refused.
  server.reset();
  EXPECT_EQ(Connect(port), INVALID_SOCKET);
}

TEST(HttpServerWinStartTest, RefusesABadAddressAndAPortInUse) {
  // inet_pton rejects this text, so Start fails before it binds.
  auto bad = HttpServer::Start("not-an-address", 0, [](const HttpRequest&, HttpResponder&) {});
  EXPECT_FALSE(bad.ok());
  auto first = HttpServer::Start("127.0.0.1", 0, [](const HttpRequest&, HttpResponder&) {});
  ASSERT_TRUE(first.ok());
  // The first server holds the port with SO_EXCLUSIVEADDRUSE, so bind fails for the second.
  auto second =
      HttpServer::Start("127.0.0.1", (*first)->port(), [](const HttpRequest&, HttpResponder&) {});
  ASSERT_FALSE(second.ok());
  // This prefix comes from the bind error message, which proves that the failure happened at bind.
  EXPECT_NE(second.error().message().find("listen 127.0.0.1:"), std::string::npos)
      << second.error().message();
}

}  // namespace
}  // namespace qelto
