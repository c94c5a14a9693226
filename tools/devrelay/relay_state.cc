/*
 * Turns the accounts file into Account records whose Ed25519 public keys come either from a raw
 * 32-byte seed or from an ssh-ed25519 line, parses the fault switches into a Faults value, and
 * builds the text the relay answers to a query. A seed is Base64-decoded, turned into its public
 * key with OpenSSL, packed into SSH wire form, Base64-encoded again and read back through
 * KeyFromLine, so both routes end in a libssh key freed by its shared_ptr. State::FindAccount then
 * matches a login key against those keys.
 */
#include "relay_state.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>

#include "util/format.h"

namespace devrelay {
namespace {

using qelto::Format;
using qelto::OkStatus;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard padded Base64 in groups of three bytes: a final group of one byte ends in ==, of two
// bytes in one =, so 4 input bytes give 8 characters.
std::string Base64(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= uint32_t{p[i + 1]} << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// RFC 4648 section 4 with "=" padding required; CR and LF are skipped.
Result<std::vector<uint8_t>> Unbase64(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // The length counts only the text left once CR and LF are removed.
  if (clean.size() % 4 != 0) return Error("Base64 text is not padded to a multiple of 4");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = clean[i + j];
      // An = is taken only in the last quartet and only in its third or fourth place; each one
      // still shifts v so the bits stay aligned.
      if (c == '=' && i + 4 == clean.size() && j >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      const char* pos = std::char_traits<char>::find(kAlphabet, 64, c);
      // Any real character after an = is refused; the reported position counts the cleaned text,
      // without CR or LF.
      if (!pos || pad) return Error(Format("invalid Base64 character at %d", i + j));
      v = (v << 6) | uint32_t(pos - kAlphabet);
    }
    out.push_back(uint8_t(v >> 16));
    // Two = leave one byte, one = leaves two, none leaves three.
    if (pad < 2) out.push_back(uint8_t(v >> 8));
    if (pad < 1) out.push_back(uint8_t(v));
  }
  return out;
}

// Wraps a libssh key so the last shared owner frees it with ssh_key_free.
std::shared_ptr<ssh_key_struct> Own(ssh_key k) {
  return std::shared_ptr<ssh_key_struct>(k, [](ssh_key p) { ssh_key_free(p); });
}

// none means no exit status; otherwise a whole decimal number from 0 to 255.
Result<std::optional<int>> ParseExit(std::string_view v) {
  if (v == "none") return std::optional<int>();
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0 || n > 255) {
    return Error(Format("bad exit status %s", std::string(v)));
  }
  return std::optional<int>(n);
}

}  // namespace

// An exact host:port entry wins over one for the host alone: for db and 5432, db:5432 is tried
// before db.
std::optional<std::string> Account::TargetFor(const std::string& host, int port) const {
  if (auto it = targets.find(host + ":" + std::to_string(port)); it != targets.end()) return it->second;
  if (auto it = targets.find(host); it != targets.end()) return it->second;
  return std::nullopt;
}

// Only the name=value form counts, so --keepalive failure given as two arguments is not seen as a
// fault switch.
bool IsFaultFlag(std::string_view flag) {
  for (std::string_view name : {"--keepalive=", "--info=", "--info-raw=", "--info-exit=", "--list=",
                                "--list-raw=", "--list-exit=", "--info-repeat=", "--list-repeat=",
                                "--command-delay-ms="}) {
    if (flag.substr(0, name.size()) == name) return true;
  }
  return false;
}

