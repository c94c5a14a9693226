#include "config/config_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "brand/brand.h"
#include "config/config_file.h"
#include "config/file_io.h"
#ifndef _WIN32
#include "config/file_secret_protector.h"
#endif
#include "config/secret_protector.h"
#include "util/crypto.h"
#include "util/format.h"
#include "util/log.h"

namespace qelto {
namespace {

using config_internal::PathError;

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// The home directory, or "" when there is none.
std::string HomeDir() { return config_internal::HomeDirectory(); }

std::string PathInHome(const char* app, const char* fallback) {
  const std::string home = HomeDir();
  if (home.empty()) return fallback;
  return config_internal::JoinPaths(home, {".config", app, "config.json"});
}

std::string UserIDKey(int64_t id) { return "u:" + std::to_string(id); }

// "k:" and the first 8 bytes of SHA-256 over the seed's text, in lower hex.
std::string SeedKey(const std::string& keySeed) {
  const crypto::Sha256Digest digest = crypto::Sha256(keySeed);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "k:";
  for (int i = 0; i < 8; ++i) {
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 0xF]);
  }
  return key;
}

// The first rule with `id`, or end().
std::vector<ForwardRule>::iterator FindRule(std::vector<ForwardRule>& set, const std::string& id) {
  return std::find_if(set.begin(), set.end(), [&](const ForwardRule& r) { return r.ID == id; });
}

}  // namespace

ConfigManager::ConfigManager(std::string path)
    : ConfigManager(path, NewPlatformProtector(path)) {}

ConfigManager::ConfigManager(std::string path, std::unique_ptr<SecretProtector> keyProtector)
    : configPath_(std::move(path)), protector(std::move(keyProtector)) {}

ConfigManager::~ConfigManager() = default;

std::string ConfigManager::GetDefaultConfigPath() {
  return PathInHome("qeltodesktop", ".qeltodesktop.json");
}

std::string ConfigManager::GetOldConfigPath() {
  return PathInHome("qeltoagent", ".qeltoagent.json");
}

Config ConfigManager::defaultConfig() {
  Config c;
  c.ServerAddr = brand::RelayEndpoint();
  c.Username = brand::kLoginUser;
  c.Rules = std::vector<ForwardRule>{};
  c.RuleSets.emplace();
  return c;
}

// ---- file ----------------------------------------------------------------

Status ConfigManager::decodeFile(const std::string& text, Config* into,
                                 std::optional<std::string>* unopened) const {
  std::optional<std::string> stored;
  Status status = DecodeConfigFile(text, into, &stored);
  // keySeed is the first field: it counts as decoded even when a later one fails.
  if (!stored.has_value()) return status;
  if (stored->empty() || IsPlainKeySeed(*stored)) {
    // Empty, or a plain seed of an older file; the next save protects it.
    into->KeySeed = *stored;
    *unopened = std::string();
    return status;
  }
  Result<std::string> plain = protector->Unprotect(*stored);
  if (plain.ok()) {
    into->KeySeed = std::move(*plain);
    *unopened = std::string();
  } else {
    Logf("[Config] 无法解密配置文件中的密钥种子，按空密钥种子载入: %v", plain.error());
    into->KeySeed.clear();
    *unopened = std::move(*stored);
  }
  return status;
}

