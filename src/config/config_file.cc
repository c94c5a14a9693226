/*
 * Writes and reads the configuration file's JSON text. EncodeConfigFile builds the text through
 * Writer in a fixed member order. Writer appends to one string and puts a line break plus two
 * spaces per depth before each member. AppendJsonString quotes every text with the file's own
 * escapes. DecodeConfigFile first turns invalid UTF-8 and lone surrogate escapes into U+FFFD, then
 * parses with nlohmann::json and copies members into the Config one field at a time, writing each
 * field as soon as it is read.
 */
#include "config/config_file.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "model/json_fields.h"
#include "util/format.h"

namespace qelto {
namespace {

using nlohmann::json;

class Writer {
 public:
  std::string Take() { return std::move(out_); }

  // Every key and every closing bracket starts with this. That is why the text begins with "{" and
  // has no final line break.
  void Line(int depth) {
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }
  void Key(int depth, std::string_view key) {
    Line(depth);
    AppendJsonString(&out_, key);
    out_.append(": ");
  }
  void Text(std::string_view s) { AppendJsonString(&out_, s); }
  void Raw(std::string_view s) { out_.append(s); }

  // The members sit one level deeper than the brace, and the closing brace returns to `depth`.
  void Rule(int depth, const ForwardRule& r) {
    Raw("{");
    Key(depth + 1, "id");
    Text(r.ID);
    Raw(",");
    Key(depth + 1, "localPort");
    Raw(std::to_string(r.LocalPort));
    Raw(",");
    Key(depth + 1, "targetDevice");
    Text(r.TargetDevice);
    Raw(",");
    Key(depth + 1, "targetPort");
    Raw(std::to_string(r.TargetPort));
    Raw(",");
    Key(depth + 1, "running");
    Raw(r.Running ? "true" : "false");
    Line(depth);
    Raw("}");
  }

  // `depth` is the indentation level of the line that opens the array.
  void Rules(int depth, const std::vector<ForwardRule>& rules) {
    // An empty list stays on its key's line, as in "rules": [].
    if (rules.empty()) {
      Raw("[]");
      return;
    }
    Raw("[");
    for (size_t i = 0; i < rules.size(); ++i) {
      Line(depth + 1);
      Rule(depth + 1, rules[i]);
      if (i + 1 < rules.size()) Raw(",");
    }
    Line(depth);
    Raw("]");
  }

 private:
  std::string out_;
};

using json_fields::FindMember;
using json_fields::Utf8SequenceLength;
using json_fields::TypeName;
using json_fields::WrongType;

// A missing or null member leaves *out unchanged; only a value that is not a string is an error.
Status ReadText(const json& obj, std::string_view key, std::string* out) {
  const json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return OkStatus();
  if (!v->is_string()) return WrongType(*v, key, "string");
  *out = v->get<std::string>();
  return OkStatus();
}

// Parses `text`; the error names the byte where parsing stopped. The parser's
// exceptions stay inside this function.
Result<json> Parse(std::string_view text) {
  try {
    // Parsing the whole range fails on anything after the first value, e.g. "{} {}".
    return json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    return Error(Format("invalid JSON at byte %d", static_cast<long long>(e.byte)));
  } catch (const std::exception& e) {
    return Error(Format("invalid JSON: %s", e.what()));
  }
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '<': out->append("\\u003c"); break;
        case '>': out->append("\\u003e"); break;
        case '&': out->append("\\u0026"); break;
        default:
          if (c < 0x20) {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      out->append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (len == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(s[i + 2]) & 0xFE) == 0xA8) {
      // The 0xFE mask above lets one test match both A8 and A9; this line picks the matching
      // escape.
      out->append(static_cast<uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      // Any other valid sequence, U+FFFD itself included, is copied unchanged.
      out->append(s.substr(i, len));
    }
    i += len;
  }
  out->push_back('"');
}

std::string EncodeConfigFile(const Config& config, std::string_view storedKeySeed) {
  Writer w;
  w.Raw("{");
  w.Key(1, "keySeed");
  w.Text(storedKeySeed);
  w.Raw(",");
  w.Key(1, "serverAddr");
  w.Text(config.ServerAddr);
  w.Raw(",");
  w.Key(1, "username");
  w.Text(config.Username);
  w.Raw(",");
  w.Key(1, "rules");
  // Absent rules are written as null and an empty list as [], so the reader can tell the two
  // apart.
  if (config.Rules.has_value()) {
    w.Rules(1, *config.Rules);
  } else {
    w.Raw("null");
  }
  // An absent map and an empty map both leave the "ruleSets" member out.
  if (config.RuleSets.has_value() && !config.RuleSets->empty()) {
    w.Raw(",");
    w.Key(1, "ruleSets");
    w.Raw("{");
    size_t n = 0;
    // std::map orders std::string keys by unsigned byte comparison.
    for (const auto& [key, rules] : *config.RuleSets) {
      w.Key(2, key);
      w.Rules(2, rules);
      // n counts the entries written so far, so the last entry gets no comma.
      if (++n < config.RuleSets->size()) w.Raw(",");
    }
    w.Line(1);
    w.Raw("}");
  }
  w.Line(0);
  w.Raw("}");
  return w.Take();
}

Status DecodeConfigFile(std::string_view text, Config* config,
                        std::optional<std::string>* storedKeySeed) {
  // Invalid UTF-8 inside a text reads as U+FFFD, as the writer writes it; so
  // does a lone surrogate escape (a hand edit, another program's writer).
  const std::string clean = json_fields::ReadableJsonText(text);
  Result<json> parsed = Parse(clean);
  if (!parsed.ok()) return parsed.error();
  const json& j = *parsed;
  // A top-level null is accepted and changes nothing.
  if (j.is_null()) return OkStatus();
  if (!j.is_object()) {
    return Error(Format("json: cannot unmarshal %s into value of type Config", TypeName(j)));
  }

  // The value goes to *storedKeySeed, not to config->KeySeed; null leaves it unset.
  if (const json* v = FindMember(j, "keySeed"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return WrongType(*v, "keySeed", "string");
    *storedKeySeed = v->get<std::string>();
  }
  // Each field is written as soon as it is read, so a later failure keeps the earlier fields' new
  // values.
  if (Status s = ReadText(j, "serverAddr", &config->ServerAddr); !s.ok()) return s;
  if (Status s = ReadText(j, "username", &config->Username); !s.ok()) return s;
  if (const json* v = FindMember(j, "rules"); v != nullptr) {
    Result<RuleList> rules = ReadRuleList(*v);
    if (!rules.ok()) return rules.error();
    // A null member gives an empty RuleList, which makes Rules absent.
    config->Rules = std::move(*rules);
  }
  if (const json* v = FindMember(j, "ruleSets"); v != nullptr) {
    if (v->is_null()) {
      config->RuleSets.reset();
    } else if (!v->is_object()) {
      return WrongType(*v, "ruleSets", "map[string][]ForwardRule");
    } else {
      // The new map is built aside and swapped in only after every set reads. A failing set
      // therefore leaves the old map whole, and a successful read replaces the old map rather than
      // merging into it.
      std::map<std::string, std::vector<ForwardRule>> sets;
      for (auto it = v->begin(); it != v->end(); ++it) {
        Result<RuleList> rules = ReadRuleList(it.value());
        if (!rules.ok()) return rules.error();
        // A null set reads as an empty one: a set is always a list.
        sets[it.key()] = rules->value_or(std::vector<ForwardRule>{});
      }
      config->RuleSets = std::move(sets);
    }
  }
  return OkStatus();
}

}  // namespace qelto