// Splits at the first =; keepalive and command delay are handled directly, and every other name
// must be --info or --list followed by nothing, -raw, -repeat or -exit.
Status ApplyFaultFlag(std::string_view flag, Faults* faults) {
  auto eq = flag.find('=');
  if (eq == std::string_view::npos) return Error(Format("not a fault switch: %s", std::string(flag)));
  std::string_view name = flag.substr(0, eq);
  std::string_view value = flag.substr(eq + 1);
  if (name == "--keepalive") {
    if (value == "success") faults->keepAlive = Faults::KeepAlive::kSuccess;
    else if (value == "failure") faults->keepAlive = Faults::KeepAlive::kFailure;
    else if (value == "none") faults->keepAlive = Faults::KeepAlive::kNone;
    else return Error(Format("--keepalive takes success, failure or none, not %s", std::string(value)));
    return OkStatus();
  }
  if (name == "--command-delay-ms") {
    int ms = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The whole value must parse as a non-negative int.
    if (ec != std::errc() || p != value.data() + value.size() || ms < 0) {
      return Error(Format("bad --command-delay-ms %s", std::string(value)));
    }
    faults->commandDelay = std::chrono::milliseconds(ms);
    return OkStatus();
  }
  CommandFault* cmd = nullptr;
  std::string_view what;
  if (name.substr(0, 6) == "--info") {
    cmd = &faults->info;
    what = name.substr(6);
  } else if (name.substr(0, 6) == "--list") {
    cmd = &faults->list;
    // For --list-exit=3 the suffix is -exit, so the exit status of list becomes 3.
    what = name.substr(6);
  } else {
    return Error(Format("not a fault switch: %s", std::string(flag)));
  }
  if (what.empty()) {
    using O = CommandFault::Output;
    if (value == "normal") cmd->output = O::kNormal;
    else if (value == "empty") cmd->output = O::kEmpty;
    else if (value == "unreadable") cmd->output = O::kUnreadable;
    else if (value == "null") cmd->output = O::kNull;
    else if (value == "raw") cmd->output = O::kRaw;
    else return Error(Format("%s takes normal, empty, unreadable, null or raw, not %s",
                             std::string(name), std::string(value)));
    return OkStatus();
  }
  if (what == "-raw") {
    // A raw text also switches the output to raw, so --info-raw alone is enough.
    cmd->output = CommandFault::Output::kRaw;
    cmd->raw = std::string(value);
    return OkStatus();
  }
  if (what == "-repeat") {
    if (value == "endless") {
      // endless is stored as -1; a count must be at least 1.
      cmd->repeat = -1;
      return OkStatus();
    }
    int64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || p != value.data() + value.size() || n < 1) {
      return Error(Format("%s takes a count of 1 or more or endless, not %s", std::string(name),
                          std::string(value)));
    }
    cmd->repeat = n;
    return OkStatus();
  }
  if (what == "-exit") {
    auto e = ParseExit(value);
    if (!e.ok()) return e.error();
    cmd->exitStatus = *e;
    return OkStatus();
  }
  // A suffix that is none of these, such as --infox, ends here.
  return Error(Format("not a fault switch: %s", std::string(flag)));
}

// Linear scan comparing public halves only; with a key listed twice the first account wins.
const Account* State::FindAccount(ssh_key key) const {
  for (const auto& a : accounts) {
    if (ssh_key_cmp(a.key.get(), key, SSH_KEY_CMP_PUBLIC) == 0) return &a;
  }
  return nullptr;
}

// The decoded seed is wiped on every path that reaches it, including the wrong-length one.
Result<std::shared_ptr<ssh_key_struct>> KeyFromSeed(std::string_view seedBase64) {
  auto seed = Unbase64(seedBase64);
  if (!seed.ok()) return Error::Wrap(seed.error(), "key_seed: %w");
  if (seed->size() != 32) {
    OPENSSL_cleanse(seed->data(), seed->size());
    return Error(Format("key_seed: %d bytes, not 32", seed->size()));
  }
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), 32);
  OPENSSL_cleanse(seed->data(), seed->size());
  if (!pkey) return Error("key_seed: not an Ed25519 seed");
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  int rc = EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len);
  EVP_PKEY_free(pkey);
  if (rc != 1 || len != 32) return Error("key_seed: public key derivation failed");
  // The SSH wire form: string "ssh-ed25519", string pub.
  std::vector<uint8_t> blob;
  auto put = [&blob](const void* p, size_t n) {
    // Each field is a 4-byte big-endian length then its bytes: the 11-byte type name gets 00 00 00
    // 0b before it.
    for (int s = 24; s >= 0; s -= 8) blob.push_back(uint8_t(n >> s));
    auto* c = static_cast<const uint8_t*>(p);
    blob.insert(blob.end(), c, c + n);
  };
  put("ssh-ed25519", 11);
  put(pub.data(), pub.size());
  // The blob is 4+11+4+32 = 51 bytes, which encodes to 68 Base64 characters with no padding.
  return KeyFromLine("ssh-ed25519 " + Base64(blob.data(), blob.size()));
}

