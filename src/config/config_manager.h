#ifndef QELTO_CONFIG_CONFIG_MANAGER_H_
#define QELTO_CONFIG_CONFIG_MANAGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/types.h"
#include "util/mutex.h"
#include "util/result.h"

namespace qelto {

class SecretProtector;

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
//
// The key seed is plain in memory and in every copy handed out; in the file it
// is stored protected (config/secret_protector.h). Every save replaces the
// file atomically (temporary file, flush, rename).
class ConfigManager {
 public:
  // A manager for `configPath` with an empty record; the file is not touched.
  // Protects the key seed with the platform's protector.
  explicit ConfigManager(std::string configPath);
  // The same with a protector of the caller's choice (takes ownership).
  ConfigManager(std::string configPath, std::unique_ptr<SecretProtector> protector);
  ~ConfigManager();
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // Home/.config/qeltodesktop/config.json, or ".qeltodesktop.json" without a home.
  static std::string GetDefaultConfigPath();
  // Home/.config/qeltoagent/config.json, or ".qeltoagent.json" without a home.
  static std::string GetOldConfigPath();

  const std::string& configPath() const { return configPath_; }

  // Reads the file, or on first start moves the old-location file here or
  // writes the default configuration. Returns the directory's, the file's or
  // the reader's error; the record is then what the load left, and a file
  // that exists but failed to load is moved aside (logged) by the next save
  // before it writes, so its content is never lost.
  Status Load() EXCLUDES(mu);
  // Writes the current record. Returns the protector's or the file's error.
  Status Save() EXCLUDES(mu);
  // A copy of the record, the caller's own. An absent legacy list is filled
  // with the current account's set (or an empty list).
  Config GetConfig() EXCLUDES(mu);
  // Replaces the record and writes the file; the record stays current also
  // when the write fails (its error is returned).
  Status SetConfig(Config config) EXCLUDES(mu);

  // The login's one-step update: sets KeySeed, ServerAddr and Username under
  // one write lock and saves, leaving the rule sets and the legacy rule list
  // as they are at that moment (so a concurrent rule change is never undone).
  // A key seed other than the stored one forgets the user id: until its own
  // MigrateUserID the new account works on its seed key, never on the
  // previous account's rules.
  Status UpdateLogin(const std::string& keySeed, const std::string& serverAddr,
                     const std::string& username) EXCLUDES(mu);

  // Per-account rule sets, under the key "u:<userID>" once MigrateUserID has
  // set a user id, else "k:<16 hex of SHA-256(key seed text)>", else none.
  // Without an account SetRules, AddRule and UpdateRule fail and change
  // nothing; RemoveRule succeeds. AddRule, UpdateRule and RemoveRule work on
  // the rules GetRules shows: while the account has no set, those are the
  // legacy list's, which then become the account's set. Saving operations
  // return the save's error and keep the change in memory.
  std::vector<ForwardRule> GetRules() EXCLUDES(mu);
  Status SetRules(std::vector<ForwardRule> rules) EXCLUDES(mu);
  Status AddRule(ForwardRule rule) EXCLUDES(mu);
  Status UpdateRule(ForwardRule rule) EXCLUDES(mu);
  Status RemoveRule(const std::string& id) EXCLUDES(mu);
  // Makes `userID` (when above 0) the account's key, moving a non-empty set
  // from the seed key to it unless the user id already has a set.
  Status MigrateUserID(int64_t userID) EXCLUDES(mu);

 private:
  // The writer every saving operation uses.
  Status saveInternal() REQUIRES(mu);
  // The current account's rule-set key, or "" without an account.
  std::string computeKeyLocked() const REQUIRES_SHARED(mu);
  std::string userKey() const REQUIRES_SHARED(mu);
  // A copy of the current account's rules (falling back to the legacy list
  // while the account has no set).
  std::vector<ForwardRule> currentRuleSet() const REQUIRES_SHARED(mu);
  // Moves the legacy list into the seed key's set after a load; a legacy list
  // that equals a stored set is only a copy of it and is dropped instead.
  void migrateRuleSetsLocked() REQUIRES(mu);
  // The rules a change of the account under `key` starts from: its set, or,
  // while it has none, the legacy list (what currentRuleSet shows). Sets
  // *fromLegacy accordingly.
  std::vector<ForwardRule> shownRulesLocked(const std::string& key, bool* fromLegacy) const
      REQUIRES_SHARED(mu);

  // Decodes file text into *into, opening the stored key seed with the
  // protector. When the file has a key seed, *unopened receives "" if it
  // opened, else the stored text (the seed then loads as empty, logged).
  Status decodeFile(const std::string& text, Config* into,
                    std::optional<std::string>* unopened) const;
  // Before the legacy list is made absent: puts legacy rules that no set holds
  // (loaded without a key seed) into *set, skipping ids it has. True when
  // *set changed.
  bool foldLegacyLocked(const std::string& key, std::vector<ForwardRule>* set) REQUIRES(mu);
  // Before the legacy list is made absent by a change that started from
  // `*set`: when *set came from the legacy list (`fromLegacy`) its rules are
  // the account's now (logged); otherwise foldLegacyLocked. True when the
  // legacy rules went into *set.
  bool takeLegacyLocked(const std::string& key, std::vector<ForwardRule>* set, bool fromLegacy)
      REQUIRES(mu);
  // Makes the legacy list absent.
  void dropLegacyLocked() REQUIRES(mu);
  // The default configuration: empty seed, the relay endpoint, "qelto", an
  // empty legacy list and an empty map.
  static Config defaultConfig();

  // Constant after construction.
  const std::string configPath_;
  const std::unique_ptr<SecretProtector> protector;

  SharedMutex mu;
  // Guarded by mu.
  Config config GUARDED_BY(mu);
  int64_t userID GUARDED_BY(mu) = 0;
  // The stored key seed text that did not open at load time. Written back in
  // its place while the record's seed stays empty, so a passing failure (say,
  // an unreadable secret file) does not destroy it; dropped once a key seed
  // is set through SetConfig or UpdateLogin.
  std::string unopenedKeySeed GUARDED_BY(mu);
  // The legacy list holds rules that no set took because there was no key
  // seed when they were loaded.
  bool legacyUnowned GUARDED_BY(mu) = false;
  // The file at configPath_ exists but failed to load: move it aside before
  // the next write.
  bool keepBeforeSave GUARDED_BY(mu) = false;
  // Why the last save kept the key seed out of the file (an unsafe folder),
  // so that the reason is logged once rather than at every save.
  std::string unsafeFolderLogged GUARDED_BY(mu);
};

}  // namespace qelto

#endif  // QELTO_CONFIG_CONFIG_MANAGER_H_