Status ConfigManager::Load() {
  WriterLock lock(&mu);
  keepBeforeSave = false;
  legacyUnowned = false;

  if (Status s = config_internal::MakeDirs(config_internal::DirName(configPath_), kDirMode);
      !s.ok()) {
    return s;
  }
  // Temporary files of saves that a crash cut short; each may hold the
  // protected seed. Any that exist now are stale: this process holds the
  // single-instance lock and has not saved yet.
  int stale = config_internal::RemoveStaleTemps(config_internal::ResolveLink(configPath_));
#ifndef _WIN32
  // The secret file that opens the seed (DPAPI needs none).
  stale += config_internal::RemoveStaleTemps(FileSecretProtector::SecretPathFor(configPath_));
#endif
  if (stale > 0) Logf("[Config] 已删除 %d 个残留的临时文件", stale);

  int readErr = 0;
  Result<std::string> text = config_internal::ReadWholeFile(configPath_, &readErr);
  if (text.ok()) {
    std::optional<std::string> unopened;
    Status s = decodeFile(*text, &config, &unopened);
    if (unopened.has_value()) unopenedKeySeed = std::move(*unopened);
    if (!s.ok()) {
      keepBeforeSave = true;
      return s;
    }
    if (!config.RuleSets.has_value()) config.RuleSets.emplace();
    migrateRuleSetsLocked();
    return OkStatus();
  }

  if (readErr != ENOENT) {
    // Unreadable, but it may still hold the user's data: a later save moves a
    // regular file aside instead of overwriting it. A directory stays put (and
    // every save fails on it).
    if (config_internal::IsRegularFile(configPath_)) keepBeforeSave = true;
    return text.error();
  }

  // First start here: move the old location's file, else write the default.
  const std::string oldPath = GetOldConfigPath();
  if (Result<std::string> oldText = config_internal::ReadWholeFile(oldPath); oldText.ok()) {
    Config fresh;
    std::optional<std::string> unopened;
    if (decodeFile(*oldText, &fresh, &unopened).ok()) {
      config = std::move(fresh);
      unopenedKeySeed = unopened.value_or(std::string());
      if (!config.RuleSets.has_value()) config.RuleSets.emplace();
      migrateRuleSetsLocked();
      if (saveInternal().ok()) {
        config_internal::RemoveFile(oldPath);  // the new file is read from now on
        return OkStatus();
      }
    }
  }
  config = defaultConfig();
  unopenedKeySeed.clear();
  legacyUnowned = false;
  return saveInternal();
}

Status ConfigManager::Save() {
  WriterLock lock(&mu);
  return saveInternal();
}

Status ConfigManager::saveInternal() {
  std::string stored = unopenedKeySeed;
  if (!config.KeySeed.empty()) {
    // The protected seed and the secret that opens it are only as safe as the
    // folders they live in: where another user can plant or swap files, the
    // seed stays in memory and the file gets an empty one.
    std::string why = config_internal::ForeignWritableReason(config_internal::DirName(configPath_));
    if (why.empty()) {
      why = config_internal::ForeignWritableReason(
          config_internal::DirName(config_internal::ResolveLink(configPath_)));
    }
    if (!why.empty()) {
      if (why != unsafeFolderLogged) {
        Logf("[Config] 配置目录不安全，密钥种子只保存在内存中，不写入文件: %s", why);
        unsafeFolderLogged = why;
      }
      stored.clear();
    } else {
      unsafeFolderLogged.clear();
      Result<std::string> protectedSeed = protector->Protect(config.KeySeed);
      if (!protectedSeed.ok()) return Error::Wrap(protectedSeed.error(), "保护密钥种子失败: %w");
      stored = std::move(*protectedSeed);
    }
  }
  const std::string text = EncodeConfigFile(config, stored);

  std::function<Status()> keepOld;
  bool keptOld = false;
  if (keepBeforeSave) {
    // The file failed to load; keep its content beside it, once the new text
    // is safely on disk and just before it takes the file's place.
    keepOld = [this, &keptOld]() -> Status {
      const std::string target = config_internal::ResolveLink(configPath_);
      if (config_internal::PathExists(target)) {
        Result<std::string> moved = config_internal::MoveAside(target, "broken");
        if (!moved.ok()) return Error::Wrap(moved.error(), "保留无法加载的配置文件失败: %w");
        Logf("[Config] 配置文件无法加载，原文件已保留为: %s", *moved);
      }
      keptOld = true;
      return OkStatus();
    };
  }
  Status written = config_internal::WriteFileAtomic(configPath_, text, kFileMode, keepOld);
  if (keptOld) keepBeforeSave = false;
  return written;
}

Config ConfigManager::GetConfig() {
  ReaderLock lock(&mu);
  Config copy = config;
  if (!copy.Rules.has_value()) {
    const std::string key = computeKeyLocked();
    if (!key.empty() && copy.RuleSets.has_value()) {
      if (auto it = copy.RuleSets->find(key); it != copy.RuleSets->end()) {
        copy.Rules = it->second;
      }
    }
    if (!copy.Rules.has_value()) copy.Rules = std::vector<ForwardRule>{};
  }
  return copy;
}

Status ConfigManager::SetConfig(Config next) {
  WriterLock lock(&mu);
  if (next.Rules != config.Rules) legacyUnowned = false;
  config = std::move(next);
  unopenedKeySeed.clear();
  return saveInternal();
}

