// The desktop window with a test page and test operations, under a private
// Xvfb: the page's bridge (results, errors, event order, data that looks like
// script), the lock-down (no network, no navigation away), local storage, the
// window's size, and the close / quit paths through the hooks.
#include "shell/main_window.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "shell/http_server.h"
#include "shell/testing/x_probe.h"
#include "shell/testing/xvfb.h"
#include "shell/ui_thread.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace qelto {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The one deadline for every wait in this file: latches, condition waits, WaitUntil and the X
// probe's waits. A step that never happens shows up as an empty value or a false flag after this
// time, and the test does not hang.
constexpr auto kWait = 60s;

// Text that breaks any script built by pasting it in.
const std::string kNasty = "</script><script>alert(1)</script>\"'\\ \u2028 ${x} `} ]]> 设备";

const char kIndex[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>window test</title>
<script type="module" crossorigin src="./assets/test.js"></script>
<link rel="stylesheet" crossorigin href="./assets/test.css">
</head><body><div id="app">window test</div></body></html>
)";

// The page reads this colour back through getComputedStyle, and the report's css field must equal
// it exactly. That proves the stylesheet was served and applied.
const char kCss[] = "#app { color: rgb(1, 2, 3); }\n";

// The page records every result in `r` and sends it in a single Report call, or sends {error} if
// main throws. After that it tries to navigate away and calls AfterNav a second later. settle
// turns a resolved promise into {ok: value} and a rejected one into {err: reason}; that is the
// shape the checks compare against. The @NASTY@ marker is replaced before serving.
const char kScript[] = R"js(
const nasty = @NASTY@;
const r = {};
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
async function main() {
  r.defined = typeof window.qelto === "object" && typeof qelto.call === "function";
  r.frozen = Object.isFrozen(window.qelto);
  try { window.qelto = null; } catch (e) {}
  r.stillThere = typeof window.qelto.call === "function";
  if (document.readyState !== "complete") {
    await new Promise((resolve) => window.addEventListener("load", resolve));
  }
  r.css = getComputedStyle(document.getElementById("app")).color;

  r.echo = await settle(qelto.call("Echo", nasty));
  r.rule = await settle(qelto.call("EchoRule", { id: "x", localPort: 65535, extra: [1] }));
  r.none = await settle(qelto.call("Nothing"));
  const fail = await settle(qelto.call("Fail"));
  r.fail = fail;
  r.failType = typeof fail.err;
  r.badPort = await settle(qelto.call("EchoRule", { localPort: 70000 }));
  r.arity = await settle(qelto.call("Echo"));
  r.unknown = await settle(qelto.call("startup"));
  // Nesting far past any real call: straight through the message port (too
  // deep for JSON.stringify), and through the bridge just past the limit.
  const deep = '{"method": "Echo", "args": [' + "[".repeat(200000) + "]".repeat(200000) + "]}";
  r.deepPort = await settle(window.webkit.messageHandlers.qelto.postMessage(deep));
  let nested = "x";
  for (let i = 0; i < 40; i++) nested = [nested];
  r.deepCall = await settle(qelto.call("Echo", nested));
  r.afterDeep = await settle(qelto.call("Echo", "still here"));

  // Events before the answer of the call that emitted them, many calls at once.
  const seen = [];
  qelto.on("ev", (p) => seen.push("ev " + p.tag + " " + p.i + " " + (p.text === nasty)));
  const off = qelto.on("ev", () => seen.push("removed handler ran"));
  off();
  const calls = [];
  for (let k = 0; k < 20; k++) {
    calls.push(qelto.call("Emit3", "t" + k).then((v) => seen.push("answer " + v)));
  }
  await Promise.all(calls);
  const problems = [];
  for (let k = 0; k < 20; k++) {
    const at = (s) => seen.indexOf(s);
    const e = [0, 1, 2].map((i) => at("ev t" + k + " " + i + " true"));
    const a = at("answer t" + k);
    if (e.some((x) => x < 0) || a < 0 || !(e[0] < e[1] && e[1] < e[2] && e[2] < a)) {
      problems.push("t" + k);
    }
  }
  r.orderProblems = problems;
  r.seenCount = seen.length;

  // A slow call does not hold up a fast one.
  const order = [];
  await Promise.all([
    qelto.call("Slow").then((v) => order.push(v)),
    qelto.call("Fast").then((v) => order.push(v)),
  ]);
  r.slowFast = order;

  // Nothing leaves the page's origin.
  const port = await qelto.call("ProbePort");
  const base = "http://127.0.0.1:" + port;
  r.fetch = await settle(fetch(base + "/fetch").then(() => "loaded", () => Promise.reject("blocked")));
  r.img = await new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve("loaded");
    img.onerror = () => resolve("blocked");
    img.src = base + "/img.png";
  });
  r.open = window.open(base + "/open") === null ? "null" : "window";

  localStorage.setItem("qelto-test", nasty);
  r.storage = localStorage.getItem("qelto-test") === nasty;

  await qelto.call("Report", JSON.stringify(r));
  // Then try to leave; the page must still be here to answer afterwards.
  location.href = base + "/nav";
  setTimeout(() => qelto.call("AfterNav", location.href), 1000);
}
main().catch((e) => qelto.call("Report", JSON.stringify({ error: String(e) })));
)js";

