// qeltodesktop: the desktop agent. One window showing the page laid into the
// program, a tray icon, one instance per user.
//
//   qeltodesktop            start with the window shown
//   qeltodesktop --hidden   start in the tray when a tray host shows the icon
//                           (the "Start at login" entry starts it so)
//   qeltodesktop --help     print the usage and end

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// How long a --hidden start waits for a tray host to show the icon before it
// shows the window: at login the panel may come up after the program.
constexpr std::chrono::seconds kTrayHostWait{10};
constexpr std::chrono::milliseconds kTrayHostPoll{250};

constexpr char kUsageEn[] =
    "Usage: qeltodesktop [--hidden]\n"
    "QeLTO Desktop: reach TCP services on your remote devices through local ports.\n"
    "\n"
    "  --hidden    start in the notification area when a tray host shows the icon\n"
    "              (as \"Start at login\" does); otherwise the window is shown\n"
    "  -h, --help  print this text and exit\n"
    "\n"
    "One instance runs per user; a second start exits at once. Settings and rules:\n"
    "~/.config/qeltodesktop/config.json. See qeltodesktop(1).\n";
constexpr char kUsageZh[] =
    "用法: qeltodesktop [--hidden]\n"
    "QeLTO Desktop: 通过本机端口访问远程设备上的 TCP 服务。\n"
    "\n"
    "  --hidden    托盘显示图标时在通知区域启动 (\"登录时启动\" 即如此);\n"
    "              否则显示窗口\n"
    "  -h, --help  显示本说明并退出\n"
    "\n"
    "每个用户只运行一个实例; 再次启动会立即退出。设置与规则:\n"
    "~/.config/qeltodesktop/config.json。参见 qeltodesktop(1)。\n";

struct CommandLine {
  bool hidden = false;
  bool help = false;
};

// Our own switches; everything else is left to GTK (--display and the like).
CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hidden") == 0) line.hidden = true;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) line.help = true;
  }
  return line;
}

// A --hidden start: the window stays hidden once the tray is up and a host
// shows its icon; when no host does within kTrayHostWait, the window is shown
// so that the program is never out of reach.
void ShowUnlessTrayShown(qelto::Tray* tray, qelto::ShellContext* ctx) {
  const auto deadline = std::chrono::steady_clock::now() + kTrayHostWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (tray->iconShown()) {
      qelto::Logf("[tray] 托盘已显示图标, 窗口保持隐藏");
      return;
    }
    std::this_thread::sleep_for(kTrayHostPoll);
  }
  qelto::Logf("[tray] 没有托盘显示图标, 显示窗口");
  ctx->Show();
}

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
  const CommandLine line = ParseCommandLine(argc, argv);
  if (line.help) {
    std::fputs(isChineseLang() ? kUsageZh : kUsageEn, stdout);
    Exit(0);
  }
  brand::Init();
  const std::string stamp = StartStamp(std::time(nullptr));
  LogLine(StartBanner(stamp));

  // The lock comes first: the configuration is loaded (and its stale files
  // cleaned up) only by the one instance.
  const std::vector<std::string> args(argv + 1, argv + argc);
  Result<std::optional<RunOutcome>> claimed = ClaimSingleInstance(kSingleInstanceId, args);
  if (!claimed.ok()) {
    Logf("qeltodesktop 启动失败: %v", claimed.error());
    Exit(1);
  }
  if (claimed->has_value()) Exit(0);  // handed over to the running instance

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
  options.showAtStart = !line.hidden;
  // The close button hides the window while a tray host shows the icon (its
  // menu brings the window back); otherwise the before-close hook minimises it.
  options.hideOnClose = [tray] { return tray->iconShown(); };
  options.assets = &PageAssets();
  options.icon = Image("app.png");
  options.operations = operations;
  options.onStartup = [app, tray, hidden = line.hidden](ShellContext* ctx) {
    app->startup(ctx);
    if (hidden) ShowUnlessTrayShown(tray, ctx);
  };
  options.onBeforeClose = [app](ShellContext* ctx) { return app->beforeClose(ctx); };
  options.onShutdown = [app](ShellContext* ctx) { app->shutdown(ctx); };
  // A termination signal quits as the tray's Quit does: the relay session is
  // closed and the tray's icon folder removed. The core's close may wait on
  // the network, so not on the GTK thread.
  options.onQuitSignal = [app](ShellContext* ctx) {
    std::thread([app, ctx] { app->quitWith(ctx); }).detach();
  };
  options.args = args;  // the lock is claimed above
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
