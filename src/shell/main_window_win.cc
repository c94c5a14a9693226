// The window on Windows: the page served on 127.0.0.1 by the page server,
// shown in a browser window of its own (browser_window_win.h), driven from
// the UI thread's message loop (ui_thread.h, ui_loop_win.h); a hidden
// top-level window takes the close requests that taskkill and the session's
// end send. An embedded web view would replace this file and keep
// main_window.h.
#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <functional>
#include <thread>

#include "shell/browser_window_win.h"
#include "shell/main_window.h"
#include "shell/page_server.h"
#include "shell/single_instance.h"
#include "shell/tray.h"
#include "shell/ui_loop_win.h"
#include "shell/ui_thread.h"
#include "util/format.h"
#include "util/log.h"
#include "util/win_text.h"

namespace qelto {
namespace {

constexpr wchar_t kShellWindowClass[] = L"QeltoDesktopShell";

// %LOCALAPPDATA%\qeltodesktop\webview: the variable first (it names the
// known folder, and a caller may point it elsewhere), the known folder else.
std::wstring DefaultDataDir() {
  std::wstring dir;
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", buf, MAX_PATH + 1);
  if (n > 0 && n <= MAX_PATH) dir = buf;
  if (dir.empty()) {
    PWSTR base = nullptr;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &base))) dir = base;
    ::CoTaskMemFree(base);
  }
  return dir + L"\\qeltodesktop\\webview";
}

class PageWindow : public ShellContext {
 public:
  explicit PageWindow(const WindowOptions& options)
      : options_(options), server_(options.operations, options.assets) {}

  Status Create() {
    if (Status s = server_.Start(0); !s.ok()) return Error(Format("页面服务启动失败: %v", s.error()));
    BrowserWindow::Options o;
    o.userDataDir = options_.dataDir.empty() ? DefaultDataDir() : win::Widen(options_.dataDir);
    o.width = options_.width;
    o.height = options_.height;
    o.chinese = isChineseLang();
    o.onClosedByUser = [this] { post([this] { closedByUser(); }); };
    browser_ = std::make_unique<BrowserWindow>(std::move(o));

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kShellWindowClass;
    wc.hIcon = ::LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));
    if (::RegisterClassExW(&wc) == 0) {
      return Error(Format("RegisterClassEx: %s", win::ErrorText(::GetLastError())));
    }
    // Never shown: it receives the close request that taskkill and the
    // session's end send to top-level windows, and names the program.
    hwnd_ = ::CreateWindowExW(0, kShellWindowClass, win::Widen(options_.title).c_str(),
                              WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, this);
    if (hwnd_ == nullptr) {
      return Error(Format("CreateWindowEx: %s", win::ErrorText(::GetLastError())));
    }
    return OkStatus();
  }

  void Run() {
    if (options_.showAtStart) Show();
    if (options_.onStartup) {
      std::thread([this] { options_.onStartup(this); }).detach();
    }
    RunUiLoop();
    if (options_.onShutdown) options_.onShutdown(this);
  }

  // ShellContext
  void SetTitle(const std::string& title) override {
    // The browser window shows the page's own title; the shell's window
    // (which task lists name) takes this one.
    post([this, title] { ::SetWindowTextW(hwnd_, win::Widen(title).c_str()); });
  }
  void Show() override {
    post([this] {
      Status s = browser_->Show([this] { return server_.NewPageUrl(); });
      if (!s.ok()) Logf("[App] 显示窗口失败: %v", s.error());
    });
  }
  void Hide() override {
    post([this] { browser_->Close(); });
  }
  void Minimize() override {
    post([this] { browser_->Minimize(); });
  }
  void Quit() override {
    post([this] { quit(); });
  }
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    server_.Emit(name, payload);
  }
  bool OpenUri(const std::string& uri) override {
    if (Status s = BrowserWindow::OpenWithDefault(uri); !s.ok()) {
      Logf("[App] 打开地址失败: %s: %v", uri, s.error());
    }
    return true;
  }

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<PageWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case WM_CLOSE:
        // Asked from outside (taskkill, the session's end): the program ends
        // as a quit from the tray does, hooks included.
        if (self->options_.onQuitSignal) {
          self->options_.onQuitSignal(self);
        } else {
          self->quit();
        }
        return 0;
      case WM_QUERYENDSESSION:
        return TRUE;
      default:
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  // Runs `task` on the UI thread, after every task posted before it.
  static void post(std::function<void()> task) { RunOnUiThread(std::move(task)); }

  // A quit request: the before-close hook may keep the program running.
  void quit() {
    if (quitting_) return;
    if (options_.onBeforeClose && options_.onBeforeClose(this)) return;
    quitting_ = true;
    browser_->Close();
    QuitUiLoop(0);
  }

  // The user closed the browser window: hidden while the tray can bring it
  // back, otherwise a quit request.
  void closedByUser() {
    if (options_.hideOnClose && options_.hideOnClose()) return;
    quit();
  }

  const WindowOptions options_;
  PageServer server_;
  std::unique_ptr<BrowserWindow> browser_;
  HWND hwnd_ = nullptr;
  bool quitting_ = false;  // UI thread only
};

// The window once it exists, for a later start that hands over to this one.
std::atomic<PageWindow*> runningWindow{nullptr};

}  // namespace

Result<std::optional<RunOutcome>> ClaimSingleInstance(const std::string& id,
                                                      const std::vector<std::string>& args) {
  // A later start shows and raises the window: the user is looking for it.
  auto onHandover = [](const SingleInstance::Handover&) {
    if (PageWindow* w = runningWindow.load()) w->Show();
  };
  auto outcome = SingleInstance::Acquire(id, args, onHandover);
  if (!outcome.ok()) {
    if (SingleInstance::HeldByAnother(outcome.error())) return outcome.error();
    Logf("[App] 单实例锁不可用: %v", outcome.error());
    return std::optional<RunOutcome>();
  }
  if (outcome->secondary()) return std::optional<RunOutcome>(RunOutcome::kSecondInstance);
  // The lock stays held until the process ends.
  (void)outcome->instance.release();
  return std::optional<RunOutcome>();
}

Result<RunOutcome> RunMainWindow(const WindowOptions& options, int*, char***) {
  if (options.assets == nullptr || options.operations == nullptr) {
    return Error("窗口缺少页面或操作表");
  }
  if (!options.singleInstanceId.empty()) {
    auto claimed = ClaimSingleInstance(options.singleInstanceId, options.args);
    if (!claimed.ok()) return claimed.error();
    if (claimed->has_value()) return **claimed;
  }
  // Lives until the process ends: calls and events may still reach it from
  // other threads after the loop has returned.
  BindUiThread();
  auto* window = new PageWindow(options);
  if (Status s = window->Create(); !s.ok()) return s.error();
  runningWindow.store(window);
  window->Run();
  return RunOutcome::kQuit;
}

}  // namespace qelto
