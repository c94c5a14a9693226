// The page server on Windows (Winsock, under wine): the one-time token traded
// for the session cookie, the guards, calls and events, spoken to over real
// loopback sockets.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/page_server.h"

namespace qelto {
namespace {

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The head tag gives InjectScript a place to insert the script before the body.
constexpr char kIndex[] = "<!doctype html><html><head><title>t</title></head><body>page</body></html>";
constexpr char kScript[] = "console.log(1);";
// Sizes leave out the terminating NUL.
const EmbeddedFile kFiles[] = {
    {"assets/index.js", reinterpret_cast<const uint8_t*>(kScript), sizeof kScript - 1},
    {"index.html", reinterpret_cast<const uint8_t*>(kIndex), sizeof kIndex - 1},
};
const AssetTable kAssets{std::span<const EmbeddedFile>(kFiles)};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A blocking TCP client on loopback. The 30 s receive timeout ends a Read that waits for data that
// never comes.
class Connection {
 public:
  explicit Connection(uint16_t port) {
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Usable only when both socket creation and connect succeeded.
    ok_ = s_ != INVALID_SOCKET &&
          ::connect(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    DWORD timeout = 30000;
    if (ok_) {
      ::setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout);
    }
  }
  ~Connection() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  bool ok() const { return ok_; }
  void Send(const std::string& data) { ::send(s_, data.data(), static_cast<int>(data.size()), 0); }
  // Reads until `done` says the data suffices or the peer closes.
  std::string Read(const std::function<bool(const std::string&)>& done) {
    std::string data;
    char buf[8192];
    // done is checked before each recv, even on empty data. recv returns 0 when the peer closes
    // and a negative value on an error or timeout, and either ends the loop.
    while (!done(data)) {
      const int n = ::recv(s_, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    return data;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
  bool ok_ = false;
};

// Returns status 0 and an empty body when there is no blank line. The status is the number after
// the first space, so "HTTP/1.1 303 See Other" gives 303.
Reply Parse(const std::string& data) {
  Reply r;
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  const std::string head = data.substr(0, end);
  r.body = data.substr(end + 4);
  r.status = std::atoi(head.c_str() + head.find(' ') + 1);
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    const size_t next = head.find("\r\n", pos + 2);
    // On the last line next is npos, and substr clamps the oversized length to the rest of head.
    const std::string line = head.substr(pos + 2, next - pos - 2);
    pos = next;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are lower-cased so lookups such as "set-cookie" work whatever case the server used. If
    // a name repeats, the last value is kept.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return r;
}

std::string Request(uint16_t port, const std::string& method, const std::string& target,
                    const Headers& headers, const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& [k, v] : headers) {
    out += k + ": " + v + "\r\n";
    // A Host given by the caller, in any case, replaces the default one, so a test can send a
    // wrong Host.
    host = host || _stricmp(k.c_str(), "host") == 0;
  }
  if (!host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Only a POST carries a body length.
  if (method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

Reply Http(uint16_t port, const std::string& method, const std::string& target,
           const Headers& headers = {}, const std::string& body = "") {
  Connection c(port);
  EXPECT_TRUE(c.ok());
  c.Send(Request(port, method, target, headers, body));
  // done always says no, so this reads until the server closes the connection or the timeout ends
  // the read.
  return Parse(c.Read([](const std::string&) { return false; }));
}

class PageServerTest : public ::testing::Test {
 protected:
  // Every Winsock call needs WSAStartup first; it runs once per suite and asks for version 2.2.
  static void SetUpTestSuite() {
    WSADATA wsa;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  }
  void SetUp() override {
    // Echo emits before returning, so the call's answer must report an "after" that covers this
    // event.
    ops_.Add("Echo", {ParamKind::kText}, [this](Args& args) -> Result<json> {
      const std::string text = std::get<std::string>(args[0]);
      server_->Emit("echoed", json{{"text", text}});
      return json(text + "!");
    });
    // A non-ASCII message, checked to arrive unchanged in the JSON answer.
    ops_.Add("Fail", {}, [](Args&) -> Result<json> { return Error("失败了"); });
    server_ = std::make_unique<PageServer>(&ops_, &kAssets);
    // Port 0 lets the system pick a free port, which is read back afterwards.
    ASSERT_TRUE(server_->Start(0).ok());
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  std::string TokenOf(const std::string& url) {
    std::smatch m;
    const std::string prefix = "http://127.0.0.1:" + std::to_string(port_) + "/";
    // The token must be 64 lower-case hex digits, and the URL must carry this server's own port.
    EXPECT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:\d+/\?token=([0-9a-f]{64}))")))
        << url;
    EXPECT_EQ(url.rfind(prefix, 0), 0u);
    return m[1];
  }
  // Opens a session with a fresh address; returns "name=value".
  std::string Session() {
    // Returns "name=value", the Set-Cookie text up to its first ';'.
    auto url = server_->NewPageUrl();
    EXPECT_TRUE(url.ok());
    Reply r = Http(port_, "GET", "/?token=" + TokenOf(*url));
    EXPECT_EQ(r.status, 303);
    const std::string set = r.headers["set-cookie"];
    return set.substr(0, set.find(';'));
  }

  OperationTable ops_;
  std::unique_ptr<PageServer> server_;
  uint16_t port_ = 0;
};

TEST_F(PageServerTest, EachAddressOpensOneSession) {
  auto first = server_->NewPageUrl();
  auto second = server_->NewPageUrl();
  ASSERT_TRUE(first.ok() && second.ok());
  const std::string a = TokenOf(*first);
  const std::string b = TokenOf(*second);
  EXPECT_NE(a, b);

  // Refused before the token is looked at: the token stays good.
  EXPECT_EQ(Http(port_, "GET", "/?token=" + a, {{"Host", "evil.example:" + std::to_string(port_)}}).status, 403);
  // This is also refused before the lookup, so token a stays valid for the next request.
  EXPECT_EQ(Http(port_, "GET", "/?token=" + a, {{"Sec-Fetch-Site", "cross-site"}}).status, 403);

  // "none" is what a browser sends for an address the user typed.
  Reply used = Http(port_, "GET", "/?token=" + a, {{"Sec-Fetch-Site", "none"}});
  ASSERT_EQ(used.status, 303);
  EXPECT_EQ(used.headers["location"], "/");
  const std::string set = used.headers["set-cookie"];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(set, m, std::regex(R"(qelto_session_(\d+)=([0-9a-f]{64}); Path=/; HttpOnly; SameSite=Strict)")))
      << set;
  EXPECT_EQ(m[1].str(), std::to_string(port_));
  // The session value is new, not the token reused.
  EXPECT_NE(m[2].str(), a);
  const std::string cookie = set.substr(0, set.find(';'));

  EXPECT_EQ(Http(port_, "GET", "/?token=" + a).status, 403) << "replay";
  EXPECT_EQ(Http(port_, "GET", "/?token=" + b).status, 303) << "the other address still opens once";
  EXPECT_EQ(Http(port_, "GET", "/?token=" + b).status, 403);
  // A well-formed token that was never issued is refused.
  EXPECT_EQ(Http(port_, "GET", "/?token=" + std::string(64, 'a')).status, 403) << "never issued";

  Reply page = Http(port_, "GET", "/", {{"Cookie", cookie}});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("define(\"qelto\""), std::string::npos);
  // The bridge script must come before the page's body.
  EXPECT_LT(page.body.find("define(\"qelto\""), page.body.find("<body>page</body>"));
  // The token must not appear anywhere in the page.
  EXPECT_EQ(page.body.find(a), std::string::npos);
  EXPECT_EQ(Http(port_, "GET", "/assets/index.js", {{"Cookie", cookie}}).body, kScript);

  const std::string name = cookie.substr(0, cookie.find('='));
  struct Case {
    const char* name;
    Headers headers;
  };
  for (const Case& c : std::vector<Case>{
           {"no cookie", {}},
           {"forged cookie", {{"Cookie", name + "=" + std::string(64, '1')}}},
           {"the token as cookie", {{"Cookie", name + "=" + a}}},
           {"another port's cookie name", {{"Cookie", "qelto_session_1=" + cookie.substr(cookie.find('=') + 1)}}},
           {"wrong Host", {{"Cookie", cookie}, {"Host", "127.0.0.1:1"}}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Http(port_, "GET", "/", c.headers).status, 403);
    EXPECT_EQ(Http(port_, "GET", "/assets/index.js", c.headers).status, 403);
  }
}

TEST_F(PageServerTest, OnlyTheNewestUnusedAddressesStayGood) {
  std::vector<std::string> tokens;
  // Nine tokens are issued, one more than the cap, so index 0 is dropped and indexes 1 to 8 stay
  // valid.
  for (size_t i = 0; i < PageServer::kMaxPendingTokens + 1; ++i) {
    auto url = server_->NewPageUrl();
    ASSERT_TRUE(url.ok());
    tokens.push_back(TokenOf(*url));
  }
  EXPECT_EQ(Http(port_, "GET", "/?token=" + tokens.front()).status, 403) << "the oldest is dropped";
  EXPECT_EQ(Http(port_, "GET", "/?token=" + tokens.back()).status, 303);
  EXPECT_EQ(Http(port_, "GET", "/?token=" + tokens[1]).status, 303);
}

TEST_F(PageServerTest, CallsNeedTheCookieAndTheHeaderAndFollowTheirEvents) {
  const std::string cookie = Session();
  const std::string echo = R"({"method":"Echo","args":["hi"]})";
  // Each guard alone is refused: no cookie, no X-Qelto-Call header, or an Origin from another
  // port.
  EXPECT_EQ(Http(port_, "POST", "/bridge/call", {{"X-Qelto-Call", "1"}}, echo).status, 403);
  EXPECT_EQ(Http(port_, "POST", "/bridge/call", {{"Cookie", cookie}}, echo).status, 403);
  EXPECT_EQ(Http(port_, "POST", "/bridge/call",
                 {{"Cookie", cookie}, {"X-Qelto-Call", "1"}, {"Origin", "http://127.0.0.1:1"}}, echo)
                .status,
            403);
  EXPECT_EQ(Http(port_, "GET", "/bridge/events").status, 403);

  Connection events(port_);
  ASSERT_TRUE(events.ok());
  events.Send(Request(port_, "GET", "/bridge/events", {{"Cookie", cookie}}, ""));
  std::string stream = events.Read(
      [](const std::string& d) { return d.find("event: hello") != std::string::npos && d.find("\n\n", d.find("event: hello")) != std::string::npos; });
  ASSERT_NE(stream.find("200 OK"), std::string::npos) << stream;
  // Seq 0, because nothing has been emitted on this fresh server yet.
  ASSERT_NE(stream.find("data: {\"seq\":0}"), std::string::npos) << stream;

  Reply answer = Http(port_, "POST", "/bridge/call", {{"Cookie", cookie}, {"X-Qelto-Call", "1"}}, echo);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // "after" is 1 because Echo's event took seq 1 before the answer was built.
  EXPECT_EQ(json::parse(answer.body), (json{{"ok", true}, {"value", "hi!"}, {"after", 1}}));
  stream = events.Read([](const std::string& d) { return d.find("event: change") != std::string::npos && d.find("\n\n", d.find("event: change")) != std::string::npos; });
  // The expected text lists keys in alphabetical order, as nlohmann's default object keeps them.
  EXPECT_NE(stream.find(R"(data: {"name":"echoed","payload":{"text":"hi"},"seq":1})"), std::string::npos)
      << stream;

  Reply failed = Http(port_, "POST", "/bridge/call", {{"Cookie", cookie}, {"X-Qelto-Call", "1"}},
                      R"({"method":"Fail","args":[]})");
  ASSERT_EQ(failed.status, 200);
  // Fail emits nothing, so "after" stays at 1.
  EXPECT_EQ(json::parse(failed.body), (json{{"ok", false}, {"error", "失败了"}, {"after", 1}}));
}

}  // namespace
}  // namespace qelto