// A value the test threads wait for.
template <class T>
class Latch {
 public:
  // Stores under the lock and wakes every waiter; a later Set replaces the earlier value.
  void Set(T v) {
    std::lock_guard<std::mutex> lock(mu_);
    value_ = std::move(v);
    cv_.notify_all();
  }
  // Gives up after kWait and returns an empty optional, so a value that never arrives fails an
  // assertion instead of blocking the driver forever.
  std::optional<T> Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// Runs `fn` on the GTK thread on the window whose title starts with "QeLTO Test".
void OnTestWindow(const std::function<void(GtkWindow*)>& fn) {
  // Blocks until the GTK thread has run the lambda, so `fn` and the caller's captured locals stay
  // valid. The prefix match covers both "QeLTO Test" and the "QeLTO Test (startup)" title that the
  // startup hook sets.
  RunOnUiThreadAndWait([&] {
    // The list itself must be freed with g_list_free; the windows in it are not referenced and are
    // not released here.
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
      GtkWindow* w = GTK_WINDOW(l->data);
      const char* title = gtk_window_get_title(w);
      // rfind with position 0 only looks for a match that starts at position 0, so this is a
      // starts-with test.
      if (title != nullptr && std::string(title).rfind("QeLTO Test", 0) == 0) fn(w);
    }
    g_list_free(all);
  });
}

// If no window matches, the result stays false, so a missing window counts as hidden.
bool TestWindowVisible() {
  bool visible = false;
  OnTestWindow([&](GtkWindow* w) { visible = gtk_widget_get_visible(GTK_WIDGET(w)); });
  return visible;
}

