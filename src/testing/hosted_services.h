#ifndef QELTO_TESTING_HOSTED_SERVICES_H_
#define QELTO_TESTING_HOSTED_SERVICES_H_

// Services started by another process for the tests: `qelto-test-services`
// (test_services_main.cc, a native Linux program) starts the development
// relay, a private OpenSSH sshd and an echo service on 127.0.0.1, puts their
// addresses and keys into the environment variables below and runs the test
// command it is given, e.g. a Windows test under wine, which reaches them
// over loopback. This half builds on every platform. Thread-safe (no shared
// state).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/types.h"
#include "util/result.h"
#include "util/unique_socket.h"

namespace qelto::testing {

struct HostedServices {
  std::string relayAddr;     // QELTO_TEST_RELAY_ADDR, "127.0.0.1:<port>"
  std::string relayHostKey;  // QELTO_TEST_RELAY_HOSTKEY, "ssh-ed25519 AAAA..."
  std::string sshdAddr;      // QELTO_TEST_SSHD_ADDR
  std::string sshdHostKey;   // QELTO_TEST_SSHD_HOSTKEY
  std::string sshdUser;      // QELTO_TEST_SSHD_USER, the login user of sshd
  std::string keySeed;       // QELTO_TEST_KEY_SEED, accepted by both
  std::string echoAddr;      // QELTO_TEST_ECHO_ADDR, echoes every byte back
};

// The account that both servers report for the key seed: "info" prints
// HostedUser(), "list" HostedDevices(), on the relay and on sshd alike.
UserInfo HostedUser();
std::vector<Device> HostedDevices();
// The alias of the device whose channels the relay connects to the echo
// service (any port); any other host it refuses.
inline constexpr char kEchoAlias[] = "echo-box";

// Reads the variables; fails naming the first one missing, with a hint that
// the test must run under qelto-test-services.
Result<HostedServices> HostedServicesFromEnv();

// Loopback client helpers for the tests, on the relay's socket seam, so they
// run on both platforms. Each wait is bounded by `timeout` (generous; for a
// hung peer, not for speed).
Result<UniqueSocket> Connect(const std::string& addr,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60));
Status SendAll(SocketHandle s, const char* data, size_t len,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Fails when the stream ends or breaks first.
Status ReceiveExactly(SocketHandle s, char* data, size_t len,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Waits until the peer ends the stream (or breaks it); data is discarded.
Status WaitEnded(SocketHandle s, std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace qelto::testing

#endif  // QELTO_TESTING_HOSTED_SERVICES_H_
