#ifndef QELTO_MODEL_JSON_FIELDS_H_
#define QELTO_MODEL_JSON_FIELDS_H_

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

// "json: cannot unmarshal <type of v> into field <key> of type <want>".
Error WrongType(const nlohmann::json& v, std::string_view key, std::string_view want);

}  // namespace qelto::json_fields

#endif  // QELTO_MODEL_JSON_FIELDS_H_
