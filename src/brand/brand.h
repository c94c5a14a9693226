#ifndef QELTO_BRAND_BRAND_H_
#define QELTO_BRAND_BRAND_H_

#include <string>

namespace qelto::brand {

// The edition and its relay. Settled once, on first use, from the environment
// (QELTO_BRAND_EDITION) and the build settings; constant afterwards and safe to
// read from any thread. The entry point calls Init() first thing so that the
// choice is made at process start.

inline constexpr const char* kLoginUser = "qelto";
inline constexpr const char* kRelayPort = "64422";

// Chooses the edition now (idempotent).
void Init();

// "cn" or "global".
const std::string& Edition();
// The current edition's domain.
const std::string& Domain();
// "ops." + Domain(): the relay host.
const std::string& OpsDomain();
// OpsDomain() + ":64422", or QELTO_DEV_RELAY_ADDR in development builds.
const std::string& RelayEndpoint();
// The relay's host public key as an OpenSSH line ("ssh-ed25519 AAAA..."), or
// QELTO_DEV_RELAY_HOSTKEY in development builds. Empty when the build did not
// set one; the relay client then accepts no server at all.
const std::string& RelayHostKey();
// True when this build honours the QELTO_DEV_RELAY_* variables.
bool DevOverridesEnabled();

// The edition that a value of QELTO_BRAND_EDITION selects (nullptr = unset):
// exactly "cn" or "global", anything else "cn".
std::string EditionFor(const char* env_value);

}  // namespace qelto::brand

#endif  // QELTO_BRAND_BRAND_H_
