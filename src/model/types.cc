/*
 * Converts the model records to and from nlohmann::json and parses the relay's raw "list" and
 * "info" output. Raw text first passes through ParseText, which repairs characters and then
 * parses. The record readers pull each field through ReadText, ReadBool or ReadInt, which find
 * members with FindMember and word their errors the same way. Each reader fills a copy of the
 * record and assigns it back only when every field was read, so a failed read leaves the caller's
 * record as it was.
 */
#include "model/types.h"

#include <limits>

#include "model/json_fields.h"
#include "util/format.h"

namespace qelto {
namespace {

using nlohmann::json;

using json_fields::FindMember;
using json_fields::TypeName;
using json_fields::WrongType;

// A missing or null member leaves *out untouched, so defaults or earlier values survive; ReadBool
// follows the same rule.
Status ReadText(const json& obj, std::string_view key, std::string* out) {
  const json* v = FindMember(obj, key);
  if (!v || v->is_null()) return OkStatus();
  if (!v->is_string()) return WrongType(*v, key, "string");
  *out = v->get<std::string>();
  return OkStatus();
}

Status ReadBool(const json& obj, std::string_view key, bool* out) {
  const json* v = FindMember(obj, key);
  if (!v || v->is_null()) return OkStatus();
  if (!v->is_boolean()) return WrongType(*v, key, "bool");
  *out = v->get<bool>();
  return OkStatus();
}

// Reads an integer member within [lo, hi]. A fraction, a text, or a number out
// of range is an error.
Status ReadInt(const json& obj, std::string_view key, int64_t lo, uint64_t hi,
               std::string_view type_name, auto* out) {
  const json* v = FindMember(obj, key);
  if (!v || v->is_null()) return OkStatus();
  // The parser stores non-negative integers as unsigned and negative ones as signed, so both
  // branches are needed. Example: 65536 for a port is unsigned and exceeds hi 65535, and
  // 9223372036854775808 exceeds the int64 hi.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > hi) {
      return Error(Format("json: cannot unmarshal number %s into field %s of type %s",
                          v->dump(), std::string(key), std::string(type_name)));
    }
    *out = static_cast<std::remove_pointer_t<decltype(out)>>(u);
    return OkStatus();
  }
  if (v->is_number_integer()) {
    const int64_t i = v->get<int64_t>();
    // The i >= 0 test keeps a negative value from being converted to a huge unsigned number before
    // the comparison; -1 for a port fails on lo 0 instead.
    if (i < lo || (i >= 0 && static_cast<uint64_t>(i) > hi)) {
      return Error(Format("json: cannot unmarshal number %s into field %s of type %s",
                          v->dump(), std::string(key), std::string(type_name)));
    }
    *out = static_cast<std::remove_pointer_t<decltype(out)>>(i);
    return OkStatus();
  }
  // Any value stored as floating point fails, even 1.0, because the parser keeps a number written
  // with a decimal point as a float.
  if (v->is_number_float()) {
    return Error(Format("json: cannot unmarshal number %s into field %s of type %s", v->dump(),
                        std::string(key), std::string(type_name)));
  }
  // A text, bool, array or object gets the generic message naming its JSON type.
  return WrongType(*v, key, type_name);
}

Status ReadInt64(const json& obj, std::string_view key, int64_t* out) {
  return ReadInt(obj, key, std::numeric_limits<int64_t>::min(),
                 static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), "int64", out);
}

Status ReadPort(const json& obj, std::string_view key, uint16_t* out) {
  return ReadInt(obj, key, 0, 65535, "uint16", out);
}

Status NeedObject(const json& j, std::string_view what) {
  if (j.is_object()) return OkStatus();
  return Error(Format("json: cannot unmarshal %s into value of type %s", TypeName(j),
                      std::string(what)));
}

