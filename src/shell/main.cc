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
#include "shell/program.h"
#include "shell/tray.h"
#include "shell/tray_ayatana.h"
#include "util/log.h"

namespace {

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

// Ends the process at once: threads that still run (forwards, calls, the
// tray) are not waited for and no static destructor runs.
[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qelto;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const CommandLine line = ParseCommandLine(args);
  if (line.help) {
    std::fputs(isChineseLang() ? kUsageZh : kUsageEn, stdout);
    Exit(0);
  }
  brand::Init();
  const std::string stamp = StartStamp(std::time(nullptr));
  LogLine(StartBanner(stamp));

  // The lock comes first: the configuration is loaded (and its stale files
  // cleaned up) only by the one instance.
  Result<std::optional<RunOutcome>> claimed = ClaimSingleInstance(kSingleInstanceId, args);
  if (!claimed.ok()) {
    Logf("qeltodesktop 启动失败: %v", claimed.error());
    Exit(1);
  }
  if (claimed->has_value()) Exit(0);  // handed over to the running instance

  // Everything below lives until the process ends; nothing is destroyed.
  auto* facility = new AyatanaTray("qeltodesktop");
  auto* tray = new Tray(facility, TrayImages{ProgramImage("app.ico"), ProgramImage("app.png")});
  App* app = NewApp(stamp, tray).release();
  auto* operations = new OperationTable(app->Operations());

  WindowOptions options = ProgramWindowOptions(app, tray, operations, line, args);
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