Result<std::shared_ptr<ssh_key_struct>> KeyFromLine(std::string_view line) {
  std::string text(line);
  std::istringstream in(text);
  std::string type, b64;
  in >> type >> b64;
  // Only the first two words are read, so a trailing comment on the line is ignored.
  if (type != "ssh-ed25519" || b64.empty()) {
    return Error(Format("public_key: not an \"ssh-ed25519 AAAA...\" line: %s", text));
  }
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), SSH_KEYTYPE_ED25519, &key) != SSH_OK || !key) {
    return Error(Format("public_key: cannot read %s", text));
  }
  return Own(key);
}

Result<std::string> KeyLine(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) return Error("cannot export the key");
  // The libssh string is freed after it is copied into the line.
  std::string line = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + b64;
  ssh_string_free_char(b64);
  return line;
}

Result<std::vector<Account>> LoadAccounts(const std::string& path) {
  std::ifstream f(path);
  if (!f) return Error(Format("cannot open %s", path));
  std::stringstream ss;
  ss << f.rdbuf();
  // Errors come back as a discarded value rather than an exception.
  auto doc = nlohmann::json::parse(ss.str(), nullptr, false, true);  // comments allowed
  if (doc.is_discarded()) return Error(Format("%s is not JSON", path));
  // The file may be a bare array or an object holding it under accounts.
  const nlohmann::json* list = &doc;
  if (doc.is_object()) {
    auto it = doc.find("accounts");
    if (it == doc.end()) return Error(Format("%s has no \"accounts\"", path));
    list = &*it;
  }
  if (!list->is_array()) return Error(Format("%s: \"accounts\" is not an array", path));

  std::vector<Account> out;
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& a = (*list)[i];
    // Format turns %%w into %w, which Wrap then fills, so an error in the third entry reads
    // account 2: followed by the cause.
    auto where = [&](const Error& e) { return Error::Wrap(e, Format("account %d: %%w", i)); };
    if (!a.is_object()) return where(Error("not an object"));
    Account acct;
    // A string key_seed is used ahead of public_key.
    if (a.contains("key_seed") && a["key_seed"].is_string()) {
      auto k = KeyFromSeed(a["key_seed"].get<std::string>());
      if (!k.ok()) return where(k.error());
      acct.key = *k;
    } else if (a.contains("public_key") && a["public_key"].is_string()) {
      auto k = KeyFromLine(a["public_key"].get<std::string>());
      if (!k.ok()) return where(k.error());
      acct.key = *k;
    } else {
      return where(Error("needs \"key_seed\" or \"public_key\""));
    }
    // Missing fields default to 0, an empty name and an empty device array; the first bad entry
    // fails the whole load.
    acct.userID = a.value("user_id", nlohmann::json(0));
    acct.username = a.value("username", nlohmann::json(""));
    acct.devices = a.value("devices", nlohmann::json::array());
    if (auto t = a.find("targets"); t != a.end()) {
      if (!t->is_object()) return where(Error("\"targets\" is not an object"));
      for (auto it = t->begin(); it != t->end(); ++it) {
        if (!it.value().is_string()) return where(Error(Format("target %s is not a text", it.key())));
        acct.targets[it.key()] = it.value().get<std::string>();
      }
    }
    out.push_back(std::move(acct));
  }
  return out;
}

std::string CommandOutput(const std::string& command, const Account* account,
                          const CommandFault& fault) {
  using O = CommandFault::Output;
  // Every setting but normal ignores both the command and the account.
  switch (fault.output) {
    case O::kEmpty:
      return "";
    case O::kUnreadable:
      return "relay: internal error <not json>\n";
    case O::kNull:
      return "null\n";
    case O::kRaw:
      return fault.raw;
    case O::kNormal:
      break;
  }
  // Without an account even normal output is empty.
  if (!account) return "";
  if (command == "info") {
    nlohmann::json j = nlohmann::json::object();
    j["user_id"] = account->userID;
    j["username"] = account->username;
    return j.dump() + "\n";
  }
  // Every command other than info gets the account's devices array.
  return account->devices.dump() + "\n";
}

}  // namespace devrelay