// Parses raw text as one JSON value; the error text names the offset. Bytes
// that are not UTF-8 and lone surrogate escapes read as U+FFFD: the JSON
// reader would refuse the whole output for one such character in a name.
Result<json> ParseText(std::string_view raw) {
  // The text is repaired first. json::parse over the iterators then has to consume the whole
  // input, so text after the value, as in "[] x", is a parse error.
  const std::string text = json_fields::ReadableJsonText(raw);
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    // e.byte is the position the parser reports within the repaired text.
    return Error(Format("invalid JSON at byte %d", static_cast<long long>(e.byte)));
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

json ToJson(const ForwardRule& r) {
  json j = json::object();
  j["id"] = r.ID;
  j["localPort"] = r.LocalPort;
  j["targetDevice"] = r.TargetDevice;
  j["targetPort"] = r.TargetPort;
  j["running"] = r.Running;
  return j;
}

json ToJson(const RuleList& rules) {
  // An absent list writes null while an empty one writes [], which keeps the difference that
  // ReadRuleList restores.
  if (!rules) return nullptr;
  json a = json::array();
  for (const auto& r : *rules) a.push_back(ToJson(r));
  return a;
}

json ToJson(const Device& d) {
  json j = json::object();
  j["id"] = d.ID;
  j["serial_number"] = d.SerialNumber;
  j["alias"] = d.Alias;
  j["os_type"] = d.OSType;
  j["os_version"] = d.OSVersion;
  j["hostname"] = d.Hostname;
  j["app_version"] = d.AppVersion;
  j["online_status"] = d.OnlineStatus;
  return j;
}

json ToJson(const std::vector<Device>& devices) {
  json a = json::array();
  for (const auto& d : devices) a.push_back(ToJson(d));
  return a;
}

json ToJson(const UserInfo& u) {
  json j = json::object();
  j["user_id"] = u.UserID;
  j["username"] = u.Username;
  return j;
}

Status ReadForwardRule(const json& j, ForwardRule* r) {
  if (j.is_null()) return OkStatus();
  if (Status s = NeedObject(j, "ForwardRule"); !s.ok()) return s;
  // Brace-list elements are evaluated left to right, so all five reads run into out, and the loop
  // returns the first failing status in that order.
  ForwardRule out = *r;
  for (Status s : {ReadText(j, "id", &out.ID), ReadPort(j, "localPort", &out.LocalPort),
                   ReadText(j, "targetDevice", &out.TargetDevice),
                   ReadPort(j, "targetPort", &out.TargetPort), ReadBool(j, "running", &out.Running)}) {
    if (!s.ok()) return s;
  }
  *r = std::move(out);
  return OkStatus();
}

Result<RuleList> ReadRuleList(const json& j) {
  // A null gives the disengaged optional, which is distinct from an empty array.
  if (j.is_null()) return RuleList{};
  if (!j.is_array()) {
    return Error(Format("json: cannot unmarshal %s into value of type []ForwardRule", TypeName(j)));
  }
  std::vector<ForwardRule> rules;
  rules.reserve(j.size());
  for (const auto& e : j) {
    ForwardRule r;
    // A null element yields a default rule; the first bad element fails the whole list and
    // discards the rules read so far.
    if (Status s = ReadForwardRule(e, &r); !s.ok()) return s.error();
    rules.push_back(std::move(r));
  }
  return RuleList{std::move(rules)};
}

Status ReadDevice(const json& j, Device* d) {
  if (j.is_null()) return OkStatus();
  if (Status s = NeedObject(j, "Device"); !s.ok()) return s;
  Device out = *d;
  for (Status s : {ReadInt64(j, "id", &out.ID), ReadText(j, "serial_number", &out.SerialNumber),
                   ReadText(j, "alias", &out.Alias), ReadText(j, "os_type", &out.OSType),
                   ReadText(j, "os_version", &out.OSVersion),
                   ReadText(j, "hostname", &out.Hostname),
                   ReadText(j, "app_version", &out.AppVersion),
                   ReadInt64(j, "online_status", &out.OnlineStatus)}) {
    if (!s.ok()) return s;
  }
  *d = std::move(out);
  return OkStatus();
}

Status ReadUserInfo(const json& j, UserInfo* u) {
  if (j.is_null()) return OkStatus();
  if (Status s = NeedObject(j, "UserInfo"); !s.ok()) return s;
  UserInfo out = *u;
  for (Status s : {ReadInt64(j, "user_id", &out.UserID), ReadText(j, "username", &out.Username)}) {
    if (!s.ok()) return s;
  }
  *u = std::move(out);
  return OkStatus();
}

Result<std::vector<Device>> ParseDeviceList(std::string_view output) {
  auto parsed = ParseText(output);
  if (!parsed.ok()) return parsed.error();
  const json& j = *parsed;
  // Unlike ReadRuleList, a null output here is an empty vector, because this result type has no
  // absent state.
  if (j.is_null()) return std::vector<Device>{};
  if (!j.is_array()) {
    return Error(Format("json: cannot unmarshal %s into value of type []Device", TypeName(j)));
  }
  std::vector<Device> devices;
  devices.reserve(j.size());
  for (const auto& e : j) {
    Device d;
    if (Status s = ReadDevice(e, &d); !s.ok()) return s.error();
    devices.push_back(std::move(d));
  }
  return devices;
}

Result<UserInfo> ParseUserInfo(std::string_view output) {
  auto parsed = ParseText(output);
  if (!parsed.ok()) return parsed.error();
  UserInfo u;
  // For a null output ReadUserInfo leaves u at zero; an array or any other non-object fails in
  // NeedObject.
  if (Status s = ReadUserInfo(*parsed, &u); !s.ok()) return s.error();
  return u;
}

}  // namespace qelto
