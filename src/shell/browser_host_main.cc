// qelto-browserhost: the page and the real agent behind it, served to a
// browser on 127.0.0.1 (development builds only; never installed).
//
//   qelto-browserhost [--port N]
//
// Uses the real core, relay client and configuration (the configuration file
// under $HOME; the relay from QELTO_DEV_RELAY_ADDR / QELTO_DEV_RELAY_HOSTKEY).
// Once it serves, it prints exactly one line on standard output, the page's
// URL with a one-time token (the first browser to open it gets the session);
// logs go to standard error. It runs until
// SIGINT or SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "brand/brand.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/browser_host.h"
#include "util/log.h"

namespace {

[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "qelto-browserhost: %s\nusage: qelto-browserhost [--port N]\n", why);
  Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qelto;
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) Usage("--port wants 0..65535");
    } else {
      Usage("unknown argument");
    }
  }

  // Block the stop signals before any thread starts, so every thread
  // inherits the mask and sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  brand::Init();
  const std::string stamp = StartStamp(std::time(nullptr));
  LogLine(StartBanner(stamp));

  // Lives until the process ends, like the desktop program's objects.
  App* app = NewApp(stamp, /*tray=*/nullptr).release();
  auto* operations = new OperationTable(app->Operations());
  auto* host = new BrowserHost(operations, &PageAssets());
  host->SetQuitHandler([] { Exit(0); });
  if (Status s = host->Start(static_cast<uint16_t>(port)); !s.ok()) {
    Logf("qelto-browserhost: %v", s.error());
    Exit(1);
  }
  Result<std::string> url = host->NewPageUrl();
  if (!url.ok()) {
    Logf("qelto-browserhost: %v", url.error());
    Exit(1);
  }
  app->startup(host);

  std::printf("%s\n", url->c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  app->shutdown(host);
  Exit(0);
}
