// The browser host as a program: started as a child process against the
// development relay, with its own home folder, and spoken to over HTTP.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "shell/testing/http_client.h"
#include "shell/testing/subprocess.h"
#include "testing/dev_relay.h"
#include "testing/keys.h"
#include "testing/services.h"
#include "testing/temp_dir.h"

namespace qelto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EventStream;
using testing::HttpReply;
using testing::HttpRequestTo;
using testing::Subprocess;

// One bound for each blocking wait on the child: its first output line, its exit, and each event
// read from the stream.
constexpr auto kWait = 30s;

// One relay is shared by the whole suite. Each test gets a fresh home folder and a fresh host
// process, whose printed URL fills url_, port_ and token_. OpenSession then trades the token for
// cookie_ and session_, which Post and Call send.
class BrowserHostTest : public ::testing::Test {
 protected:
  // Starts the relay once for all tests with one account, user 9 "bob", owning one device. The
  // random key seed is kept in seed_ so the events test can Connect with it.
  static void SetUpTestSuite() {
    seed_ = testing::RandomSeed();
    testing::DevRelayAccount account;
    account.keySeed = seed_;
    account.userID = 9;
    account.username = "bob";
    Device d;
    d.ID = 3;
    d.SerialNumber = "SN3";
    d.Alias = "box";
    // The hostname carries markup and both quote kinds, so the events test can check that it
    // arrives unchanged inside JSON text.
    d.Hostname = "<b>box</b>\"'";
    d.OnlineStatus = 1;
    account.devices = {d};
    testing::DevRelayOptions options;
    options.accounts = {account};
    auto relay = testing::DevRelay::Start(options);
    // An ASSERT here only returns from this function. relay_ then stays null, which SetUp checks
    // before anything uses it.
    ASSERT_TRUE(relay.ok()) << relay.error().message();
    // release() hands the relay to the raw pointer, which TearDownTestSuite deletes.
    relay_ = relay->release();
  }
  static void TearDownTestSuite() { delete relay_; }

  // A new home folder per test means nothing the host writes under HOME carries over to the next
  // test.
  void SetUp() override {
    ASSERT_NE(relay_, nullptr);
    auto home = testing::TempDir::Create("qelto-bh-");
    ASSERT_TRUE(home.ok());
    home_.emplace(std::move(home).value());
    // Every test starts with a host launched without extra arguments; PortOptionAndFreshTokens
    // replaces it.
    StartHost({});
  }

  // Launches the host binary with `extra` appended to its arguments. It then reads the first
  // stdout line, which must be the local URL, and takes port_ and token_ from it.
  void StartHost(std::vector<std::string> extra) {
    Subprocess::Options o;
    o.argv = {QELTO_BROWSER_HOST};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.env["HOME"] = home_->path();
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    // The relay's address and host key line point the host at the suite's relay.
    o.env["QELTO_DEV_RELAY_ADDR"] = relay_->addr();
    o.env["QELTO_DEV_RELAY_HOSTKEY"] = relay_->hostKeyLine();
    auto p = Subprocess::Start(std::move(o));
    ASSERT_TRUE(p.ok()) << p.error().message();
    host_ = std::move(p).value();
    // Waits at most kWait for the line; on failure the child's stderr is printed to explain why.
    auto line = host_->ReadLine(kWait);
    ASSERT_TRUE(line.ok()) << host_->Stderr();
    url_ = *line;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(url_, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))")))
        << url_;
    // Group 1 holds only digits, so stoi never meets text it cannot read.
    port_ = static_cast<uint16_t>(std::stoi(m[1]));
    token_ = m[2];
  }

  // Trades the printed URL's one-time token for the session cookie, as a
  // browser does when it opens the URL; fills cookie_ ("name=value").
  void OpenSession() {
    // Sent without a Cookie header, as a browser opening the URL for the first time would.
    auto r = HttpRequestTo(port_, "GET", "/?token=" + token_);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The exchange answers with a 303 redirect rather than with the page itself.
    ASSERT_EQ(r->status, 303) << r->body;
    const std::string set = r->headers["set-cookie"];
    std::smatch m;
    // The cookie name ends in digits and the value is 64 hex digits. The attributes must be
    // exactly Path=/, HttpOnly and SameSite=Strict, in that order.
    ASSERT_TRUE(std::regex_match(set, m, std::regex(R"((qelto_session_\d+)=([0-9a-f]{64}); Path=/; HttpOnly; SameSite=Strict)")))
        << set;
    // cookie_ is in the form a Cookie header takes. session_ keeps the bare value for the test
    // that sends it under another cookie name.
    cookie_ = m[1].str() + "=" + m[2].str();
    session_ = m[2];
  }

  // Every bridge call is a JSON POST to /bridge/call. The caller's headers decide whether it is
  // let through; the Content-Type is always added.
  Result<HttpReply> Post(const std::string& body,
                         std::vector<std::pair<std::string, std::string>> headers) {
    headers.emplace_back("Content-Type", "application/json");
    return HttpRequestTo(port_, "POST", "/bridge/call", headers, body);
  }
  // The authorised form: the session cookie plus X-Qelto-Call, both of which
  // EveryRequestNeedsTheSession shows to be required.
  Result<HttpReply> Post(const std::string& body) {
    return Post(body, {{"Cookie", cookie_}, {"X-Qelto-Call", "1"}});
  }
  // A call as the page makes it; returns the answer object.
  json Call(const std::string& method, json args = json::array()) {
    auto r = Post(json{{"method", method}, {"args", args}}.dump());
    EXPECT_TRUE(r.ok());
    // A null answer makes the caller's field checks fail.
    if (!r.ok()) return nullptr;
    EXPECT_EQ(r->status, 200) << r->body;
    // The final false turns exceptions off, so a body that is not JSON yields a discarded value
    // and the caller's checks fail.
    return json::parse(r->body, nullptr, false);
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite; shared by every test of the suite.
  static inline testing::DevRelay* relay_ = nullptr;
  // The relay account's key seed, which the Connect call sends.
  static inline std::string seed_;
  // Optional because the folder is only made in SetUp.
  std::optional<testing::TempDir> home_;
  // The running host; replaced whenever StartHost runs again.
  std::unique_ptr<Subprocess> host_;
  // The whole printed line; token_ is the one-time token taken from it.
  std::string url_;
  std::string token_;
  // "name=value" as sent in a Cookie header; session_ holds the value alone.
  std::string cookie_;
  std::string session_;
  uint16_t port_ = 0;
};

