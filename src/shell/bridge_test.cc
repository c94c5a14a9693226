/*
 * Tests the bridge's call path end to end. A table of decode cases runs through Invoke. Other
 * tests cover results, errors and exceptions coming back through CallAsync, calls running on
 * separate threads, undecodable calls answered without running, DumpJson's handling of invalid
 * UTF-8, and ParseCallRequest's depth limit. Async tests hand the answer from the operation's
 * thread to the test thread through a promise and bound each wait by kWait, so a call that never
 * answers fails the test instead of stalling the run.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

namespace qelto {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Long enough not to trip on a slow machine; a wait that reaches it means the call never answered.
constexpr auto kWait = 30s;

// A table with one operation per parameter shape; each records its decoded
// arguments, so a test sees whether (and with what) the operation ran.
class BridgeDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One recorder serves all four operations. Because runs and last are reset before each case,
    // each case sees only its own call, and returning null keeps success independent of the
    // arguments.
    auto record = [this](Args& args) -> Result<json> {
      ++runs;
      last = args;
      return json(nullptr);
    };
    // None declares no parameters, so both [] and null decode to an empty Args for it.
    table.Add("None", {}, record);
    table.Add("Text", {ParamKind::kText}, record);
    table.Add("Rule", {ParamKind::kRule}, record);
    table.Add("Bool", {ParamKind::kBool}, record);
  }

  OperationTable table;
  int runs = 0;
  Args last;
};

// Builds the rule an expected case decodes to, with running false unless given.
ForwardRule Rule(std::string id, uint16_t local, std::string device, uint16_t target,
                 bool running = false) {
  return ForwardRule{std::move(id), local, std::move(device), target, running};
}

TEST_F(BridgeDecodeTest, Table) {
  struct Case {
    const char* name;
    const char* method;
    const char* args;             // JSON text
    std::optional<Arg> decoded;   // the one argument; nullopt: no argument
    const char* error;            // nullptr: succeeds
  };
  const Case cases[] = {
      // The number of arguments must match.
      {"no args as empty array", "None", "[]", std::nullopt, nullptr},
      {"no args as null", "None", "null", std::nullopt, nullptr},
      {"extra argument", "None", "[1]", std::nullopt, "None: 需要 0 个参数, 收到 1 个"},
      {"missing argument", "Text", "[]", std::nullopt, "Text: 需要 1 个参数, 收到 0 个"},
      {"two for one", "Text", R"(["a","b"])", std::nullopt, "Text: 需要 1 个参数, 收到 2 个"},
      {"args not an array", "Text", R"({"0":"a"})", std::nullopt,
       "Text: 参数必须是数组, 收到 object"},
      {"unknown operation", "Nope", "[]", std::nullopt, "未知的操作: Nope"},

      // Texts pass unchanged (no trimming); null is the empty text.
      {"text", "Text", R"(["  seed = "])", Arg{std::string("  seed = ")}, nullptr},
      {"empty text", "Text", R"([""])", Arg{std::string()}, nullptr},
      {"null text", "Text", "[null]", Arg{std::string()}, nullptr},
      {"unicode text", "Text", R"(["设备\u0000x"])", Arg{std::string("设备\0x", 8)}, nullptr},
      {"number for text", "Text", "[5]", std::nullopt,
       "Text: 第 1 个参数: json: cannot unmarshal number into value of type string"},
      {"bool for text", "Text", "[true]", std::nullopt,
       "Text: 第 1 个参数: json: cannot unmarshal bool into value of type string"},
      {"object for text", "Text", "[{}]", std::nullopt,
       "Text: 第 1 个参数: json: cannot unmarshal object into value of type string"},

      // Truth values: only JSON true and false; null is false.
      {"true", "Bool", "[true]", Arg{true}, nullptr},
      {"false", "Bool", "[false]", Arg{false}, nullptr},
      {"null bool", "Bool", "[null]", Arg{false}, nullptr},
      {"number for bool", "Bool", "[1]", std::nullopt,
       "Bool: 第 1 个参数: json: cannot unmarshal number into value of type bool"},
      {"text for bool", "Bool", R"(["true"])", std::nullopt,
       "Bool: 第 1 个参数: json: cannot unmarshal string into value of type bool"},
      {"missing bool", "Bool", "[]", std::nullopt, "Bool: 需要 1 个参数, 收到 0 个"},

      // Rules: by key; missing keys stay empty, unknown keys are ignored.
      {"full rule", "Rule",
       R"([{"id":"r1","localPort":60022,"targetDevice":"SN1@dev","targetPort":22,"running":true}])",
       Arg{Rule("r1", 60022, "SN1@dev", 22, true)}, nullptr},
      {"missing keys", "Rule", R"([{"id":"r2"}])", Arg{Rule("r2", 0, "", 0)}, nullptr},
      {"empty object", "Rule", "[{}]", Arg{Rule("", 0, "", 0)}, nullptr},
      {"null rule", "Rule", "[null]", Arg{Rule("", 0, "", 0)}, nullptr},
      {"unknown keys ignored", "Rule", R"([{"id":"r3","color":"red","extra":{"a":[1]}}])",
       Arg{Rule("r3", 0, "", 0)}, nullptr},
      {"port bounds", "Rule", R"([{"localPort":0,"targetPort":65535}])",
       Arg{Rule("", 0, "", 65535)}, nullptr},
      {"local port above 65535", "Rule", R"([{"id":"r","localPort":65536}])", std::nullopt,
       "Rule: 第 1 个参数: json: cannot unmarshal number 65536 into field localPort of type "
       "uint16"},
      {"negative local port", "Rule", R"([{"localPort":-1}])", std::nullopt,
       "Rule: 第 1 个参数: json: cannot unmarshal number -1 into field localPort of type uint16"},
      {"target port above 65535", "Rule", R"([{"targetPort":70000}])", std::nullopt,
       "Rule: 第 1 个参数: json: cannot unmarshal number 70000 into field targetPort of type "
       "uint16"},
      {"fractional port", "Rule", R"([{"localPort":22.5}])", std::nullopt,
       "Rule: 第 1 个参数: json: cannot unmarshal number 22.5 into field localPort of type uint16"},
      {"text for port", "Rule", R"([{"localPort":"22"}])", std::nullopt,
       "Rule: 第 1 个参数: json: cannot unmarshal string into field localPort of type uint16"},
      {"number for id", "Rule", R"([{"id":7}])", std::nullopt,
       "Rule: 第 1 个参数: json: cannot unmarshal number into field id of type string"},
      {"text for running", "Rule", R"([{"running":"yes"}])", std::nullopt,
       "Rule: 第 1 个参数: json: cannot unmarshal string into field running of type bool"},
      {"text for rule", "Rule", R"(["r1"])", std::nullopt,
       "Rule: 第 1 个参数: json: cannot unmarshal string into value of type ForwardRule"},
      {"array for rule", "Rule", "[[]]", std::nullopt,
       "Rule: 第 1 个参数: json: cannot unmarshal array into value of type ForwardRule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runs = 0;
    last.clear();
    // Invoke is used rather than Decode so each case also shows whether the operation ran. Every
    // case text is valid JSON, so json::parse does not throw here.
    Result<json> result = table.Invoke(c.method, json::parse(c.args));
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), c.error);
      // A failed decode must stop before the operation, so runs stays 0.
      EXPECT_EQ(runs, 0) << "the operation must not run";
    } else {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(runs, 1);
      if (c.decoded) {
        ASSERT_EQ(last.size(), 1u);
        // std::variant's == compares the held alternative first, so a value of the wrong kind
        // fails even if it looks equal.
        EXPECT_EQ(last[0], *c.decoded);
      } else {
        EXPECT_TRUE(last.empty());
      }
    }
  }
}

TEST(BridgeCallTest, ResultsAndErrorsPassThrough) {
  OperationTable table;
  table.Add("Ok", {}, [](Args&) -> Result<json> { return json{{"connected", true}}; });
  table.Add("Fail", {}, [](Args&) -> Result<json> { return Error("未连接到 SSH 服务器"); });
  // Throw exits by exception; CallAsync turns it into an error carrying what(), so its done still
  // runs.
  table.Add("Throw", {}, [](Args&) -> Result<json> { throw std::runtime_error("boom"); });

  // Carries CallAsync's callback, which runs on the operation's thread, over to the test thread
  // through a promise.
  auto call = [&](const char* name) {
    std::promise<Result<json>> p;
    table.CallAsync(name, json::array(), [&](Result<json> r) { p.set_value(std::move(r)); });
    auto f = p.get_future();
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    return f.get();
  };
  Result<json> ok = call("Ok");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (json{{"connected", true}}));
  Result<json> fail = call("Fail");
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().message(), "未连接到 SSH 服务器");
  Result<json> thrown = call("Throw");
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message(), "boom");
}

// A call that blocks (a slow Connect) must not hold up another.
TEST(BridgeCallTest, EachCallRunsOnItsOwnThread) {
  OperationTable table;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::thread::id slowThread, fastThread;
  // Slow records its thread and waits for release, and cv.wait unlocks mu while waiting so Fast
  // can take it. If Fast ran on Slow's thread, it would queue behind a call that ends only after
  // Fast answers, and the wait below would time out.
  table.Add("Slow", {}, [&](Args&) -> Result<json> {
    std::unique_lock<std::mutex> lock(mu);
    slowThread = std::this_thread::get_id();
    cv.wait(lock, [&] { return release; });
    return json("slow");
  });
  table.Add("Fast", {}, [&](Args&) -> Result<json> {
    std::lock_guard<std::mutex> lock(mu);
    fastThread = std::this_thread::get_id();
    return json("fast");
  });

  std::promise<std::string> slow, fast;
  table.CallAsync("Slow", json::array(), [&](Result<json> r) { slow.set_value(r->get<std::string>()); });
  // Both calls start before either answer is awaited, so they overlap.
  table.CallAsync("Fast", json::array(), [&](Result<json> r) { fast.set_value(r->get<std::string>()); });
  auto fastDone = fast.get_future();
  ASSERT_EQ(fastDone.wait_for(kWait), std::future_status::ready) << "Fast waited for Slow";
  EXPECT_EQ(fastDone.get(), "fast");
  {
    std::lock_guard<std::mutex> lock(mu);
    // Set under mu so that Slow's predicate cannot miss it between its check and its wait.
    release = true;
  }
  cv.notify_all();
  auto slowDone = slow.get_future();
  ASSERT_EQ(slowDone.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(slowDone.get(), "slow");
  // Both promises are already set; this waits until both detached threads have also decremented
  // the counter.
  table.WaitIdle();
  // The ids differ from each other and, below, from the test thread's, so neither call ran inline.
  EXPECT_TRUE(slowThread != fastThread);
  EXPECT_TRUE(slowThread != std::this_thread::get_id());
}

TEST(BridgeCallTest, UndecodableCallAnswersAtOnceWithoutRunning) {
  OperationTable table;
  std::atomic<int> runs{0};
  table.Add("Rule", {ParamKind::kRule}, [&](Args&) -> Result<json> {
    ++runs;
    return json(nullptr);
  });
  std::optional<std::string> error;
  // 1e6 parses as a number above 65535, so localPort fails to decode and the operation must not
  // run.
  table.CallAsync("Rule", json::parse(R"([{"localPort":1e6}])"),
                  [&](Result<json> r) { error = r.ok() ? "" : r.error().message(); });
  // Answered on this thread, before CallAsync returned.
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("localPort"), std::string::npos) << *error;
  // Waiting here also lets a thread started by mistake finish before runs is read.
  table.WaitIdle();
  EXPECT_EQ(runs.load(), 0);
}

TEST(BridgeJsonTest, DumpReplacesInvalidUtf8) {
  json v = {{"alias", std::string("dev\xff")}};
  // 0xff is never valid in UTF-8. EF BF BD is U+FFFD, the replacement character, and the rest of
  // the text is kept.
  EXPECT_EQ(DumpJson(v), "{\"alias\":\"dev\xef\xbf\xbd\"}");
  EXPECT_EQ(DumpJson(json(nullptr)), "null");
}

// A call nested deeper than any real one is refused like text that is not
// JSON, before anything walks it: 200,000 levels once overflowed the stack.
TEST(BridgeJsonTest, DeeplyNestedCallsAreRefusedLikeInvalidJson) {
  auto nested = [](int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  // {"method":"Echo","args":<depth levels>}: the object itself is one level.
  auto call = [&](int depth, const std::string& inner = "") {
    // The object adds one level, so call(n) nests n + 1 deep. kMaxCallDepth - 1 gives exactly 32
    // and passes, while kMaxCallDepth gives 33 and fails.
    return "{\"method\": \"Echo\", \"args\": " + nested(depth, inner) + "}";
  };
  struct Case {
    std::string text;
    bool accepted;
  };
  // The two string cases hold brackets only inside JSON strings, one of them after an escaped
  // quote, so the scanner must stay in string mode to accept them. The 200,000 bare braces fail in
  // the scan, and "not json" fails in the parser.
  const Case cases[] = {
      {call(kMaxCallDepth - 1), true},
      {call(kMaxCallDepth), false},
      {call(200000), false},
      {"{\"method\": \"Echo\", \"args\": [\"" + std::string(100, '[') + "\"]}", true},  // text, not nesting
      {"{\"method\": \"Echo\", \"args\": [\"\\\"" + std::string(100, '{') + "\"]}", true},  // after an escaped quote
      {std::string(200000, '{'), false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const json request = ParseCallRequest(c.text);
    EXPECT_EQ(!request.is_discarded(), c.accepted);
  }
  // What is accepted decodes into a call as usual.
  OperationTable ops;
  ops.Add("Echo", {ParamKind::kText}, [](Args& a) -> Result<json> { return json(std::get<std::string>(a[0])); });
  // call(1, "\"x\"") is {"method": "Echo", "args": ["x"]}, two levels deep, and its args decode as
  // one text.
  json ok = ParseCallRequest(call(1, "\"x\""));
  ASSERT_FALSE(ok.is_discarded());
  Result<json> r = ops.Invoke("Echo", ok["args"]);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "x");
}

}  // namespace
}  // namespace qelto
