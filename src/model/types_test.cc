/*
 * Table-driven checks of the JSON readers and writers: which device-list outputs parse and how
 * many records they give, case-insensitive keys, repair of unreadable characters, the user record,
 * and that a rule read keeps missing fields and changes nothing when it fails. Every case goes
 * through the public parse, read or ToJson functions only.
 */
#include <gtest/gtest.h>

#include "model/types.h"

namespace qelto {
namespace {

// "null element" counts one record because a null element becomes a default Device; "beyond int64"
// is 2^63, one past the largest int64; "trailing garbage" fails because the whole text must be one
// value.
TEST(DeviceListTest, ReadingRules) {
  struct Case {
    const char* name;
    const char* output;
    bool ok;
    size_t count;
  } cases[] = {
      {"empty array", "[]", true, 0},
      {"null", "null", true, 0},
      {"unknown members ignored", R"([{"id":1,"alias":"a","extra":{"x":[1]}}])", true, 1},
      {"missing members zero", R"([{}])", true, 1},
      {"null element", R"([null])", true, 1},
      {"text for number", R"([{"id":"1"}])", false, 0},
      {"fraction for integer", R"([{"online_status":1.5}])", false, 0},
      {"integral float is still a fraction", R"([{"id":1.0}])", false, 0},
      {"beyond int64", R"([{"id":9223372036854775808}])", false, 0},
      {"int64 max", R"([{"id":9223372036854775807}])", true, 1},
      {"number for text", R"([{"alias":5}])", false, 0},
      {"object not array", R"({"id":1})", false, 0},
      {"not json", "oops", false, 0},
      {"trailing garbage", "[] x", false, 0},
  };
  // The count is checked only on success, and every failure must carry a non-empty cause.
  for (const auto& c : cases) {
    auto r = ParseDeviceList(c.output);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (r.ok()) {
      EXPECT_EQ(r->size(), c.count) << c.name;
    }
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message().empty()) << c.name;
    }
  }
}

TEST(DeviceListTest, AllFieldsAndCaseInsensitiveKeys) {
  // SERIAL_NUMBER has no exact match, so the case-folding scan fills SerialNumber.
  auto r = ParseDeviceList(
      R"([{"id":-3,"SERIAL_NUMBER":"SN1","alias":"pc","os_type":"linux","os_version":"12",)"
      R"("hostname":"h","app_version":"1.2","online_status":1}])");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Device want{-3, "SN1", "pc", "linux", "12", "h", "1.2", 1};
  EXPECT_EQ(r->at(0), want);
  // The expected dump lists keys alphabetically, the order nlohmann::json's default object keeps,
  // and the negative id comes back unchanged.
  EXPECT_EQ(ToJson(*r).dump(),
            R"([{"alias":"pc","app_version":"1.2","hostname":"h","id":-3,"online_status":1,)"
            R"("os_type":"linux","os_version":"12","serial_number":"SN1"}])");
}

// A name that is not valid UTF-8, or a lone surrogate escape, reads as U+FFFD
// and spoils nothing else; a proper surrogate pair stays one character.
TEST(DeviceListTest, UnreadableCharactersReadAsReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Traces: "cut sequence" E4 B8 fails on the quote as third byte, then B8 is no lead byte, giving
  // two replacements; "encoded surrogate" ED A0 80 fails on A0 after ED, then once for each
  // continuation byte, giving three; "two high" replaces the first escape and keeps the pair; the
  // escaped backslash is copied as one escape, so the parser yields six literal characters.
  struct Case {
    const char* name;
    std::string output;
    std::string alias;
  } cases[] = {
      {"stray byte", "[{\"alias\":\"a\xFFz\"}]", "a" + fffd + "z"},
      {"cut sequence", "[{\"alias\":\"a\xE4\xB8\"}]", "a" + fffd + fffd},
      {"encoded surrogate", "[{\"alias\":\"\xED\xA0\x80\"}]", fffd + fffd + fffd},
      {"lone low surrogate", R"([{"alias":"x\udc00y"}])", "x" + fffd + "y"},
      {"lone high surrogate", R"([{"alias":"x\ud800"}])", "x" + fffd},
      {"high then other escape", R"([{"alias":"\uD800\u0041"}])", fffd + "A"},
      {"two high", R"([{"alias":"\ud800\ud800\udc00"}])", fffd + "\xF0\x90\x80\x80"},
      {"pair", R"([{"alias":"\ud83d\ude00"}])", "\xF0\x9F\x98\x80"},
      {"escaped backslash before u", R"([{"alias":"\\udc00"}])", "\\udc00"},
      {"outside a string untouched", "[{\"alias\":\"\xE4\xB8\xAD\"}]", "\xE4\xB8\xAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseDeviceList(c.output);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at(0).Alias, c.alias);
    // ToJson must also dump the repaired strings without throwing.
    EXPECT_NO_THROW(ToJson(*r).dump());
  }
  auto u = ParseUserInfo("{\"user_id\":7,\"username\":\"\xC0\xAF\\udfff\"}");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(*u, (UserInfo{7, fffd + fffd + fffd}));
  // Wrong types still fail, and so does text that is not JSON.
  EXPECT_FALSE(ParseDeviceList("[{\"id\":\"\xFF\"}]").ok());
  EXPECT_FALSE(ParseDeviceList("[{\"alias\":\"\\ud800").ok());
}

TEST(UserInfoTest, ReadingRules) {
  auto u = ParseUserInfo(R"({"user_id":42,"username":"alice","x":1})");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, (UserInfo{42, "alice"}));
  auto n = ParseUserInfo("null");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, UserInfo{});
  EXPECT_FALSE(ParseUserInfo(R"({"user_id":"42"})").ok());
  EXPECT_FALSE(ParseUserInfo(R"([1])").ok());
}

// Values of r that the JSON does not name must survive the read.
TEST(ForwardRuleTest, ReadKeepsMissingFieldsAndChecksPorts) {
  ForwardRule r{"keep", 1, "dev", 2, true};
  // LOCALPORT reaches LocalPort through the case-folding fallback, and zzz is ignored.
  ASSERT_TRUE(ReadForwardRule(nlohmann::json::parse(R"({"LOCALPORT":8080,"zzz":1})"), &r).ok());
  EXPECT_EQ(r, (ForwardRule{"keep", 8080, "dev", 2, true}));
  // Each input breaks one rule: above uint16, below zero, text for a port, a number for a bool, a
  // number for text, and an array where an object is needed.
  for (const char* bad : {R"({"localPort":65536})", R"({"targetPort":-1})",
                          R"({"localPort":"80"})", R"({"running":1})", R"({"id":3})", "[]"}) {
    ForwardRule x{"a", 1, "b", 2, false};
    EXPECT_FALSE(ReadForwardRule(nlohmann::json::parse(bad), &x).ok()) << bad;
    EXPECT_EQ(x, (ForwardRule{"a", 1, "b", 2, false})) << "a failed read changes nothing";
  }
}

TEST(ForwardRuleTest, ListNullIsAbsentAndEmptyIsNot) {
  // nullptr converts to a JSON null, which reads as the absent list.
  auto absent = ReadRuleList(nullptr);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  auto empty = ReadRuleList(nlohmann::json::array());
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  // RuleList{} is the disengaged optional, so it writes null, not [].
  EXPECT_TRUE(ToJson(RuleList{}).is_null());
  EXPECT_EQ(ToJson(ForwardRule{"r1", 80, "SN@pc", 22, false}).dump(),
            R"({"id":"r1","localPort":80,"running":false,"targetDevice":"SN@pc","targetPort":22})");
}

}  // namespace
}  // namespace qelto
