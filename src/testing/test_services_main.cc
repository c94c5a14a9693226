// qelto-test-services: runs a test command beside native test services.
//
//   qelto-test-services COMMAND [ARGS...]
//
// Starts, on 127.0.0.1, an echo service, the development relay (one account:
// the key seed below, HostedUser(), HostedDevices(), the echo device's
// channels going to the echo service) and a private OpenSSH sshd (the same
// key authorised, "info" and "list" printing the same account), puts their
// addresses and keys into the environment (hosted_services.h; the relay also
// as QELTO_DEV_RELAY_ADDR and QELTO_DEV_RELAY_HOSTKEY), runs COMMAND
// (an absolute path, or one relative to the working directory) and, once it
// has ended, stops the services and exits with COMMAND's status. A SIGTERM,
// SIGINT or SIGHUP is passed on to COMMAND. Its use: the Windows build's
// tests, which run under wine and cannot start Linux servers themselves.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/types.h"
#include "testing/dev_relay.h"
#include "testing/hosted_services.h"
#include "testing/keys.h"
#include "testing/process.h"
#include "testing/services.h"
#include "testing/sshd.h"

namespace {

using namespace qelto;
using namespace qelto::testing;

std::atomic<pid_t> child{0};

void PassOn(int sig) {
  const pid_t pid = child.load();
  if (pid > 0) kill(pid, sig);
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "qelto-test-services: %s\n", what.c_str());
  return 125;
}

int Run(int argc, char** argv) {
  if (argc < 2) return Fail("usage: qelto-test-services COMMAND [ARGS...]");
  std::vector<std::string> command(argv + 1, argv + argc);
  if (command[0].empty() || command[0][0] != '/') {
    if (command[0].find('/') == std::string::npos) return Fail("COMMAND must be a path: " + command[0]);
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd))) return Fail("getcwd failed");
    command[0] = std::string(cwd) + "/" + command[0];
  }

  auto echo = EchoServer::Start();
  if (!echo.ok()) return Fail("echo service: " + echo.error().message());
  const std::string seed = RandomSeed();
  auto publicKey = PublicKeyLineFromSeed(seed);
  if (!publicKey.ok()) return Fail("key: " + publicKey.error().message());

  DevRelayAccount account;
  account.keySeed = seed;
  account.userID = HostedUser().UserID;
  account.username = HostedUser().Username;
  account.devices = HostedDevices();
  account.targets[kEchoAlias] = (*echo)->addr();
  DevRelayOptions relayOptions;
  relayOptions.accounts.push_back(account);
  auto relay = DevRelay::Start(relayOptions);
  if (!relay.ok()) return Fail("development relay: " + relay.error().message());

  SshdOptions sshdOptions;
  sshdOptions.authorizedKeys.push_back(*publicKey);
  sshdOptions.infoOutput = ToJson(HostedUser()).dump();
  sshdOptions.listOutput = ToJson(HostedDevices()).dump();
  auto sshd = Sshd::Start(sshdOptions);
  if (!sshd.ok()) return Fail("sshd: " + sshd.error().message());

  setenv("QELTO_TEST_RELAY_ADDR", (*relay)->addr().c_str(), 1);
  setenv("QELTO_TEST_RELAY_HOSTKEY", (*relay)->hostKeyLine().c_str(), 1);
  setenv("QELTO_TEST_SSHD_ADDR", (*sshd)->addr().c_str(), 1);
  setenv("QELTO_TEST_SSHD_HOSTKEY", (*sshd)->hostKeyLine().c_str(), 1);
  setenv("QELTO_TEST_SSHD_USER", (*sshd)->user().c_str(), 1);
  setenv("QELTO_TEST_KEY_SEED", seed.c_str(), 1);
  setenv("QELTO_TEST_ECHO_ADDR", (*echo)->addr().c_str(), 1);
  // A development build's program dials this relay in place of the edition's.
  setenv("QELTO_DEV_RELAY_ADDR", (*relay)->addr().c_str(), 1);
  setenv("QELTO_DEV_RELAY_HOSTKEY", (*relay)->hostKeyLine().c_str(), 1);

  struct sigaction sa{};
  sa.sa_handler = PassOn;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
  auto pid = Spawn(command, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
  if (!pid.ok()) return Fail("cannot start " + command[0] + ": " + pid.error().message());
  child.store(*pid);
  const int status = WaitChild(*pid, -1);
  child.store(0);
  // The services stop as their owners go out of scope: sshd, relay, echo.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 125;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
