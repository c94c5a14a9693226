/*
 * Tests the configuration file's writer and reader. It compares the writer's exact bytes against
 * golden files and against hand-picked escape cases. It also checks the reader's rules for each
 * member, its error texts, and that encoding then decoding gives back the same record. Each
 * decoding case starts from one fully filled record and states its expected result as edits to a
 * copy of it, so fields a case should leave alone are checked as well.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>

#include "config/test_support.h"

namespace qelto {
namespace {

using config_test::Golden;

// Arguments follow ForwardRule's field order: id, local port, target device, target port, running.
ForwardRule Rule(std::string id, uint16_t local, std::string device, uint16_t target,
                 bool running = false) {
  return ForwardRule{std::move(id), local, std::move(device), target, running};
}

// The writer's bytes against hand-written files.
TEST(ConfigFileTest, EncodesGoldenFiles) {
  // Four sets cover keys differing in case and in digit count, an empty set, and a set of two
  // rules with the boundary ports 0 and 65535.
  Config sets;
  sets.ServerAddr = "ops.example.test:64422";
  sets.Username = "alice";
  sets.RuleSets.emplace();
  // Inserted out of order: the file lists them in byte order ("U" < "k" < "u",
  // "u:10" < "u:2").
  (*sets.RuleSets)["u:2"] = {Rule("d", 22, "SN4@z", 22)};
  (*sets.RuleSets)["u:10"] = {};
  (*sets.RuleSets)["k:b01198f80d752350"] = {Rule("c", 3000, "SN3@y", 3001)};
  (*sets.RuleSets)["U:9"] = {Rule("a", 0, "", 65535, true), Rule("b", 1, "SN@x", 2)};

  // A legacy "rules" list present with an empty map, which must produce no "ruleSets" member.
  Config emptyMap;
  emptyMap.Rules = std::vector<ForwardRule>{Rule("legacy", 8000, "SN@host", 80)};
  emptyMap.RuleSets.emplace();  // present but empty: no "ruleSets" key

  // Covers texts with quotes, backslashes, control bytes, U+2028 and U+2029, the three escaped
  // HTML characters and invalid UTF-8, plus a set key that is itself invalid UTF-8 and contains
  // "<".
  Config escapes;
  escapes.ServerAddr = "a\"b\\c";
  escapes.Username = "用户\u2028\u2029";
  escapes.Rules = std::vector<ForwardRule>{
      Rule("<>&", 1, "\b\f\n\r\t\x01\x1f", 2),
      Rule("x\x80y\xC0\xAFz", 3, "\xED\xA0\x80\xF5", 4),
  };
  escapes.RuleSets.emplace();
  (*escapes.RuleSets)["\xFFkey<"] = {};

  const struct {
    const char* golden;
    const Config* config;
    // Written into the file exactly as given; the encoder does not open or check it.
    const char* stored;
  } cases[] = {
      {"encode_sets.json", &sets, "aesgcm1:c3RvcmVk"},
      {"encode_empty_map.json", &emptyMap, ""},
      {"encode_escapes.json", &escapes, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeConfigFile(*c.config, c.stored), Golden(c.golden)) << c.golden;
  }
}

TEST(ConfigFileTest, EncodesAbsentAndEmptyListsDifferently) {
  Config c;
  c.Rules.reset();
  // Absent rules close the object as "rules": null, with no ruleSets member after it.
  EXPECT_NE(EncodeConfigFile(c, "").find("\"rules\": null\n}"), std::string::npos);
  c.Rules = std::vector<ForwardRule>{};
  EXPECT_NE(EncodeConfigFile(c, "").find("\"rules\": []\n}"), std::string::npos);
  c.RuleSets.emplace();
  // A map that is present but empty still writes no key.
  EXPECT_EQ(EncodeConfigFile(c, "").find("ruleSets"), std::string::npos);
  (*c.RuleSets)["u:1"] = {};
  // One empty set gives the nested layout: the set key indented four spaces and the map's closing
  // brace two.
  EXPECT_NE(EncodeConfigFile(c, "").find("\"rules\": [],\n  \"ruleSets\": {\n    \"u:1\": []\n  }\n}"),
            std::string::npos);
}

TEST(ConfigFileTest, StringEscapes) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is not a control character here
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028\u2029\u2027\u202a", "\"\\u2028\\u2029\u2027\u202a\""},
      {"中文 ünï", "\"中文 ünï\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as it is
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},  // U+10FFFF
      // Each byte that is not part of valid UTF-8 is one \ufffd.
      {"\x80", R"("\ufffd")"},
      {"a\xE4\xB8", R"("a\ufffd\ufffd")"},              // cut short
      {"\xE4\xB8" "a", R"("\ufffd\ufffda")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                 // overlong "/"
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},       // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},       // surrogate U+D800
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xF5\xFE\xFF", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    // out starts empty, so the result is exactly the quoted literal with nothing before it.
    AppendJsonString(&out, c.in);
    EXPECT_EQ(out, c.want) << "input bytes: " << testing::PrintToString(c.in);
  }
}

TEST(ConfigFileTest, DecodingRules) {
  // Every field and both lists hold values, so a case that should leave a field alone shows that
  // it did.
  const Config before{"seed-before", "addr-before", "user-before",
                      std::vector<ForwardRule>{Rule("old", 1, "d", 2)},
                      std::map<std::string, std::vector<ForwardRule>>{{"u:1", {}}}};
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    // Receives a copy of `before` and an unset seed, and applies the changes the case expects.
    std::function<void(Config*, std::optional<std::string>*)> want;  // edits `before`
  };
  // The successful cases cover null and case-insensitive keys, null versus empty lists, and text
  // repair; the rest expect an error, some after partial writes.
  const Case cases[] = {
      {"null changes nothing", "null", true, [](Config*, std::optional<std::string>*) {}},
      {"empty object changes nothing", "{}", true, [](Config*, std::optional<std::string>*) {}},
      {"unknown members ignored", R"({"other": [1, {"x": null}], "serverAddr2": "x"})", true,
       [](Config*, std::optional<std::string>*) {}},
      {"exact keys", R"({"keySeed": "s", "serverAddr": "a", "username": "u"})", true,
       [](Config* c, std::optional<std::string>* seed) {
         *seed = "s";
         c->ServerAddr = "a";
         // Exact keys fill the text fields, and the seed comes back only through the
         // out-parameter.
         c->Username = "u";
       }},
      {"keys regardless of case", R"({"KEYSEED": "s", "ServerAddr": "a", "userName": "u"})", true,
       [](Config* c, std::optional<std::string>* seed) {
         *seed = "s";
         // The upper-case and mixed-case keys still fill these fields, since no exact key is
         // present.
         c->ServerAddr = "a";
         c->Username = "u";
       }},
      {"exact key wins over folded", R"({"USERNAME": "folded", "username": "exact"})", true,
       [](Config* c, std::optional<std::string>*) { c->Username = "exact"; }},
      {"null text leaves the field", R"({"keySeed": null, "username": null})", true,
       [](Config*, std::optional<std::string>*) {}},
      {"null rules and ruleSets make them absent", R"({"rules": null, "ruleSets": null})", true,
       [](Config* c, std::optional<std::string>*) {
         // Null removes both lists, which `before` had filled.
         c->Rules.reset();
         c->RuleSets.reset();
       }},
      {"empty lists stay present", R"({"rules": [], "ruleSets": {}})", true,
       [](Config* c, std::optional<std::string>*) {
         // [] and {} keep both lists present but empty, unlike null.
         c->Rules = std::vector<ForwardRule>{};
         c->RuleSets.emplace();
       }},
      {"rule sets replace the map; a null set is an empty one",
       R"({"ruleSets": {"k:1": null, "u:7": [{"id": "r", "LOCALPORT": 65535, "targetPort": 0,)"
       R"( "running": true, "extra": 1}]}})",
       true,
       [](Config* c, std::optional<std::string>*) {
         // The whole map is replaced, so before's "u:1" is gone. "k:1" reads as empty, "LOCALPORT"
         // matches localPort regardless of case, and "extra" is ignored. The missing targetDevice
         // stays empty.
         c->RuleSets = std::map<std::string, std::vector<ForwardRule>>{
             {"k:1", {}}, {"u:7", {Rule("r", 65535, "", 0, true)}}};
       }},
      {"invalid UTF-8 reads as U+FFFD", "{\"username\": \"a\xFF\xC0z\"}", true,
       [](Config* c, std::optional<std::string>*) { c->Username = "a\xEF\xBF\xBD\xEF\xBF\xBDz"; }},
      {"lone surrogate escapes read as U+FFFD",
       R"({"username": "a\udc00b\uD800", "rules": [{"targetDevice": "SN@\ud800x"}]})", true,
       [](Config* c, std::optional<std::string>*) {
         // Each lone surrogate, high or low, becomes the three bytes EF BF BD.
         c->Username = "a\xEF\xBF\xBD" "b\xEF\xBF\xBD";
         // The rule's other members are missing, so they keep their default values.
         c->Rules = std::vector<ForwardRule>{Rule("", 0, "SN@\xEF\xBF\xBDx", 0)};
       }},
      {"a surrogate pair is one character", R"({"username": "\ud83d\ude00"})", true,
       [](Config* c, std::optional<std::string>*) { c->Username = "\xF0\x9F\x98\x80"; }},
      {"escapes read back", R"({"username": "\u003c\u003e\u0026\u2028\ufffd"})", true,
       [](Config* c, std::optional<std::string>*) { c->Username = "<>&\u2028\uFFFD"; }},
      // Failures: fields before the failing one keep what they got.
      {"not JSON", "{\"username\": \"x\",", false, [](Config*, std::optional<std::string>*) {}},
      {"trailing garbage", "{} {}", false, [](Config*, std::optional<std::string>*) {}},
      {"array", "[]", false, [](Config*, std::optional<std::string>*) {}},
      {"text", "\"x\"", false, [](Config*, std::optional<std::string>*) {}},
      {"port above 65535", R"({"username": "u", "rules": [{"localPort": 65536}]})", false,
       [](Config* c, std::optional<std::string>*) { c->Username = "u"; }},
      {"negative port", R"({"rules": [{"targetPort": -1}]})", false,
       [](Config*, std::optional<std::string>*) {}},
      {"fraction port", R"({"rules": [{"targetPort": 1.5}]})", false,
       [](Config*, std::optional<std::string>*) {}},
      {"text for a port", R"({"ruleSets": {"u:1": [{"localPort": "80"}]}})", false,
       [](Config*, std::optional<std::string>*) {}},
      {"number for a text", R"({"serverAddr": "a", "username": 5})", false,
       [](Config* c, std::optional<std::string>*) { c->ServerAddr = "a"; }},
      {"number for the key seed", R"({"keySeed": 1})", false,
       [](Config*, std::optional<std::string>*) {}},
      {"object for rules", R"({"rules": {}})", false, [](Config*, std::optional<std::string>*) {}},
      {"array for ruleSets", R"({"ruleSets": []})", false,
       [](Config*, std::optional<std::string>*) {}},
      {"text for running", R"({"rules": [{"running": "true"}]})", false,
       [](Config*, std::optional<std::string>*) {}},
  };
  for (const auto& c : cases) {
    // Each case starts from its own copy of the same record.
    Config got = before;
    std::optional<std::string> seed;
    Status s = DecodeConfigFile(c.text, &got, &seed);
    EXPECT_EQ(s.ok(), c.ok) << c.name << (s.ok() ? "" : ": " + s.error().message());
    if (!s.ok()) {
      // A failure must also carry a non-empty message.
      EXPECT_FALSE(s.error().message().empty()) << c.name;
    }
    Config want = before;
    std::optional<std::string> wantSeed;
    c.want(&want, &wantSeed);
    // Comparing whole records catches both missing writes and unexpected ones.
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(seed, wantSeed) << c.name;
  }
}

TEST(ConfigFileTest, ErrorTexts) {
  Config c;
  std::optional<std::string> seed;
  // 70000 is above uint16's 65535. The message names both the number and the field.
  Status s = DecodeConfigFile(R"({"rules": [{"localPort": 70000}]})", &c, &seed);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "json: cannot unmarshal number 70000 into field localPort of type uint16");
  s = DecodeConfigFile(R"({"username": 1})", &c, &seed);
  ASSERT_FALSE(s.ok());
  // For a text field the message names the JSON type but not the value.
  EXPECT_EQ(s.error().message(), "json: cannot unmarshal number into field username of type string");
  s = DecodeConfigFile("{\n  oops", &c, &seed);
  ASSERT_FALSE(s.ok());
  // rfind at position 0 checks only the prefix, so the byte offset can be whatever the parser
  // reports.
  EXPECT_EQ(s.error().message().rfind("invalid JSON at byte ", 0), 0u) << s.error().message();
}

// Whatever the record holds, what the writer writes reads back as the same
// record (invalid UTF-8 aside, which reads back as U+FFFD).
TEST(ConfigFileTest, RoundTrip) {
  Config c;
  c.ServerAddr = "ops.example.test:64422";
  c.Username = "名字 <x> & \"y\" \\ \u2028\n\t\x01";
  // Uses empty and maximal values, and a device name containing "<" and ">".
  c.Rules = std::vector<ForwardRule>{Rule("", 0, "", 0), Rule("z", 65535, "SN@a<b>", 65535, true)};
  c.RuleSets.emplace();
  (*c.RuleSets)["u:1"] = {};
  (*c.RuleSets)["k:0011223344556677"] = {Rule("a", 1, "b", 2), Rule("a", 3, "c", 4)};
  (*c.RuleSets)[""] = {Rule("x", 5, "y", 6, true)};
  // The second pass writes "rules": null, which must read back as absent.
  for (bool absentRules : {false, true}) {
    if (absentRules) c.Rules.reset();
    // Decodes into a fresh record, so nothing is carried over from c.
    Config back;
    std::optional<std::string> seed;
    ASSERT_TRUE(DecodeConfigFile(EncodeConfigFile(c, "stored"), &back, &seed).ok());
    EXPECT_EQ(back, c);
    // The stored seed comes back only through its own out-parameter.
    EXPECT_EQ(seed, "stored");
  }
}

}  // namespace
}  // namespace qelto