Status ConfigManager::UpdateLogin(const std::string& keySeed, const std::string& serverAddr,
                                  const std::string& username) {
  WriterLock lock(&mu);
  // Another key is another account (as far as we know before its account
  // query answers): the previous account's user id must not key its rules.
  if (keySeed != config.KeySeed) userID = 0;
  config.KeySeed = keySeed;
  config.ServerAddr = serverAddr;
  config.Username = username;
  unopenedKeySeed.clear();
  return saveInternal();
}

ConfigManager::Settings ConfigManager::GetSettings() {
  ReaderLock lock(&mu);
  return Settings{config.AutoReconnect, config.StartRulesAtLaunch};
}

Status ConfigManager::SetSettings(const Settings& settings) {
  WriterLock lock(&mu);
  if (settings.autoReconnect == config.AutoReconnect &&
      settings.startRulesAtLaunch == config.StartRulesAtLaunch) {
    return OkStatus();
  }
  config.AutoReconnect = settings.autoReconnect;
  config.StartRulesAtLaunch = settings.startRulesAtLaunch;
  if (!settings.startRulesAtLaunch) config.ResumeRules.clear();
  return saveInternal();
}

Status ConfigManager::SetResumeRules(std::vector<std::string> ids) {
  WriterLock lock(&mu);
  if (ids == config.ResumeRules) return OkStatus();
  config.ResumeRules = std::move(ids);
  return saveInternal();
}

// ---- rule sets -----------------------------------------------------------

std::string ConfigManager::computeKeyLocked() const {
  if (userID > 0) return UserIDKey(userID);
  if (config.KeySeed.empty()) return std::string();
  return SeedKey(config.KeySeed);
}

std::string ConfigManager::userKey() const { return computeKeyLocked(); }

std::vector<ForwardRule> ConfigManager::currentRuleSet() const {
  const std::string key = userKey();
  if (key.empty()) return {};
  if (config.RuleSets.has_value()) {
    if (auto it = config.RuleSets->find(key); it != config.RuleSets->end()) return it->second;
  }
  if (config.Rules.has_value() && !config.Rules->empty()) return *config.Rules;
  return {};
}

void ConfigManager::migrateRuleSetsLocked() {
  if (!config.Rules.has_value() || config.Rules->empty()) return;
  if (config.RuleSets.has_value()) {
    // A copy of a stored set (older versions wrote one at every login) may
    // belong to another account than this seed's; its rules are kept in
    // that set already.
    for (const auto& [setKey, rules] : *config.RuleSets) {
      if (rules == *config.Rules) {
        config.Rules.reset();
        return;
      }
    }
  }
  const std::string key = computeKeyLocked();
  if (key.empty()) {
    // No account to give them to yet; the first step that would drop the
    // legacy list folds them into the account's set instead.
    legacyUnowned = true;
    return;
  }
  if (!config.RuleSets.has_value()) config.RuleSets.emplace();
  if (config.RuleSets->count(key) != 0) return;
  const size_t n = config.Rules->size();
  (*config.RuleSets)[key] = *config.Rules;
  config.Rules.reset();
  Logf("[Config] 已迁移 %d 条规则到 RuleSets[key=%s]", n, key);
}

bool ConfigManager::foldLegacyLocked(const std::string& key, std::vector<ForwardRule>* set) {
  if (!legacyUnowned) return false;
  legacyUnowned = false;
  if (!config.Rules.has_value()) return false;
  size_t n = 0;
  for (const ForwardRule& r : *config.Rules) {
    if (FindRule(*set, r.ID) != set->end()) continue;
    set->push_back(r);
    ++n;
  }
  if (n == 0) return false;
  Logf("[Config] 已迁移 %d 条规则到 RuleSets[key=%s]", n, key);
  return true;
}

void ConfigManager::dropLegacyLocked() {
  config.Rules.reset();
  legacyUnowned = false;
}

std::vector<ForwardRule> ConfigManager::shownRulesLocked(const std::string& key,
                                                         bool* fromLegacy) const {
  *fromLegacy = false;
  if (config.RuleSets.has_value()) {
    if (auto it = config.RuleSets->find(key); it != config.RuleSets->end()) return it->second;
  }
  if (config.Rules.has_value() && !config.Rules->empty()) {
    *fromLegacy = true;
    return *config.Rules;
  }
  return {};
}

bool ConfigManager::takeLegacyLocked(const std::string& key, std::vector<ForwardRule>* set,
                                     bool fromLegacy) {
  if (!fromLegacy) return foldLegacyLocked(key, set);
  // *set is the legacy list: its rules become the account's set.
  legacyUnowned = false;
  Logf("[Config] 已迁移 %d 条规则到 RuleSets[key=%s]", set->size(), key);
  return true;
}

