#ifndef QELTO_SHELL_BROWSER_WINDOW_WIN_H_
#define QELTO_SHELL_BROWSER_WINDOW_WIN_H_

// Windows only: the page shown in a browser window of its own. Microsoft
// Edge, found through the App Paths registry key, opens it as an app window
// (no tabs, no address bar) in a private profile, so the window is a process
// of its own that can be raised and closed; without Edge the default browser
// opens it, and when neither Edge nor the WebView2 runtime is installed the
// runtime's download is offered first.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/mutex.h"
#include "util/result.h"

namespace qelto {

// The two registry hives the lookups read: the user's and the machine's.
// Tests give private keys of their own in their place.
struct RegistryRoots {
  HKEY user = HKEY_CURRENT_USER;
  HKEY machine = HKEY_LOCAL_MACHINE;
};

// Where App Paths registers msedge.exe, below either root.
inline constexpr wchar_t kEdgeAppPathKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
// The WebView2 runtime's client id in the Edge updater's keys.
inline constexpr wchar_t kWebView2ClientKey[] =
    L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// The runtime's download page (the Evergreen bootstrapper).
inline constexpr char kWebView2DownloadUrl[] =
    "https://go.microsoft.com/fwlink/p/?LinkId=2124703";

// The path of msedge.exe that App Paths names, the user's entry before the
// machine's; an entry whose file does not exist is passed over.
std::optional<std::wstring> FindEdge(const RegistryRoots& roots);

// Whether the WebView2 runtime is installed: a version ("pv") other than
// empty or 0.0.0.0 under the runtime's client key, per machine (the 32-bit
// view, then the 64-bit one) or per user.
bool WebView2RuntimeFound(const RegistryRoots& roots);

// One argument quoted for CommandLineToArgvW and the C runtime: quotes only
// where needed, backslashes doubled before a quote.
std::wstring QuoteArgument(const std::wstring& arg);

// The command line that opens `url` as Edge's 400x600 app window in the
// profile folder `userDataDir`.
std::wstring EdgeAppCommandLine(const std::wstring& edge, const std::string& url,
                                const std::wstring& userDataDir);

// The download offer's title and text, in Chinese or English.
struct DownloadOffer {
  std::string title;
  std::string text;
};
DownloadOffer WebView2DownloadOffer(bool chinese);

// Shows, raises and closes the page's browser window. Thread-safe; every
// method may block briefly (process start, window enumeration).
class BrowserWindow {
 public:
  struct Options {
    RegistryRoots roots;
    // Edge's profile folder (made when missing).
    std::wstring userDataDir;
    int width = 400;
    int height = 600;
    // Language of the download offer.
    bool chinese = false;
    // Asks the user whether to open the runtime's download; true opens it.
    // Default: a Yes/No message box.
    std::function<bool(const DownloadOffer&)> askDownload;
    // Runs on a thread of the launcher when the Edge window's process ends
    // without Close() having asked for it (the user closed the window).
    std::function<void()> onClosedByUser;
  };
  explicit BrowserWindow(Options options);
  // Waits for the watcher threads; leaves the window open.
  ~BrowserWindow();
  BrowserWindow(const BrowserWindow&) = delete;
  BrowserWindow& operator=(const BrowserWindow&) = delete;

  // Raises the Edge window when it is open; otherwise opens `url()`'s
  // answer: in Edge's app window, else in the default browser (after the
  // download offer when the WebView2 runtime is missing too). `url` is asked
  // only when a window is opened, so each opening gets a fresh address.
  Status Show(const std::function<Result<std::string>()>& url) EXCLUDES(mu);
  // Closes the Edge window (its process ends with it). The default browser's
  // tab cannot be told apart and stays.
  void Close() EXCLUDES(mu);
  void Minimize() EXCLUDES(mu);
  // Whether an Edge window of ours runs.
  bool IsOpen() EXCLUDES(mu);
  // Its process id, 0 when none runs (tests).
  DWORD ProcessId() EXCLUDES(mu);

  // Opens `target` (a web address) with the default handler.
  static Status OpenWithDefault(const std::string& target);

 private:
  bool runningLocked() REQUIRES(mu);
  Status launchEdgeLocked(const std::wstring& edge, const std::string& url) REQUIRES(mu);
  void watch(HANDLE process, unsigned generation) EXCLUDES(mu);

  const Options options_;
  // Set by the destructor: the watchers stop waiting.
  const HANDLE stop_;
  Mutex mu;
  HANDLE process GUARDED_BY(mu) = nullptr;
  DWORD processId GUARDED_BY(mu) = 0;
  // Counts the Edge processes started; a watcher reports only for the
  // current one, and only when Close() did not end it.
  unsigned generation GUARDED_BY(mu) = 0;
  bool closing GUARDED_BY(mu) = false;
  std::vector<std::thread> watchers GUARDED_BY(mu);
};

}  // namespace qelto

#endif  // QELTO_SHELL_BROWSER_WINDOW_WIN_H_
