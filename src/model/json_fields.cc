#include "model/json_fields.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "util/format.h"

namespace qelto::json_fields {

using nlohmann::json;

// The lead byte picks the length and the allowed range of the second byte; any later bytes must be
// plain continuation bytes 0x80..0xBF. Lead bytes 0x80..0xC1 and 0xF5..0xFF fall to the final else
// and return 0.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c == 0xE0) {
    // After 0xE0 the second byte must be at least 0xA0, which rules out three-byte forms of code
    // points that a two-byte form already covers.
    len = 3, lo = 0xA0;
  } else if (c >= 0xE1 && c <= 0xEC) {
    len = 3;
  } else if (c == 0xED) {
    len = 3, hi = 0x9F;  // no surrogates
  } else if (c == 0xEE || c == 0xEF) {
    len = 3;
  } else if (c == 0xF0) {
    len = 4, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    len = 4;
  } else if (c == 0xF4) {
    len = 4, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The bounds check comes before any following byte is read, so a sequence cut by the end of the
  // text returns 0 without reading past it.
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return len;
}

std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = Utf8SequenceLength(s, i);
    // An invalid byte gives one U+FFFD and the scan moves on by a single byte, so E4 B8 followed
    // by a quote gives two replacements and the quote is kept.
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

namespace {

// The code unit of the escape "\uXXXX" at s[i], or -1 when there is none.
int EscapedUnit(std::string_view s, size_t i) {
  // All six characters must lie inside s; the result is 0..0xFFFF, or -1, which neither surrogate
  // test accepts.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

bool IsHighSurrogate(int v) { return v >= 0xD800 && v <= 0xDBFF; }
bool IsLowSurrogate(int v) { return v >= 0xDC00 && v <= 0xDFFF; }

}  // namespace

// This runs after SanitizeUtf8, so any offset a parser reports counts bytes of the sanitized text.
// Only whether the scan is inside a string is tracked; outside strings every byte is copied.
std::string ReadableJsonText(std::string_view text) {
  const std::string clean = SanitizeUtf8(text);
  const std::string_view s = clean;
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!inString) {
      inString = c == '"';
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const int unit = EscapedUnit(s, i);
    if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(s, i + 6))) {
      out.append(s.substr(i, 12));  // a pair: one character
      i += 12;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      out.append("\\ufffd");  // same length: error offsets stay true
      i += 6;
    } else {
      out.append(s.substr(i, 2));  // any other escape, or its first part
      i += 2;
    }
  }
  return out;
}

const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_float:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "number";
    default: return "value";
  }
}

namespace {

// The sizes must match first; std::tolower gets unsigned char values, so bytes above 0x7F stay in
// its valid range.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

// The keyed find runs first; only when it misses does the linear scan run, in the object's
// iteration order, which for nlohmann::json's default object is sorted by key.
const json* FindMember(const json& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto m = obj.begin(); m != obj.end(); ++m) {
    if (EqualFold(m.key(), key)) return &m.value();
  }
  return nullptr;
}

Error WrongType(const json& v, std::string_view key, std::string_view want) {
  return Error(Format("json: cannot unmarshal %s into field %s of type %s", TypeName(v),
                      std::string(key), std::string(want)));
}

}  // namespace qelto::json_fields
