#ifndef QELTO_MODEL_TYPES_H_
#define QELTO_MODEL_TYPES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace qelto {

// One forwarding rule: the same record in the configuration file, across the
// UI bridge and in forwarding. `Running` is stored with the rule but is not a
// live state; the relay client's registry alone tells whether a rule runs.
struct ForwardRule {
  std::string ID;            // "id"
  uint16_t LocalPort = 0;    // "localPort"
  std::string TargetDevice;  // "targetDevice": "<serial>@<alias>"
  uint16_t TargetPort = 0;   // "targetPort"
  bool Running = false;      // "running"

  bool operator==(const ForwardRule&) const = default;
};

// A list that may be absent (JSON null) as well as empty.
using RuleList = std::optional<std::vector<ForwardRule>>;

// One device of the account, as the relay's "list" prints it.
struct Device {
  int64_t ID = 0;  // "id"
  std::string SerialNumber;  // "serial_number"
  std::string Alias;         // "alias"
  std::string OSType;        // "os_type"
  std::string OSVersion;     // "os_version"
  std::string Hostname;      // "hostname"
  std::string AppVersion;    // "app_version"
  int64_t OnlineStatus = 0;  // "online_status": 1 online, anything else offline

  bool operator==(const Device&) const = default;
};

// The account, as the relay's "info" prints it.
struct UserInfo {
  int64_t UserID = 0;     // "user_id"
  std::string Username;   // "username"

  bool operator==(const UserInfo&) const = default;
};

// --- JSON forms -------------------------------------------------------------
//
// Writers produce the records' own key order. Readers share one set of rules:
// a member is matched by its exact key or, when none matches exactly,
// regardless of letter case; unknown members are ignored; a missing member or
// a JSON null leaves the field as it was; a member of the wrong JSON type (a
// text for a number, a fraction for an integer, a number outside the field's
// range) fails the whole read, with a one-line cause.

nlohmann::json ToJson(const ForwardRule& rule);
nlohmann::json ToJson(const RuleList& rules);  // absent -> null
nlohmann::json ToJson(const Device& device);
nlohmann::json ToJson(const std::vector<Device>& devices);
nlohmann::json ToJson(const UserInfo& info);

// Reads `j` (an object, or null which changes nothing) into *rule.
Status ReadForwardRule(const nlohmann::json& j, ForwardRule* rule);
// Reads an array of rules; null gives an absent list.
Result<RuleList> ReadRuleList(const nlohmann::json& j);
Status ReadDevice(const nlohmann::json& j, Device* device);
Status ReadUserInfo(const nlohmann::json& j, UserInfo* info);

// Parses the raw output of the relay's "list" and "info" commands. A JSON null
// as the whole "list" output is an empty list; "info" printing null gives a
// zero record. The error is the cause text only; callers add their own frame.
Result<std::vector<Device>> ParseDeviceList(std::string_view output);
Result<UserInfo> ParseUserInfo(std::string_view output);

}  // namespace qelto

#endif  // QELTO_MODEL_TYPES_H_