// The host writes exactly one line to stdout and exits with code 0 on SIGTERM. Its stderr must
// hold the logged window-title line.
TEST_F(BrowserHostTest, PrintsOneUrlLineAndStopsOnSigterm) {
  host_->Signal(SIGTERM);
  EXPECT_EQ(host_->Wait(kWait).value(), 0);
  // After exit the pipe has ended, so a successful read here would mean output beyond the URL
  // line.
  EXPECT_FALSE(host_->ReadLine(5s).ok()) << "more than one line on standard output";
  EXPECT_NE(host_->Stderr().find("窗口标题已设置: QeLTO Desktop ("), std::string::npos);
}

// The URL's token opens one session and only one: it is refused when used
// again, and a request that is refused before it (wrong Host, another
// site's request) does not use it up.
TEST_F(BrowserHostTest, TheTokenIsTradedOnceForASessionCookie) {
  // The cookie name and several Host headers below carry the host's own port.
  const std::string portText = std::to_string(port_);
  struct Refused {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Each of these must get 403 and no cookie while the token is still unused. If any of them spent
  // the token, the exchange further down would not get 303.
  const std::vector<Refused> before = {
      {"foreign Host (DNS rebinding)", {{"Host", "evil.example:" + portText}}},
      {"Host with another port", {{"Host", "127.0.0.1:1"}}},
      {"request made by another site", {{"Sec-Fetch-Site", "cross-site"}}},
      {"request made by another port of 127.0.0.1", {{"Sec-Fetch-Site", "same-site"}}},
      {"foreign Origin", {{"Origin", "http://127.0.0.1:1"}}},
  };
  for (const Refused& c : before) {
    SCOPED_TRACE(c.name);
    auto r = HttpRequestTo(port_, "GET", "/?token=" + token_, c.headers);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->headers.count("set-cookie"), 0u);
  }
  // A POST with the token is refused with 405, also without spending it.
  auto post = HttpRequestTo(port_, "POST", "/?token=" + token_, {}, "x");
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->status, 405);

  // The first proper GET comes after every refusal above and still succeeds, so none of them used
  // the token up.
  auto first = HttpRequestTo(port_, "GET", "/?token=" + token_);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->status, 303);
  EXPECT_EQ(first->headers["location"], "/");
  EXPECT_EQ(first->headers["cache-control"], "no-store");
  const std::string set = first->headers["set-cookie"];
  // rfind at position 0 tests for a prefix: the cookie name is "qelto_session_" plus this host's
  // port, e.g. "qelto_session_41234=".
  EXPECT_EQ(set.rfind("qelto_session_" + portText + "=", 0), 0u) << set;
  // The session value is a new secret, distinct from the token that travelled in the URL.
  EXPECT_EQ(set.find(token_), std::string::npos) << "the cookie must not be the token";

  // The spent token is refused whatever comes with it: no headers, the localhost Host name
  // (accepted elsewhere), or even the valid session cookie.
  for (const std::vector<std::pair<std::string, std::string>>& headers :
       std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"Host", "localhost:" + portText}}, {{"Cookie", set.substr(0, set.find(';'))}}}) {
    auto again = HttpRequestTo(port_, "GET", "/?token=" + token_, headers);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->status, 403) << "a used token must be refused";
    EXPECT_EQ(again->headers.count("set-cookie"), 0u);
  }
  // Tokens never issued are refused too: 64 zeros, the first 10 digits of the real (already spent)
  // token, and an empty token.
  for (const std::string& forged : {std::string(64, '0'), token_.substr(0, 10), std::string()}) {
    auto r = HttpRequestTo(port_, "GET", "/?token=" + forged);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 403);
  }

  // The cookie opens the page, whose text carries neither secret.
  auto page = HttpRequestTo(port_, "GET", "/", {{"Cookie", set.substr(0, set.find(';'))}});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body.find(token_), std::string::npos);
  // set.find('=') + 1 is where the cookie value starts; its 64 characters are the session secret,
  // which the page must not contain.
  EXPECT_EQ(page->body.find(set.substr(set.find('=') + 1, 64)), std::string::npos);
}

