/*
 * Serves an embedded page over loopback HTTP. Every request first passes Host and fetch-metadata
 * checks, and then needs a session cookie, which is obtained by trading a one-time token. handle
 * routes each request to one of four paths: the token exchange, a bridge call that blocks until
 * its operation answers, a server-sent event stream, or a static asset, where index.html gets a
 * nonce-stamped bridge script. Emit numbers each event under mu and appends it to every open
 * stream's queue, and serveEvents drains that queue on its own request thread. Locks are always
 * taken mu first, then a stream's own mutex.
 */
#include "shell/page_server.h"

#include <chrono>
#include <future>

#include "shell/bridge_scripts.h"
#include "util/crypto.h"
#include "util/format.h"

namespace qelto {
namespace {

using nlohmann::json;

// A comment line on an idle event stream, so a client that went away is
// noticed (the write fails) and proxies keep the stream open.
constexpr auto kHeartbeat = std::chrono::seconds(15);

// Each byte becomes two lower-case hex digits, high nibble first, so byte 0xa7 gives "a7" and 32
// bytes give 64 characters. If the random source fails, its error is returned and nothing is
// produced.
Result<std::string> RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (Status s = crypto::RandomBytes(buf.data(), buf.size()); !s.ok()) return s.error();
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  // Only the raw bytes are wiped; the hex string built from them is what gets returned.
  crypto::Wipe(buf.data(), buf.size());
  return out;
}

HttpResponse Text(int status, const std::string& body) {
  return HttpResponse{status,
                      {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}},
                      body};
}

// Compares without an early exit, so the time taken tells nothing about how
// much of a guess was right.
bool SameSecret(const std::string& a, const std::string& b) {
  // An empty string never matches, so an absent cookie or token cannot equal anything.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  // XOR is zero only for equal bytes, so any differing byte leaves a bit set in diff.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Takes `secret` out of `list` when it is there.
bool TakeSecret(std::deque<std::string>* list, const std::string& secret) {
  bool found = false;
  // Scans the whole list and erases every match, not just the first, so duplicates cannot be used
  // twice.
  for (auto it = list->begin(); it != list->end();) {
    if (SameSecret(*it, secret)) {
      found = true;
      it = list->erase(it);
    } else {
      ++it;
    }
  }
  return found;
}

std::string InjectScript(const std::string& html, const std::string& script,
                         const std::string& nonce) {
  const std::string tag = "<script nonce=\"" + nonce + "\">" + script + "</script>";
  // Right after <head ...>, so it runs before any script of the page.
  size_t at = 0;
  // Only "<head" or "<HEAD" are recognised. For "<html><head>", the '<' at 6 matches, '>' is at
  // 11, and the tag goes in at 12.
  for (size_t i = html.find('<'); i != std::string::npos; i = html.find('<', i + 1)) {
    if (html.compare(i, 5, "<head") == 0 || html.compare(i, 5, "<HEAD") == 0) {
      const size_t close = html.find('>', i);
      // With no head tag, or no '>' after it, at stays 0 and the script is put before everything
      // else.
      if (close != std::string::npos) at = close + 1;
      break;
    }
  }
  std::string out = html;
  out.insert(at, tag);
  return out;
}

}  // namespace

Result<std::string> PageServer::RandomToken() { return RandomHex(32); }

PageServer::PageServer(const OperationTable* operations, const AssetTable* assets)
    : operations_(operations), assets_(assets) {}

// The HTTP server is released first. Then every registered stream is marked closed and woken, so a
// serveEvents loop waiting on it returns.
PageServer::~PageServer() {
  server_.reset();
  MutexLock lock(&mu);
  for (auto& s : streams) {
    std::lock_guard<std::mutex> l(s->mu);
    s->closed = true;
    s->cv.notify_all();
  }
}

Status PageServer::Start(uint16_t port) {
  // The handler captures this, which is why the destructor resets server_ before anything else.
  auto server = HttpServer::Start("127.0.0.1", port, [this](const HttpRequest& req,
                                                             HttpResponder& out) { handle(req, out); });
  if (!server.ok()) return server.error();
  server_ = std::move(server).value();
  return OkStatus();
}

// Before Start, or after it fails, this is 0, and the Host, Origin and cookie-name checks use that
// 0.
uint16_t PageServer::port() const { return server_ ? server_->port() : 0; }

std::string PageServer::cookieName() const { return Format("qelto_session_%d", port()); }

Result<std::string> PageServer::NewPageUrl() {
  Result<std::string> token = RandomToken();
  if (!token.ok()) return token.error();
  {
    MutexLock lock(&mu);
    // The newest token goes to the back and the oldest are trimmed from the front, so issuing a
    // ninth token drops the first.
    pendingTokens.push_back(*token);
    while (pendingTokens.size() > kMaxPendingTokens) pendingTokens.pop_front();
  }
  return Format("http://127.0.0.1:%d/?token=%s", port(), *token);
}

