#include "shell/program.h"

#include <chrono>
#include <thread>

#include "shell/assets.h"
#include "util/log.h"

namespace qelto {
namespace {

// How long a --hidden start waits for a tray host to show the icon before it
// shows the window: at login the panel may come up after the program.
constexpr std::chrono::seconds kTrayHostWait{10};
constexpr std::chrono::milliseconds kTrayHostPoll{250};

// A --hidden start: the window stays hidden once the tray is up and a host
// shows its icon; when none does within kTrayHostWait, the window is shown so
// that the program is never out of reach.
void ShowUnlessTrayShown(Tray* tray, ShellContext* ctx) {
  const auto deadline = std::chrono::steady_clock::now() + kTrayHostWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (tray->iconShown()) {
      Logf("[tray] 托盘已显示图标, 窗口保持隐藏");
      return;
    }
    std::this_thread::sleep_for(kTrayHostPoll);
  }
  Logf("[tray] 没有托盘显示图标, 显示窗口");
  ctx->Show();
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  for (const std::string& a : args) {
    if (a == "--hidden") line.hidden = true;
    if (a == "--help" || a == "-h") line.help = true;
#ifdef _WIN32
    if (a == "/?") line.help = true;
#endif
  }
  return line;
}

std::span<const uint8_t> ProgramImage(const char* name) {
  const EmbeddedFile* f = ImageAssets().Find(name);
  return f ? f->bytes() : std::span<const uint8_t>();
}

WindowOptions ProgramWindowOptions(App* app, Tray* tray, OperationTable* operations,
                                   const CommandLine& line, std::vector<std::string> args) {
  WindowOptions options;
  options.title = "QeLTO Desktop";
  options.width = options.minWidth = 400;
  options.height = options.minHeight = 600;
  options.resizable = false;
  options.showAtStart = !line.hidden;
  // The close button hides the window while a tray host shows the icon (its
  // menu brings the window back); otherwise the before-close hook minimises it.
  options.hideOnClose = [tray] { return tray->iconShown(); };
  options.assets = &PageAssets();
  options.icon = ProgramImage("app.png");
  options.operations = operations;
  options.onStartup = [app, tray, hidden = line.hidden](ShellContext* ctx) {
    app->startup(ctx);
    if (hidden) ShowUnlessTrayShown(tray, ctx);
  };
  options.onBeforeClose = [app](ShellContext* ctx) { return app->beforeClose(ctx); };
  options.onShutdown = [app](ShellContext* ctx) { app->shutdown(ctx); };
  // The core's close may wait on the network, so not on the window's thread.
  options.onQuitSignal = [app](ShellContext* ctx) {
    std::thread([app, ctx] { app->quitWith(ctx); }).detach();
  };
  options.args = std::move(args);  // the caller has claimed the lock
  return options;
}

}  // namespace qelto
