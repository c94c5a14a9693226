#ifndef QELTO_MODEL_JSON_FIELDS_H_
#define QELTO_MODEL_JSON_FIELDS_H_

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace qelto::json_fields {

// The helpers every reader of the agent's JSON shares, so that the records,
// the configuration file and the UI bridge match keys and word their type
// errors alike. Pure functions; thread-safe.

// "null", "object", "array", "string", "bool", "number" (or "value").
const char* TypeName(const nlohmann::json& v);

// The member of `obj` for `key`: the exact key first, else the first member
// whose key equals it regardless of (ASCII) letter case; nullptr when none.
// REQUIRES: obj.is_object()
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key);

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte
// there does not start one (overlong forms, surrogates, code points above
// U+10FFFF and sequences cut short are invalid).
// REQUIRES: i < s.size()
size_t Utf8SequenceLength(std::string_view s, size_t i);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view text);

// JSON text made fit for a strict reader without losing the rest of it: bytes
// that are not valid UTF-8, and \u escapes of surrogates that are not part of
// a pair, read as U+FFFD. Text that is not JSON stays as unreadable as it was.
std::string ReadableJsonText(std::string_view text);

// "json: cannot unmarshal <type of v> into field <key> of type <want>".
Error WrongType(const nlohmann::json& v, std::string_view key, std::string_view want);

}  // namespace qelto::json_fields

#endif  // QELTO_MODEL_JSON_FIELDS_H_