void PageServer::Emit(const std::string& name, const json& payload) {
  MutexLock lock(&mu);
  // The number is raised under mu, so each message gets a unique, increasing seq. The first event
  // is 1, after a hello that announced 0.
  ++seq;
  const std::string message =
      "event: change\ndata: " + DumpJson(json{{"seq", seq}, {"name", name}, {"payload", payload}}) +
      "\n\n";
  // The stream list is rebuilt without closed streams, so a stream that serveEvents closed leaves
  // the list at the next Emit.
  std::vector<std::shared_ptr<Stream>> open;
  for (auto& s : streams) {
    std::lock_guard<std::mutex> l(s->mu);
    if (s->closed) continue;
    s->queue.push_back(message);
    s->cv.notify_all();
    open.push_back(s);
  }
  streams.swap(open);
}

uint64_t PageServer::lastSeq() {
  MutexLock lock(&mu);
  return seq;
}

// The match is exact: a Host without the port, or naming another port, is refused.
bool PageServer::hostAllowed(const HttpRequest& req) const {
  const std::string host = req.Header("host");
  const std::string portText = std::to_string(port());
  return host == "127.0.0.1:" + portText || host == "localhost:" + portText;
}

bool PageServer::originAllowed(const HttpRequest& req) const {
  // Fetch metadata: the browser says where the request comes from. Absent
  // in programs other than browsers, which the session cookie stops.
  const std::string site = req.Header("sec-fetch-site");
  // "same-site" and "cross-site" are refused; a missing header passes.
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  const std::string origin = req.Header("origin");
  // A request with no Origin, such as a plain navigation, passes this check.
  if (origin.empty()) return true;
  const std::string portText = std::to_string(port());
  return origin == "http://127.0.0.1:" + portText || origin == "http://localhost:" + portText;
}

bool PageServer::hasSession(const HttpRequest& req) {
  const std::string given = req.Cookie(cookieName());
  if (given.empty()) return false;
  MutexLock lock(&mu);
  bool found = false;
  // There is no early exit, and SameSecret is written first so it runs for every session even
  // after a match.
  for (const std::string& s : sessions) found = SameSecret(s, given) || found;
  return found;
}

void PageServer::handle(const HttpRequest& req, HttpResponder& out) {
  // These checks come before the token is looked at, so a refused request does not use up a token.
  if (!hostAllowed(req) || !originAllowed(req)) {
    out.Send(Text(403, "forbidden"));
    return;
  }
  // Any path with a token query goes to the exchange, and it goes there before the session check.
  if (req.query.count("token") != 0) {
    if (req.method != "GET") {
      out.Send(Text(405, "method not allowed"));
      return;
    }
    exchangeToken(req, out);
    return;
  }
  if (!hasSession(req)) {
    out.Send(Text(403, "forbidden"));
    return;
  }
  if (req.path == "/bridge/call") {
    if (req.method != "POST") {
      out.Send(Text(405, "method not allowed"));
    } else if (req.Header("x-qelto-call") != "1") {
      out.Send(Text(403, "forbidden"));
    } else {
      serveCall(req, out);
    }
    return;
  }
  if (req.method != "GET") {
    out.Send(Text(405, "method not allowed"));
    return;
  }
  if (req.path == "/bridge/events") {
    serveEvents(out);
    return;
  }
  // Every other GET path is looked up among the assets.
  servePage(req.path, out);
}

void PageServer::exchangeToken(const HttpRequest& req, HttpResponder& out) {
  // The session is generated before taking mu. If generation fails, the token is left unused and
  // stays valid.
  Result<std::string> session = RandomToken();
  if (!session.ok()) {
    out.Send(Text(500, session.error().message()));
    return;
  }
  {
    MutexLock lock(&mu);
    // The token is consumed by the match itself, so a second use finds nothing and gets 403.
    if (!TakeSecret(&pendingTokens, req.Query("token"))) {
      out.Send(Text(403, "forbidden"));
      return;
    }
    // At most kMaxSessions (16) are kept. The cookie of an evicted session gets 403 from then on.
    sessions.push_back(*session);
    while (sessions.size() > kMaxSessions) sessions.pop_front();
  }
  // To the page without the query: the token leaves the address bar and the
  // history, and a reload is answered by the cookie.
  HttpResponse r = Text(303, "");
  r.headers.emplace_back("Location", "/");
  r.headers.emplace_back("Set-Cookie",
                         cookieName() + "=" + *session + "; Path=/; HttpOnly; SameSite=Strict");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  out.Send(r);
}