// A table of requests, each with the status it must get. It covers the page, an asset, the event
// stream and the call endpoint, with and without the cookie, and with various Host, Origin and
// Sec-Fetch-Site headers, all within one session.
TEST_F(BrowserHostTest, EveryRequestNeedsTheSession) {
  ASSERT_NO_FATAL_FAILURE(OpenSession());
  const std::string wrong(64, '0');
  const std::string portText = std::to_string(port_);
  const std::string name = "qelto_session_" + portText;
  // A valid call body, sent with every POST row so that only the headers decide the status.
  const std::string call = R"({"method":"GetStatus","args":[]})";
  struct Case {
    const char* name;
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Notable rows: the right session value under qelto_session_1 is refused, so a value is bound to
  // this port's cookie name. A path with ".." gets 404, like a missing file. A POST without
  // X-Qelto-Call is refused even with the cookie. An Origin or Sec-Fetch-Site naming the host
  // itself is accepted. The Host "localhost" with this port is accepted as well as 127.0.0.1.
  const std::vector<Case> cases = {
      {"page without cookie", "GET", "/", {}, 403},
      {"page with a forged cookie", "GET", "/", {{"Cookie", name + "=" + wrong}}, 403},
      {"page with the token as cookie", "GET", "/", {{"Cookie", name + "=" + token_}}, 403},
      {"page with the session under another port's name", "GET", "/", {{"Cookie", "qelto_session_1=" + session_}}, 403},
      {"page with the cookie", "GET", "/", {{"Cookie", cookie_}}, 200},
      {"page among other cookies", "GET", "/", {{"Cookie", "a=b; " + cookie_ + "; c=d"}}, 200},
      {"asset without cookie", "GET", "/assets/index.js", {}, 403},
      {"asset with the cookie", "GET", "/assets/index.js", {{"Cookie", cookie_}}, 200},
      {"asset with a forged cookie", "GET", "/assets/index.js", {{"Cookie", name + "=" + wrong}}, 403},
      {"missing file", "GET", "/assets/nope.js", {{"Cookie", cookie_}}, 404},
      {"leaving the root", "GET", "/assets/../index.html", {{"Cookie", cookie_}}, 404},
      {"events without cookie", "GET", "/bridge/events", {}, 403},
      {"events with a forged cookie", "GET", "/bridge/events", {{"Cookie", name + "=" + wrong}}, 403},
      {"call by GET", "GET", "/bridge/call", {{"Cookie", cookie_}}, 405},
      {"call without cookie", "POST", "/bridge/call", {{"X-Qelto-Call", "1"}}, 403},
      {"call with a forged cookie", "POST", "/bridge/call", {{"Cookie", name + "=" + wrong}, {"X-Qelto-Call", "1"}}, 403},
      {"call without the call header (a form post)", "POST", "/bridge/call", {{"Cookie", cookie_}}, 403},
      {"call", "POST", "/bridge/call", {{"Cookie", cookie_}, {"X-Qelto-Call", "1"}}, 200},
      {"call from this origin", "POST", "/bridge/call", {{"Cookie", cookie_}, {"X-Qelto-Call", "1"}, {"Origin", "http://127.0.0.1:" + portText}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"call from another origin", "POST", "/bridge/call", {{"Cookie", cookie_}, {"X-Qelto-Call", "1"}, {"Origin", "http://localhost:1"}}, 403},
      {"call from another port of 127.0.0.1", "POST", "/bridge/call", {{"Cookie", cookie_}, {"X-Qelto-Call", "1"}, {"Sec-Fetch-Site", "same-site"}}, 403},
      {"page from another site", "GET", "/", {{"Cookie", cookie_}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"foreign Host (DNS rebinding)", "GET", "/", {{"Cookie", cookie_}, {"Host", "evil.example:" + portText}}, 403},
      {"Host with another port", "GET", "/", {{"Cookie", cookie_}, {"Host", "127.0.0.1:1"}}, 403},
      {"call with a foreign Host", "POST", "/bridge/call", {{"Cookie", cookie_}, {"X-Qelto-Call", "1"}, {"Host", "evil.example:" + portText}}, 403},
      {"localhost Host", "GET", "/", {{"Cookie", cookie_}, {"Host", "localhost:" + portText}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only POST rows carry a body.
    auto r = HttpRequestTo(port_, c.method, c.target, c.headers, c.method == "POST" ? call : "");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  // The event stream with the cookie (it stays open, so not in the table).
  auto stream = EventStream::Open(port_, "/bridge/events", {{"Cookie", cookie_}});
  // The stream stays open, so it is read through EventStream rather than HttpRequestTo.
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream->status(), 200);
}

// The bridge script that defines "qelto" must appear in the HTML before the first script loaded
// from ./assets/.
TEST_F(BrowserHostTest, PageCarriesTheBridgeBeforeItsOwnScripts) {
  ASSERT_NO_FATAL_FAILURE(OpenSession());
  auto r = HttpRequestTo(port_, "GET", "/", {{"Cookie", cookie_}});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["content-type"], "text/html; charset=utf-8");
  const std::string& html = r->body;
  const size_t bridge = html.find("define(\"qelto\"");
  const size_t pageScript = html.find("src=\"./assets/");
  ASSERT_NE(bridge, std::string::npos);
  ASSERT_NE(pageScript, std::string::npos);
  // find gives offsets from the start of the document, so the smaller offset is the earlier
  // script.
  EXPECT_LT(bridge, pageScript);
  // The inline script runs under a nonce that the policy names.
  std::smatch m;
  // The inline script's nonce is 32 hex digits, and the Content-Security-Policy header must name
  // exactly that value as 'nonce-…'.
  ASSERT_TRUE(std::regex_search(html, m, std::regex(R"re(<script nonce="([0-9a-f]{32})">)re")));
  EXPECT_NE(r->headers["content-security-policy"].find("'nonce-" + m[1].str() + "'"),
            std::string::npos);
}

// On success an answer is an object with ok true and a value. On failure it has ok false and an
// error text, with no value. A body that is not a call at all gets HTTP 400 instead.
TEST_F(BrowserHostTest, CallsAnswerWithResultsAndMessageTexts) {
  ASSERT_NO_FATAL_FAILURE(OpenSession());
  json status = Call("GetStatus");
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["value"]["connected"], false);
  // The status answer must not expose the key seed.
  EXPECT_FALSE(status["value"].contains("keySeed"));

  // json{""} is an args array holding one empty string. The error text is compared exactly.
  json empty = Call("Connect", json{""});
  EXPECT_EQ(empty["ok"], false);
  EXPECT_EQ(empty["error"], "keySeed 不能为空");
  EXPECT_FALSE(empty.contains("value"));

  // localPort given as the string "22" is rejected, and the error text names the field.
  json bad = Call("AddRule", json{{{"localPort", "22"}}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_NE(bad["error"].get<std::string>().find("localPort"), std::string::npos);

  // An unknown method still gets HTTP 200, with an error text that names the method.
  json unknown = Call("beforeClose");
  EXPECT_EQ(unknown["error"], "未知的操作: beforeClose");

  json rules = Call("GetRules");
  EXPECT_EQ(rules["ok"], true);
  // A fresh home folder starts with no rules.
  EXPECT_EQ(rules["value"], json::array());

  // A body that is not JSON gets HTTP 400 rather than an ok=false answer.
  auto garbage = Post("not json");
  ASSERT_TRUE(garbage.ok());
  EXPECT_EQ(garbage->status, 400);

  // Arguments nested 200,000 deep (once a stack overflow in the copy of the
  // value): refused like garbage, and the host goes on answering.
  for (const std::string method : {"Connect", "AddRule"}) {
    // The body is 200,000 '[' followed by as many ']', valid JSON nested that deep inside args.
    // Both methods must answer 400.
    auto deep = Post("{\"method\": \"" + method + "\", \"args\": [" + std::string(200000, '[') +
                         std::string(200000, ']') + "]}");
    ASSERT_TRUE(deep.ok());
    EXPECT_EQ(deep->status, 400);
  }
  // The host still answers normally after the deep inputs.
  EXPECT_EQ(Call("GetStatus")["ok"], true);
}

// Connect emits forward-changed and status-changed; the answer names the
// last of them, and the stream has delivered both in order.
TEST_F(BrowserHostTest, EventsAreNumberedBeforeTheAnswerThatFollowsThem) {
  ASSERT_NO_FATAL_FAILURE(OpenSession());
  auto stream = EventStream::Open(port_, "/bridge/events", {{"Cookie", cookie_}});
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  ASSERT_EQ(stream->status(), 200);
  // Each stream starts with a "hello" event whose seq is the last number already given out; later
  // events count up from it.
  auto hello = stream->Next(kWait);
  ASSERT_TRUE(hello.ok());
  ASSERT_EQ(hello->name, "hello");
  const uint64_t base = json::parse(hello->data)["seq"].get<uint64_t>();

  // The answer's "after" is the seq of the last event the call caused. For example, hello seq 5
  // gives forward-changed 6 and status-changed 7, so after is 7.
  json connect = Call("Connect", json{seed_});
  ASSERT_EQ(connect["ok"], true) << connect.dump();
  EXPECT_EQ(connect["value"], nullptr);
  EXPECT_EQ(connect["after"].get<uint64_t>(), base + 2);

  std::vector<std::string> names;
  // By the time the answer is read, both events must be available in order, numbered base+1 then
  // base+2. Only status-changed has its payload checked.
  for (int i = 0; i < 2; ++i) {
    auto e = stream->Next(kWait);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->name, "change");
    json m = json::parse(e->data);
    EXPECT_EQ(m["seq"].get<uint64_t>(), base + 1 + static_cast<uint64_t>(i));
    names.push_back(m["name"]);
    if (m["name"] == "status-changed") {
      EXPECT_EQ(m["payload"]["connected"], true);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"forward-changed", "status-changed"}));

  // Payload texts travel as JSON data, markup and quotes included.
  json devices = Call("ListDevices");
  ASSERT_EQ(devices["ok"], true);
  auto e = stream->Next(kWait);
  ASSERT_TRUE(e.ok());
  json m = json::parse(e->data);
  EXPECT_EQ(m["name"], "devices-changed");
  // The hostname with markup and quotes comes back unchanged as a JSON string.
  EXPECT_EQ(m["payload"][0]["hostname"], "<b>box</b>\"'");
  EXPECT_EQ(m["seq"], devices["after"]);

  // A later stream starts from the current number.
  auto late = EventStream::Open(port_, "/bridge/events", {{"Cookie", cookie_}});
  ASSERT_TRUE(late.ok());
  auto lateHello = late->Next(kWait);
  ASSERT_TRUE(lateHello.ok());
  // The later hello carries the seq of devices-changed, not base, since nothing was emitted after
  // it.
  EXPECT_EQ(json::parse(lateHello->data)["seq"], devices["after"]);
}

// Restarting with --port puts that port in the URL and issues a new token. A port outside the
// 16-bit range makes the host exit with code 2.
TEST_F(BrowserHostTest, PortOptionAndFreshTokens) {
  const std::string firstToken = token_;
  const int port = testing::FreePort().value();
  host_.reset();
  StartHost({"--port", std::to_string(port)});
  EXPECT_EQ(port_, port);
  // Each start issues its own token.
  EXPECT_NE(token_, firstToken);
  ASSERT_NO_FATAL_FAILURE(OpenSession());
  EXPECT_EQ(Call("GetStatus")["ok"], true);

  Subprocess::Options o;
  // 70000 is above 65535, the largest TCP port. This start gets no HOME or relay settings, and
  // only its exit code is checked.
  o.argv = {QELTO_BROWSER_HOST, "--port", "70000"};
  auto bad = Subprocess::Start(std::move(o));
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ((*bad)->Wait(kWait).value(), 2);
}

}  // namespace
}  // namespace qelto
