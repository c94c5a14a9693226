#include "model/json_fields.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "util/format.h"

namespace qelto::json_fields {

using nlohmann::json;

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

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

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