void PageServer::servePage(const std::string& requestPath, HttpResponder& out) {
  // An empty mapped path is treated like a missing file.
  const std::string path = PagePath(requestPath);
  const EmbeddedFile* file = path.empty() ? nullptr : assets_->Find(path);
  if (file == nullptr) {
    out.Send(Text(404, "not found"));
    return;
  }
  HttpResponse r;
  r.headers.emplace_back("Content-Type", ContentTypeFor(file->path));
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  // Only index.html gets a Content-Security-Policy, and each response of it gets a fresh nonce.
  if (path == "index.html") {
    Result<std::string> nonce = RandomHex(16);
    if (!nonce.ok()) {
      out.Send(Text(500, nonce.error().message()));
      return;
    }
    r.headers.emplace_back(
        "Content-Security-Policy",
        "default-src 'self'; script-src 'self' 'nonce-" + *nonce +
            "'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
            "connect-src 'self'; object-src 'none'; frame-src 'none'; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'none'");
    // The same nonce appears in the policy and on the injected tag, so that inline script may run
    // while other inline scripts are blocked.
    r.body = InjectScript(std::string(file->text()), BrowserBridgeScript(), *nonce);
  } else {
    r.body = std::string(file->text());
  }
  out.Send(r);
}

void PageServer::serveEvents(HttpResponder& out) {
  // Shared between this thread and the streams list, which may keep it until the next Emit drops
  // it.
  auto stream = std::make_shared<Stream>();
  {
    // The hello and the registration happen under one lock with Emit, so the
    // stream sees every event after the number it announces and none before.
    MutexLock lock(&mu);
    // "retry: 1000" asks the browser to reconnect after 1000 ms. The hello is queued first, so it
    // goes out before any change event.
    stream->queue.push_back("retry: 1000\nevent: hello\ndata: " + DumpJson(json{{"seq", seq}}) +
                            "\n\n");
    streams.push_back(stream);
  }
  if (!out.StartStream({{"Content-Type", "text/event-stream; charset=utf-8"},
                        {"Cache-Control", "no-store"},
                        {"X-Content-Type-Options", "nosniff"}})) {
    // Marking the stream closed lets the next Emit drop it from the list.
    std::lock_guard<std::mutex> l(stream->mu);
    stream->closed = true;
    return;
  }
  std::unique_lock<std::mutex> lock(stream->mu);
  for (;;) {
    // Wakes when a message is queued, when the stream is closed, or after 15 s. The predicate
    // keeps spurious wakeups from ending the wait.
    stream->cv.wait_for(lock, kHeartbeat, [&] { return !stream->queue.empty() || stream->closed; });
    // Messages still queued when the stream closes are discarded.
    if (stream->closed) return;
    std::string data;
    while (!stream->queue.empty()) {
      data += stream->queue.front();
      stream->queue.pop_front();
    }
    // A timeout with nothing queued sends an SSE comment line, which EventSource ignores.
    if (data.empty()) data = ": ping\n\n";
    // The stream lock is released while writing, so Emit never waits on a slow socket. Messages
    // queued meanwhile go out on the next pass.
    lock.unlock();
    const bool written = out.Write(data);
    lock.lock();
    // A failed write ends the handler and leaves the stream for Emit to drop.
    if (!written) {
      stream->closed = true;
      return;
    }
  }
}

void PageServer::serveCall(const HttpRequest& req, HttpResponder& out) {
  json request = ParseCallRequest(req.body);
  if (!request.is_object() || !request.contains("method") || !request["method"].is_string()) {
    out.Send(Text(400, "bad request: want {\"method\": text, \"args\": array}"));
    return;
  }
  // The callback must run exactly once. The promise lives on this frame, and this thread waits in
  // get() until the callback has run.
  std::promise<Result<json>> answered;
  // Moved, not copied: the call's value is the page's and may be large.
  json args = request.contains("args") ? std::move(request["args"]) : json::array();
  operations_->CallAsync(request["method"].get<std::string>(), std::move(args),
                         [&answered](Result<json> r) { answered.set_value(std::move(r)); });
  Result<json> result = answered.get_future().get();
  // Every event the call emitted was numbered before it returned.
  json answer = json::object();
  if (result.ok()) {
    answer["ok"] = true;
    answer["value"] = result.value();
  } else {
    answer["ok"] = false;
    answer["error"] = result.error().message();
  }
  // Read after the call has finished, so it covers every event the call emitted. For example, Echo
  // emits one event, so seq goes 0→1 and after is 1.
  answer["after"] = lastSeq();
  out.Send(HttpResponse{200,
                        {{"Content-Type", "application/json; charset=utf-8"},
                         {"Cache-Control", "no-store"}},
                        DumpJson(answer)});
}

}  // namespace qelto
