// qeltodesktop: the desktop agent. One window showing the page laid into the
// program, a tray icon, one instance per user.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "brand/brand.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/main_window.h"
#include "shell/tray.h"
#include "shell/tray_ayatana.h"
#include "util/log.h"

namespace {

constexpr char kSingleInstanceId[] = "io.qelto.agent.single-instance";

// Ends the process at once: threads that still run (forwards, calls, the
// tray) are not waited for and no static destructor runs.
[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

std::span<const uint8_t> Image(const char* name) {
  const qelto::EmbeddedFile* f = qelto::ImageAssets().Find(name);
  return f ? f->bytes() : std::span<const uint8_t>();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qelto;
  brand::Init();
  const std::string stamp = StartStamp(std::time(nullptr));
  LogLine(StartBanner(stamp));

  // Everything below lives until the process ends; nothing is destroyed.
  auto* facility = new AyatanaTray("qeltodesktop");
  auto* tray = new Tray(facility, TrayImages{Image("app.ico"), Image("app.png")});
  App* app = NewApp(stamp, tray).release();
  auto* operations = new OperationTable(app->Operations());

  WindowOptions options;
  options.title = "QeLTO Desktop";
  options.width = options.minWidth = 400;
  options.height = options.minHeight = 600;
  options.resizable = false;
  // The close button hides the window while a tray host shows the icon (its
  // menu brings the window back); otherwise the before-close hook minimises it.
  options.hideOnClose = [tray] { return tray->iconShown(); };
  options.assets = &PageAssets();
  options.icon = Image("app.png");
  options.operations = operations;
  options.onStartup = [app](ShellContext* ctx) { app->startup(ctx); };
  options.onBeforeClose = [app](ShellContext* ctx) { return app->beforeClose(ctx); };
  options.onShutdown = [app](ShellContext* ctx) { app->shutdown(ctx); };
  // A termination signal quits as the tray's Quit does: the relay session is
  // closed and the tray's icon folder removed. The core's close may wait on
  // the network, so not on the GTK thread.
  options.onQuitSignal = [app](ShellContext* ctx) {
    std::thread([app, ctx] { app->quitWith(ctx); }).detach();
  };
  options.singleInstanceId = kSingleInstanceId;
  options.args.assign(argv + 1, argv + argc);
  // Development builds: QELTO_WEBVIEW_CONSOLE=1 copies the page's console to stdout.
  if (brand::DevOverridesEnabled()) {
    const char* console = std::getenv("QELTO_WEBVIEW_CONSOLE");
    options.consoleToStdout = console != nullptr && std::string(console) == "1";
  }

  Result<RunOutcome> run = RunMainWindow(options, &argc, &argv);
  if (!run.ok()) {
    Logf("qeltodesktop 启动失败: %v", run.error());
    Exit(1);
  }
  Exit(0);
}
