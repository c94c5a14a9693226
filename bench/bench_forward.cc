// qelto-bench-forward: the agent's forwarding, alone in a process, so that the
// benchmark can measure its CPU time and memory the way it measures `ssh -L`.
//
//   qelto-bench-forward ADDR HOSTKEY USER SEEDFILE LOCALPORT TARGETHOST TARGETPORT
//
// Logs in, starts one rule (127.0.0.1:LOCALPORT -> TARGETHOST:TARGETPORT),
// prints "ready" on standard output and runs until standard input ends.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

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
  if (auto st = client.Connect(seed, argv[1], argv[3]); !st.ok()) {
    std::fprintf(stderr, "connect: %s\n", st.error().message().c_str());
    return 1;
  }
  qelto::ForwardRule rule;
  rule.ID = "bench";
  rule.LocalPort = static_cast<uint16_t>(std::stoi(argv[5]));
  rule.TargetDevice = std::string("bench@") + argv[6];
  rule.TargetPort = static_cast<uint16_t>(std::stoi(argv[7]));
  if (auto st = client.StartForward(rule); !st.ok()) {
    std::fprintf(stderr, "forward: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  (void)client.Disconnect();
  return 0;
}