std::vector<ForwardRule> ConfigManager::GetRules() {
  ReaderLock lock(&mu);
  return currentRuleSet();
}

Status ConfigManager::SetRules(std::vector<ForwardRule> rules) {
  WriterLock lock(&mu);
  const std::string key = userKey();
  if (key.empty()) return Error("未设置用户标识，无法保存规则");
  if (!config.RuleSets.has_value()) config.RuleSets.emplace();
  foldLegacyLocked(key, &rules);
  (*config.RuleSets)[key] = std::move(rules);
  dropLegacyLocked();
  return saveInternal();
}

Status ConfigManager::AddRule(ForwardRule rule) {
  WriterLock lock(&mu);
  const std::string key = userKey();
  if (key.empty()) return Error("未设置用户标识，无法添加规则");
  if (!config.RuleSets.has_value()) config.RuleSets.emplace();
  bool fromLegacy = false;
  std::vector<ForwardRule> set = shownRulesLocked(key, &fromLegacy);
  const bool folded = takeLegacyLocked(key, &set, fromLegacy);
  if (FindRule(set, rule.ID) != set.end()) {
    if (!folded) return OkStatus();  // present already: nothing changes
  } else {
    set.push_back(std::move(rule));
  }
  (*config.RuleSets)[key] = std::move(set);
  dropLegacyLocked();
  return saveInternal();
}

Status ConfigManager::UpdateRule(ForwardRule rule) {
  WriterLock lock(&mu);
  const std::string key = userKey();
  if (key.empty()) return Error("未设置用户标识，无法更新规则");
  if (!config.RuleSets.has_value()) config.RuleSets.emplace();
  bool fromLegacy = false;
  std::vector<ForwardRule> set = shownRulesLocked(key, &fromLegacy);
  takeLegacyLocked(key, &set, fromLegacy);
  if (auto it = FindRule(set, rule.ID); it != set.end()) {
    *it = std::move(rule);
  } else {
    set.push_back(std::move(rule));
  }
  (*config.RuleSets)[key] = std::move(set);
  dropLegacyLocked();
  return saveInternal();
}

Status ConfigManager::RemoveRule(const std::string& id) {
  WriterLock lock(&mu);
  const std::string key = userKey();
  if (key.empty()) return OkStatus();
  bool fromLegacy = false;
  std::vector<ForwardRule> set = shownRulesLocked(key, &fromLegacy);
  auto it = FindRule(set, id);
  if (it == set.end()) return OkStatus();
  if (fromLegacy) {
    // The legacy rules shown until now live on in the account's set.
    takeLegacyLocked(key, &set, true);
    dropLegacyLocked();
    it = FindRule(set, id);
  }
  set.erase(it);
  if (!config.RuleSets.has_value()) config.RuleSets.emplace();
  (*config.RuleSets)[key] = std::move(set);  // an emptied set stays, as []
  return saveInternal();
}

Status ConfigManager::MigrateUserID(int64_t id) {
  if (id <= 0) return OkStatus();
  WriterLock lock(&mu);
  const std::string idKey = UserIDKey(id);
  if (config.RuleSets.has_value() && config.RuleSets->count(idKey) != 0) {
    userID = id;
    return OkStatus();
  }
  if (!config.KeySeed.empty() && config.RuleSets.has_value()) {
    const std::string seedKey = SeedKey(config.KeySeed);
    auto it = config.RuleSets->find(seedKey);
    if (it != config.RuleSets->end() && !it->second.empty()) {
      const size_t n = it->second.size();
      std::vector<ForwardRule> moved = std::move(it->second);
      config.RuleSets->erase(it);
      (*config.RuleSets)[idKey] = std::move(moved);
      Logf("[Config] 已从 %s 迁移 %d 条规则到 %s", seedKey, n, idKey);
    }
  }
  userID = id;
  if (legacyUnowned) {
    std::vector<ForwardRule> set;
    if (config.RuleSets.has_value()) {
      if (auto it = config.RuleSets->find(idKey); it != config.RuleSets->end()) set = it->second;
    }
    if (foldLegacyLocked(idKey, &set)) {
      if (!config.RuleSets.has_value()) config.RuleSets.emplace();
      (*config.RuleSets)[idKey] = std::move(set);
    }
  }
  dropLegacyLocked();
  return saveInternal();
}

}  // namespace qelto