// Checks `done` on the GTK thread's turn until it holds (or the time is up);
// each check waits for the main loop, so queued work gets to run between them.
bool WaitUntil(const std::function<bool()>& done) {
  // Each check is a full round trip through the GTK main loop, so work queued by an earlier close
  // or show gets to run before the next check.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    bool ok = false;
    RunOnUiThreadAndWait([&] { ok = done(); });
    if (ok) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(MainWindowTest, BridgeLockDownAndHooks) {
  auto home = testing::TempDir::Create("qelto-window-");
  ASSERT_TRUE(home.ok());
  auto x = testing::Xvfb::Start();
  ASSERT_TRUE(x.ok()) << x.error().message();
  // Private display, home and runtime directory for this run. With WAYLAND_DISPLAY unset, only the
  // Xvfb display is offered, so the window appears where WindowTree, xprop and the screenshot can
  // see it.
  setenv("DISPLAY", (*x)->display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("HOME", home->path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", home->path().c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CACHE_HOME");

  // Counts requests that reach "the network" (a server of our own).
  std::atomic<int> networkHits{0};
  // Port 0 lets the server pick a free port. Every request counted here reached outside the page's
  // origin, and the test expects none.
  auto probe = HttpServer::Start("127.0.0.1", 0, [&](const HttpRequest&, HttpResponder& out) {
    ++networkHits;
    out.Send(HttpResponse{200, {{"Content-Type", "text/plain"}}, "hello"});
  });
  ASSERT_TRUE(probe.ok());

  std::string script = kScript;
  // 7 is the length of "@NASTY@". dump() yields the text as a quoted JSON string, which the script
  // reads as a string literal.
  script.replace(script.find("@NASTY@"), 7, json(kNasty).dump());
  const std::string index = kIndex;
  const std::string css = kCss;
  // EmbeddedFile holds a pointer into the string's buffer. The strings are locals that outlive
  // RunMainWindow, and they must not change while the run serves them.
  auto file = [](const char* path, const std::string& text) {
    return EmbeddedFile{path, reinterpret_cast<const uint8_t*>(text.data()), text.size()};
  };
  const EmbeddedFile files[] = {file("index.html", index), file("assets/test.js", script),
                                file("assets/test.css", css)};
  const AssetTable assets(files);

  // onStartup publishes the context from its own thread, so the page's calls may arrive before it
  // is set. Emit3 waits on shellCv, and the driver reads the context only after the page has
  // reported.
  std::atomic<ShellContext*> shell{nullptr};
  std::mutex shellMu;
  std::condition_variable shellCv;
  Latch<std::string> report, afterNav;
  std::mutex slowMu;
  std::condition_variable slowCv;
  bool fastRan = false;
  std::atomic<int> emitRuns{0};

  OperationTable ops;
  // Echo returns its single text argument. The page calls it with the nasty text, with no argument
  // (arity error) and with nesting too deep for the bridge.
  ops.Add("Echo", {ParamKind::kText},
          [](Args& a) -> Result<json> { return json(std::get<std::string>(a[0])); });
  // The checks expect missing rule fields filled with defaults (empty targetDevice, port 0,
  // running false) and the unknown `extra` field dropped. A localPort of 70000 must be rejected as
  // out of range for uint16.
  ops.Add("EchoRule", {ParamKind::kRule},
          [](Args& a) -> Result<json> { return ToJson(std::get<ForwardRule>(a[0])); });
  ops.Add("Nothing", {}, [](Args&) -> Result<json> { return json(nullptr); });
  // The error text is the nasty string itself. The page must get it back as a plain string
  // rejection, unchanged.
  ops.Add("Fail", {}, [](Args&) -> Result<json> { return Error(kNasty); });
  // Each run emits its three events before returning, so the page must see events 0, 1 and 2 of a
  // tag before that tag's answer. Twenty concurrent runs make 60 events plus 20 answers in `seen`.
  ops.Add("Emit3", {ParamKind::kText}, [&](Args& a) -> Result<json> {
    ++emitRuns;
    ShellContext* ctx;
    {
      std::unique_lock<std::mutex> lock(shellMu);
      shellCv.wait_for(lock, kWait, [&] { return shell.load() != nullptr; });
      ctx = shell.load();
    }
    if (ctx == nullptr) return Error("no shell context");
    const std::string& tag = std::get<std::string>(a[0]);
    for (int i = 0; i < 3; ++i) ctx->Emit("ev", json{{"tag", tag}, {"i", i}, {"text", kNasty}});
    return json(tag);
  });
  // Slow finishes only after Fast has run. The order ["fast", "slow"] is reachable only if calls
  // run at the same time; run one after the other, Slow would wait the full kWait and answer
  // first.
  ops.Add("Slow", {}, [&](Args&) -> Result<json> {
    std::unique_lock<std::mutex> lock(slowMu);
    slowCv.wait_for(lock, kWait, [&] { return fastRan; });
    return json("slow");
  });
  ops.Add("Fast", {}, [&](Args&) -> Result<json> {
    std::lock_guard<std::mutex> lock(slowMu);
    fastRan = true;
    slowCv.notify_all();
    return json("fast");
  });
  // Only the port is captured. The page builds its fetch, image, window.open and navigation
  // targets from it.
  const uint16_t probePort = (*probe)->port();
  ops.Add("ProbePort", {}, [probePort](Args&) -> Result<json> { return json(probePort); });
  // Report and AfterNav pass the page's results to the driver thread through the latches.
  ops.Add("Report", {ParamKind::kText}, [&](Args& a) -> Result<json> {
    report.Set(std::get<std::string>(a[0]));
    return json(nullptr);
  });
  ops.Add("AfterNav", {ParamKind::kText}, [&](Args& a) -> Result<json> {
    afterNav.Set(std::get<std::string>(a[0]));
    return json(nullptr);
  });

  // The driver flips these while GTK-thread hooks read them, hence the atomics. `hooks` records
  // the order in which the hooks ran, under hooksMu.
  std::atomic<bool> hideOnClose{true};
  std::atomic<bool> keepRunning{true};
  std::mutex hooksMu;
  std::vector<std::string> hooks;
  auto note = [&](const std::string& s) {
    std::lock_guard<std::mutex> lock(hooksMu);
    hooks.push_back(s);
  };

  WindowOptions options;
  options.title = "QeLTO Test";
  options.assets = &assets;
  options.operations = &ops;
  options.hideOnClose = [&] { return hideOnClose.load(); };
  // The renamed title is what the driver's regex and the size check search for. Finding it also
  // proves that the hook ran and that SetTitle reached the window.
  options.onStartup = [&](ShellContext* ctx) {
    note("startup");
    ctx->SetTitle("QeLTO Test (startup)");
    std::lock_guard<std::mutex> lock(shellMu);
    shell.store(ctx);
    shellCv.notify_all();
  };
  // While keepRunning holds, the hook hides the window and vetoes the quit. After the driver
  // clears it, the same hook lets Quit end the run.
  options.onBeforeClose = [&](ShellContext* ctx) {
    note("beforeClose");
    if (keepRunning.load()) ctx->Hide();
    return keepRunning.load();
  };
  options.onShutdown = [&](ShellContext*) { note("shutdown"); };
  options.singleInstanceId = "io.qelto.test.window";
  options.dataDir = home->File("webview");

  // The driver: waits for the page, then works the window and quits it.
  std::string failure;
  std::optional<std::string> gotReport, gotNav, tree, hints;
  bool hiddenByClose = false, shownAgain = false, hiddenByBeforeClose = false;
  std::vector<std::string> hooksAfterClose, hooksAfterBeforeClose;
  // RunMainWindow holds the test's main thread until quit, so everything after the page's report
  // happens here. Window probing runs here, and GTK work goes through the UI thread.
  std::thread driver([&] {
    gotReport = report.Wait();
    gotNav = afterNav.Wait();
    auto t = (*x)->WindowTree();
    if (t.ok()) tree = *t;
    std::smatch m;
    // The window tree names each window as id and quoted title. The group captures the hex id of
    // the renamed window so xprop can read its size hints.
    if (tree && std::regex_search(*tree, m, std::regex(R"re((0x[0-9a-f]+) "QeLTO Test \(startup\)")re"))) {
      auto h = testing::RunCommand(
          {"/usr/bin/xprop", "-display", (*x)->display(), "-id", m[1].str(), "WM_NORMAL_HINTS"});
      if (h.ok()) hints = *h;
    }
    (*x)->Screenshot(testing::ArtifactsDir() + "/main-window-test.png").ok();

    // Close button while hiding is on: hidden, no hook asked.
    OnTestWindow([](GtkWindow* w) { gtk_window_close(w); });
    // Hiding is on, so the close button only hides. The hooks must still hold just "startup",
    // meaning the before-close hook was not asked.
    hiddenByClose = WaitUntil([] { return !TestWindowVisible(); });
    {
      std::lock_guard<std::mutex> lock(hooksMu);
      hooksAfterClose = hooks;
    }
    ShellContext* ctx = shell.load();
    if (ctx == nullptr) {
      failure = "no shell context";
      return;
    }
    ctx->Show();
    shownAgain = WaitUntil(TestWindowVisible);

    // Close button with hiding off: a quit request, kept alive by the hook.
    hideOnClose.store(false);
    // With hiding off, the close becomes a quit request. The before-close hook hides the window
    // and keeps the app, so the hooks reach two entries and the window is hidden.
    OnTestWindow([](GtkWindow* w) { gtk_window_close(w); });
    hiddenByBeforeClose = WaitUntil([&] {
      std::lock_guard<std::mutex> lock(hooksMu);
      return hooks.size() == 2 && !TestWindowVisible();
    });
    {
      std::lock_guard<std::mutex> lock(hooksMu);
      hooksAfterBeforeClose = hooks;
    }
    // Quit: the hook lets it end and the shutdown hook runs.
    keepRunning.store(false);
    // Quit asks the before-close hook a second time. It now answers false, so the loop ends and
    // the shutdown hook runs.
    ctx->Quit();
  });

  // Runs on the test's main thread, which becomes the GTK main thread. It returns only after the
  // driver's Quit and the shutdown hook, and the join comes before any driver result is read.
  Result<RunOutcome> run = RunMainWindow(options, nullptr, nullptr);
  driver.join();
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(*run, RunOutcome::kQuit);
  ASSERT_TRUE(failure.empty()) << failure;

  ASSERT_TRUE(gotReport.has_value()) << "the page never reported";
  json r = json::parse(*gotReport);
  SCOPED_TRACE(r.dump(2));
  EXPECT_FALSE(r.contains("error"));
  EXPECT_EQ(r["defined"], true);
  EXPECT_EQ(r["frozen"], true);
  EXPECT_EQ(r["stillThere"], true);
  EXPECT_EQ(r["css"], "rgb(1, 2, 3)");
  EXPECT_EQ(r["echo"], (json{{"ok", kNasty}}));
  EXPECT_EQ(r["rule"], (json{{"ok",
                              {{"id", "x"}, {"localPort", 65535}, {"targetDevice", ""},
                               {"targetPort", 0}, {"running", false}}}}));
  EXPECT_EQ(r["none"], (json{{"ok", nullptr}}));
  EXPECT_EQ(r["fail"], (json{{"err", kNasty}}));
  EXPECT_EQ(r["failType"], "string");
  EXPECT_EQ(r["badPort"]["err"],
            "EchoRule: 第 1 个参数: json: cannot unmarshal number 70000 into field localPort of "
            "type uint16");
  EXPECT_EQ(r["arity"]["err"], "Echo: 需要 1 个参数, 收到 0 个");
  EXPECT_EQ(r["unknown"]["err"], "未知的操作: startup");
  // A message posted straight to the handler resolves with the shell's raw reply, {ok: false,
  // error}, instead of rejecting as qelto.call does. Both deep inputs get the same invalid-call
  // message, and afterDeep shows the bridge still works.
  EXPECT_EQ(r["deepPort"], (json{{"ok", {{"ok", false}, {"error", "无效的调用"}}}}));
  EXPECT_EQ(r["deepCall"], (json{{"err", "无效的调用"}}));
  EXPECT_EQ(r["afterDeep"], (json{{"ok", "still here"}}));
  EXPECT_EQ(r["orderProblems"], json::array());
  // 20 calls × (3 events + 1 answer) = 80. The handler removed through off() must add nothing.
  EXPECT_EQ(r["seenCount"], 80);
  EXPECT_EQ(emitRuns.load(), 20);
  EXPECT_EQ(r["slowFast"], (json{"fast", "slow"}));
  EXPECT_EQ(r["fetch"], (json{{"err", "blocked"}}));
  EXPECT_EQ(r["img"], "blocked");
  EXPECT_EQ(r["open"], "null");
  EXPECT_EQ(r["storage"], true);

  ASSERT_TRUE(gotNav.has_value()) << "the page was gone after trying to navigate away";
  // The page stayed at its own URI after trying to navigate away, and it was still alive to
  // answer.
  EXPECT_EQ(*gotNav, "qelto://app/index.html");
  EXPECT_EQ(networkHits.load(), 0) << "the page reached the network";

  ASSERT_TRUE(tree.has_value());
  // The 400x600 geometry comes from the WindowOptions defaults. The hints require an equal minimum
  // and maximum, which is how the non-resizable default shows up in X.
  EXPECT_TRUE(std::regex_search(*tree, std::regex(R"re("QeLTO Test \(startup\)": \([^)]*\)\s+400x600\+)re")))
      << *tree;
  ASSERT_TRUE(hints.has_value());
  EXPECT_NE(hints->find("program specified minimum size: 400 by 600"), std::string::npos) << *hints;
  EXPECT_NE(hints->find("program specified maximum size: 400 by 600"), std::string::npos) << *hints;

  EXPECT_TRUE(hiddenByClose);
  EXPECT_EQ(hooksAfterClose, std::vector<std::string>{"startup"});
  EXPECT_TRUE(shownAgain);
  EXPECT_TRUE(hiddenByBeforeClose);
  EXPECT_EQ(hooksAfterBeforeClose, (std::vector<std::string>{"startup", "beforeClose"}));
  // The second beforeClose entry comes from the final Quit, and shutdown comes last.
  EXPECT_EQ(hooks, (std::vector<std::string>{"startup", "beforeClose", "beforeClose", "shutdown"}));
}

// Right-click: no browser menu (Back / Forward / Reload) on the page; the
// editing menu in a text field. Clicks come through XTest as a user's would.
TEST(MainWindowTest, ContextMenuOnlyInTextFields) {
  auto home = testing::TempDir::Create("qelto-window-menu-");
  ASSERT_TRUE(home.ok());
  auto x = testing::Xvfb::Start();
  ASSERT_TRUE(x.ok()) << x.error().message();
  setenv("DISPLAY", (*x)->display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("HOME", home->path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", home->path().c_str(), 1);
  // XProbe opens its own connection to the Xvfb display to send clicks through XTest and to watch
  // for popup menu windows.
  auto probe = testing::XProbe::Open((*x)->display());
  ASSERT_TRUE(probe.ok()) << probe.error().message();

  // The div covers y 0–280 and the textarea y 320–600 at full width, so the clicks at (200, 100)
  // and (200, 450) land on one each.
  const std::string index = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>menu test</title>
<script type="module" crossorigin src="./assets/menu.js"></script>
<style>body { margin: 0 }</style>
</head><body>
<div id="blank" style="position:fixed;left:0;top:0;width:400px;height:280px">plain text</div>
<textarea id="field" style="position:fixed;left:0;top:320px;width:400px;height:280px;margin:0"></textarea>
</body></html>
)";
  // Every contextmenu event reports its target's id. Ready fires once the page has loaded, so the
  // driver does not click before the page is ready.
  const std::string script = R"js(
document.addEventListener("contextmenu", (e) => qelto.call("Menu", e.target.id || "other"));
if (document.readyState === "complete") {
  qelto.call("Ready");
} else {
  window.addEventListener("load", () => qelto.call("Ready"));
}
)js";
  auto file = [](const char* path, const std::string& text) {
    return EmbeddedFile{path, reinterpret_cast<const uint8_t*>(text.data()), text.size()};
  };
  const EmbeddedFile files[] = {file("index.html", index), file("assets/menu.js", script)};
  const AssetTable assets(files);

  Latch<bool> ready;
  std::mutex menuMu;
  std::condition_variable menuCv;
  std::vector<std::string> menuTargets;
  OperationTable ops;
  ops.Add("Ready", {}, [&](Args&) -> Result<json> {
    ready.Set(true);
    return json(nullptr);
  });
  ops.Add("Menu", {ParamKind::kText}, [&](Args& a) -> Result<json> {
    std::lock_guard<std::mutex> lock(menuMu);
    menuTargets.push_back(std::get<std::string>(a[0]));
    menuCv.notify_all();
    return json(nullptr);
  });
  // True once at least n menu events have arrived, false after kWait.
  auto waitMenuEvents = [&](size_t n) {
    std::unique_lock<std::mutex> lock(menuMu);
    return menuCv.wait_for(lock, kWait, [&] { return menuTargets.size() >= n; });
  };

  std::atomic<ShellContext*> shell{nullptr};
  WindowOptions options;
  options.title = "QeLTO Menu";
  options.assets = &assets;
  options.operations = &ops;
  options.onStartup = [&](ShellContext* ctx) { shell.store(ctx); };
  // This hook never vetoes, so the driver's Quit ends the run.
  options.onBeforeClose = [](ShellContext*) { return false; };
  options.dataDir = home->File("webview");

  // blankMenu starts true, so if the driver skips the clicks, the last check fails.
  bool fieldMenu = false, fieldMenuClosed = false, blankEvent = false, blankMenu = true;
  std::thread driver([&] {
    const bool loaded = ready.Wait().value_or(false);
    const unsigned long window = (*probe)->WaitForWindow("QeLTO Menu", kWait);
    if (loaded && window != 0) {
      // A text field: the editing menu opens; Escape closes it.
      (*probe)->RightClick(window, 200, 450);
      fieldMenu = (*probe)->WaitPopupMenu(kWait);
      (*probe)->PressEscape();
      fieldMenuClosed = (*probe)->WaitNoPopupMenu(kWait);
      // The page: its own contextmenu event arrives, no menu follows it.
      (*probe)->RightClick(window, 200, 100);
      blankEvent = waitMenuEvents(2);
      // Only 3 seconds are given for a menu that must not appear; a menu that opened later would
      // go unseen.
      blankMenu = (*probe)->WaitPopupMenu(3s);
    }
    while (shell.load() == nullptr) std::this_thread::sleep_for(10ms);
    shell.load()->Quit();
  });
  Result<RunOutcome> run = RunMainWindow(options, nullptr, nullptr);
  driver.join();
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_TRUE(fieldMenu) << "no editing menu in the text field";
  EXPECT_TRUE(fieldMenuClosed);
  EXPECT_TRUE(blankEvent);
  {
    std::lock_guard<std::mutex> lock(menuMu);
    // Both clicks reach the page's contextmenu listener in click order, including the one in the
    // text field.
    EXPECT_EQ(menuTargets, (std::vector<std::string>{"field", "blank"}));
  }
  EXPECT_FALSE(blankMenu) << "the browser's menu opened on the page";
}

}  // namespace
}  // namespace qelto
