/*
 * Settles the edition, its domains, the relay endpoint and the host key once, from the environment
 * and build constants, and hands out references into that single record.
 */
#include "brand/brand.h"

#include <cstdlib>

#include "brand/brand_config.h"

namespace qelto::brand {
namespace {

struct Settings {
  std::string edition;
  std::string domain;
  std::string ops_domain;
  std::string endpoint;
  std::string host_key;
};

const Settings& Current() {
  // A function-local static is initialised once, even with concurrent first callers, so later
  // calls read a constant record.
  static const Settings s = [] {
    Settings out;
    out.edition = EditionFor(std::getenv("QELTO_BRAND_EDITION"));
    const bool global = out.edition == "global";
    out.domain = global ? kDomainGlobal : kDomainCn;
    out.ops_domain = "ops." + out.domain;
    out.endpoint = out.ops_domain + ":" + kRelayPort;
    out.host_key = global ? kHostKeyGlobal : kHostKeyCn;
    if (kDevOverrides) {
      // Only a non-empty value replaces the built-in endpoint or key; an empty variable is
      // ignored.
      if (const char* a = std::getenv("QELTO_DEV_RELAY_ADDR"); a && *a) out.endpoint = a;
      if (const char* k = std::getenv("QELTO_DEV_RELAY_HOSTKEY"); k && *k) out.host_key = k;
    }
    return out;
  }();
  return s;
}

}  // namespace

void Init() { (void)Current(); }
const std::string& Edition() { return Current().edition; }
const std::string& Domain() { return Current().domain; }
const std::string& OpsDomain() { return Current().ops_domain; }
const std::string& RelayEndpoint() { return Current().endpoint; }
const std::string& RelayHostKey() { return Current().host_key; }
bool DevOverridesEnabled() { return kDevOverrides; }

// Matching is exact: "Global", "GLOBAL" or " global" all give "cn".
std::string EditionFor(const char* env_value) {
  if (env_value != nullptr) {
    const std::string v(env_value);
    if (v == "cn" || v == "global") return v;
  }
  return "cn";
}

}  // namespace qelto::brand
