// qelto-bench-forward: the agent's forwarding, alone in a process, so that the
// benchmark can measure its CPU time and memory the way it measures `ssh -L`.
//
//   qelto-bench-forward ADDR HOSTKEY USER SEEDFILE LOCALPORT TARGETHOST TARGETPORT
//
// Logs the relay client in, then starts one rule (127.0.0.1:LOCALPORT ->
// TARGETHOST:TARGETPORT) through the core's toggle operation, the one the
// window's play button calls, and reads the status the way the page does.
// Prints "ready" on standard output and runs until standard input ends.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/core.h"
#include "relay/ssh_client.h"

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s ADDR HOSTKEY USER SEEDFILE LOCALPORT TARGETHOST TARGETPORT\n", argv[0]);
    return 2;
  }
  std::string seed;
  std::ifstream(argv[4]) >> seed;
  qelto::SSHClientOptions opts;
  opts.hostKey = argv[2];
  qelto::SSHClient client(opts);
  // The core logs in to the edition's endpoint as the edition's user; the
  // benchmark's relays live elsewhere (and sshd knows only this machine's
  // users), so the login goes to the relay client the core holds. Everything
  // after it runs through the core.
  if (auto st = client.Connect(seed, argv[1], argv[3]); !st.ok()) {
    std::fprintf(stderr, "connect: %s\n", st.error().message().c_str());
    return 1;
  }
  qelto::Core core(&client, nullptr);
  qelto::ForwardRule rule;
  rule.ID = "bench";
  rule.LocalPort = static_cast<uint16_t>(std::stoi(argv[5]));
  rule.TargetDevice = std::string("bench@") + argv[6];
  rule.TargetPort = static_cast<uint16_t>(std::stoi(argv[7]));
  auto started = core.ToggleForward(rule);
  if (!started.ok() || !started.value()) {
    std::fprintf(stderr, "forward: %s\n", started.ok() ? "toggled off" : started.error().message().c_str());
    return 1;
  }
  const qelto::StatusResponse status = core.Status();
  if (!status.Connected || !status.ForwardStatus.count(rule.ID)) {
    std::fprintf(stderr, "status: the rule does not run\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  core.Close();
  return 0;
}
