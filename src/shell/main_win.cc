// qeltodesktop.exe: the desktop agent on Windows. The page in a browser
// window of its own, a tray icon, one instance per user. A GUI program: its
// log goes to standard error when there is one and to the log file.
//
//   qeltodesktop            start with the window shown
//   qeltodesktop --hidden   start in the tray (the window stays closed while
//                           the tray shows the icon)
//   qeltodesktop --help     print the usage and end

#include <windows.h>

#include <chrono>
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
#include "shell/program.h"
#include "shell/tray.h"
#include "shell/tray_win.h"
#include "util/log.h"
#include "util/win_text.h"

namespace {

constexpr char kUsageEn[] =
    "Usage: qeltodesktop [--hidden]\n"
    "QeLTO Desktop: reach TCP services on your remote devices through local ports.\n"
    "\n"
    "  --hidden    start in the notification area; the window opens from the tray\n"
    "  -h, --help  print this text and exit\n"
    "\n"
    "One instance runs per user; a second start shows the first one's window and exits.\n"
    "Settings and rules: %USERPROFILE%\\.config\\qeltodesktop\\config.json.\n";
constexpr char kUsageZh[] =
    "用法: qeltodesktop [--hidden]\n"
    "QeLTO Desktop: 通过本机端口访问远程设备上的 TCP 服务。\n"
    "\n"
    "  --hidden    在通知区域启动; 从托盘打开窗口\n"
    "  -h, --help  显示本说明并退出\n"
    "\n"
    "每个用户只运行一个实例; 再次启动会显示已运行实例的窗口并退出。设置与规则:\n"
    "%USERPROFILE%\\.config\\qeltodesktop\\config.json。\n";

// A GUI program has no console of its own: the text goes to standard output
// when the caller gave one (a pipe, a file), else to the console of the
// command prompt that started it.
void PrintUsage(const std::string& text) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
    HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    if (console != INVALID_HANDLE_VALUE) {
      const std::wstring wide = qelto::win::Widen(text);
      DWORD written = 0;
      ::WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
      ::CloseHandle(console);
    }
  }
}

// Ends the process at once: threads that still run (forwards, calls, the
// tray) are not waited for and no static destructor runs.
[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::ExitProcess(static_cast<UINT>(status));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using namespace qelto;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(win::Narrow(argv[i]));
  const CommandLine line = ParseCommandLine(args);
  if (line.help) {
    PrintUsage(isChineseLang() ? kUsageZh : kUsageEn);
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
  auto* facility = new WinTray(/*iconResource=*/1);
  auto* tray = new Tray(facility, TrayImages{ProgramImage("app.ico"), ProgramImage("app.png")});
  App* app = NewApp(stamp, tray).release();
  auto* operations = new OperationTable(app->Operations());

  WindowOptions options = ProgramWindowOptions(app, tray, operations, line, args);

  Result<RunOutcome> run = RunMainWindow(options, nullptr, nullptr);
  if (!run.ok()) {
    Logf("qeltodesktop 启动失败: %v", run.error());
    Exit(1);
  }
  Exit(0);
}
