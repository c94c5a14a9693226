#ifndef QELTO_CONFIG_CONFIG_MANAGER_H_
#define QELTO_CONFIG_CONFIG_MANAGER_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/types.h"
#include "util/mutex.h"
#include "util/result.h"

namespace qelto {

// Map of rule-set key ("u:<id>", "k:<16 hex>") to that account's rules; may be
// absent as well as empty.
using RuleSetMap = std::optional<std::map<std::string, std::vector<ForwardRule>>>;

// The configuration record; field order is the file's key order.
struct Config {
  std::string KeySeed;     // plain Base64 seed in memory; protected in the file
  std::string ServerAddr;
  std::string Username;
  RuleList Rules;          // legacy rule list; absent (null) or a list
  RuleSetMap RuleSets;     // absent, or rule sets by key

  bool operator==(const Config&) const = default;
};

// ConfigManager owns the configuration file and the in-memory record.
// Thread-safe: every public method takes `mu` itself.
class ConfigManager {
 public:
  // A manager for `configPath` with an empty record; the file is not touched.
  explicit ConfigManager(std::string configPath);
  ~ConfigManager();
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // Home/.config/qeltodesktop/config.json, or ".qeltodesktop.json" without a home.
  static std::string GetDefaultConfigPath();
  // Home/.config/qeltoagent/config.json, or ".qeltoagent.json" without a home.
  static std::string GetOldConfigPath();

  const std::string& configPath() const { return configPath_; }

  // Reads (or creates) the file. On failure the record is what the load left.
  Status Load();
  // Writes the current record.
  Status Save();
  // A copy of the record, the caller's own.
  Config GetConfig();
  // Replaces the record and writes the file.
  Status SetConfig(Config config);

  // The login's one-step update: sets KeySeed, ServerAddr, Username and the
  // legacy rule list under one write lock and saves, leaving the rule sets as
  // they are at that moment (so a concurrent rule change is never undone).
  Status UpdateLogin(const std::string& keySeed, const std::string& serverAddr,
                     const std::string& username, const RuleList& legacyRules);

  // Per-account rule sets.
  std::vector<ForwardRule> GetRules();
  Status SetRules(std::vector<ForwardRule> rules);
  Status AddRule(ForwardRule rule);
  Status UpdateRule(ForwardRule rule);
  Status RemoveRule(const std::string& id);
  Status MigrateUserID(int64_t userID);

 private:
  // The implementation adds its private members and *Locked helpers here.
  const std::string configPath_;
  SharedMutex mu;
  Config config GUARDED_BY(mu);
  int64_t userID GUARDED_BY(mu) = 0;
};

}  // namespace qelto

#endif  // QELTO_CONFIG_CONFIG_MANAGER_H_
