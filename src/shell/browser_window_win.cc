/*
 * Opens the page in a window of its own on Windows and keeps track of it. Registry lookups decide
 * between Edge's app window and the default browser, and QuoteArgument and EdgeAppCommandLine
 * build Edge's command line. BrowserWindow keeps the launched Edge process's handle, id and a
 * generation counter under mu. A launch that becomes the current process starts a watcher thread,
 * which waits for that process or the stop event and reports a close only for the newest process
 * that Close() did not end. Show, Close and Minimize act on that process's visible top-level
 * windows, found by enumeration. The destructor signals stop_ and joins every watcher.
 */
#include "shell/browser_window_win.h"

#include <shellapi.h>
#include <shlobj.h>

#include <filesystem>
#include <vector>

#include "util/format.h"
#include "util/log.h"
#include "util/win_text.h"

namespace qelto {
namespace {

// A value of `name` (empty: the key's default) below root\subkey, as text;
// REG_EXPAND_SZ is expanded. `view` picks the 32- or 64-bit registry view.
std::optional<std::wstring> ReadString(HKEY root, const std::wstring& subkey, const wchar_t* name,
                                       REGSAM view = 0) {
  HKEY key = nullptr;
  // A key that is missing or cannot be opened gives nullopt. `view` is ORed into the access mask,
  // so KEY_WOW64_32KEY or KEY_WOW64_64KEY picks the view.
  if (::RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD type = 0;
  DWORD bytes = 0;
  // The first query passes no buffer and only learns the value's type and its size in bytes.
  LSTATUS rc = ::RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes);
  std::wstring value;
  // Only string types are read. Any other type, a missing value, or a size of zero ends as
  // ERROR_FILE_NOT_FOUND and so as nullopt.
  if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && bytes > 0) {
    // Room for one wchar_t more than the reported size, since a stored string need not end with a
    // terminator. For example, 10 bytes gives room for 6 characters.
    value.resize(bytes / sizeof(wchar_t) + 1);
    // bytes now tells the second query the buffer's full size.
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    rc = ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                            &bytes);
    // The second query sets bytes to what it wrote; every trailing terminator is then dropped. If
    // the query fails, the text is emptied and rc makes the function return nullopt.
    value.resize(rc == ERROR_SUCCESS ? bytes / sizeof(wchar_t) : 0);
    while (!value.empty() && value.back() == L'\0') value.pop_back();
  } else {
    rc = ERROR_FILE_NOT_FOUND;
  }
  ::RegCloseKey(key);
  // The key has been closed on every path that opened it.
  if (rc != ERROR_SUCCESS) return std::nullopt;
  if (type == REG_EXPAND_SZ) {
    // Called with no buffer, this returns the size needed, terminator included.
    const DWORD need = ::ExpandEnvironmentStringsW(value.c_str(), nullptr, 0);
    if (need > 0) {
      std::wstring expanded(need, L'\0');
      const DWORD got = ::ExpandEnvironmentStringsW(value.c_str(), expanded.data(), need);
      // got counts the terminator, hence got - 1. If expansion fails, the unexpanded text is
      // returned.
      if (got > 0 && got <= need) {
        expanded.resize(got - 1);
        value = std::move(expanded);
      }
    }
  }
  return value;
}

// A path counts only if it exists and is not a directory.
bool IsFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Trims spaces and tabs at both ends, then removes one pair of enclosing double quotes. For
// example, ` "C:\a b\x.exe" ` gives C:\a b\x.exe. A quote on one side only is kept.
std::wstring Unquote(std::wstring s) {
  while (!s.empty() && (s.back() == L' ' || s.back() == L'\t')) s.pop_back();
  size_t start = 0;
  while (start < s.size() && (s[start] == L' ' || s[start] == L'\t')) ++start;
  s.erase(0, start);
  if (s.size() >= 2 && s.front() == L'"' && s.back() == L'"') s = s.substr(1, s.size() - 2);
  return s;
}

bool HasVersion(const std::optional<std::wstring>& pv) {
  return pv.has_value() && !pv->empty() && *pv != L"0.0.0.0";
}

// Passed through EnumWindows' LPARAM: the process to look for, and the windows found so far.
struct WindowSearch {
  DWORD pid;
  std::vector<HWND> found;
};

// Keeps windows of that process that are visible and have no owner, leaving out owned windows such
// as dialogs. Returning TRUE lets the enumeration run over every top-level window.
BOOL CALLBACK CollectWindow(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<WindowSearch*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  if (pid == search->pid && ::IsWindowVisible(hwnd) && ::GetWindow(hwnd, GW_OWNER) == nullptr) {
    search->found.push_back(hwnd);
  }
  return TRUE;
}

// The visible top-level windows of process `pid`.
std::vector<HWND> WindowsOf(DWORD pid) {
  WindowSearch search{pid, {}};
  // pid 0 skips the enumeration and gives an empty list.
  if (pid != 0) ::EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Blocks until the user answers; only Yes counts as consent.
bool AskWithMessageBox(const DownloadOffer& offer) {
  return ::MessageBoxW(nullptr, win::Widen(offer.text).c_str(), win::Widen(offer.title).c_str(),
                       MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND) == IDYES;
}

}  // namespace

// The user's root is tried before the machine's. The key's default value (a null name) holds the
// path, quoted or not, and an entry whose file is missing falls through to the next root.
std::optional<std::wstring> FindEdge(const RegistryRoots& roots) {
  for (HKEY root : {roots.user, roots.machine}) {
    std::optional<std::wstring> path = ReadString(root, kEdgeAppPathKey, nullptr);
    if (!path) continue;
    std::wstring file = Unquote(*path);
    if (!file.empty() && IsFile(file)) return file;
  }
  return std::nullopt;
}

bool WebView2RuntimeFound(const RegistryRoots& roots) {
  // The same client key is read in three places, and one valid version in any of them is enough.
  const std::wstring client = std::wstring(L"Software\\") + kWebView2ClientKey;
  return HasVersion(ReadString(roots.machine, client, L"pv", KEY_WOW64_32KEY)) ||
         HasVersion(ReadString(roots.machine, client, L"pv", KEY_WOW64_64KEY)) ||
         HasVersion(ReadString(roots.user, client, L"pv"));
}

std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// The Edge path, the URL and the profile folder may contain spaces or quotes, so each is quoted;
// the fixed flags need no quoting.
std::wstring EdgeAppCommandLine(const std::wstring& edge, const std::string& url,
                                const std::wstring& userDataDir) {
  return QuoteArgument(edge) + L" " + QuoteArgument(L"--app=" + win::Widen(url)) +
         L" --window-size=400,600 " + QuoteArgument(L"--user-data-dir=" + userDataDir) +
         L" --no-first-run --no-default-browser-check";
}

DownloadOffer WebView2DownloadOffer(bool chinese) {
  if (chinese) {
    return {"QeLTO Desktop",
            "未找到 Microsoft Edge 或 WebView2 运行时，QeLTO Desktop 需要它来显示窗口。\n\n"
            "是否现在打开 WebView2 运行时的下载页面？\n"
            "（窗口暂时在默认浏览器中打开。）"};
  }
  return {"QeLTO Desktop",
          "Neither Microsoft Edge nor the WebView2 Runtime was found. QeLTO Desktop needs it to "
          "show its window.\n\n"
          "Open the WebView2 Runtime download page now?\n"
          "(Meanwhile the window opens in your default browser.)"};
}

// stop_ is a manual-reset event that starts unset, so once it is set it stays set and wakes every
// watcher, not just one.
BrowserWindow::BrowserWindow(Options options)
    : options_(std::move(options)), stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

// The threads are moved out under the lock but joined after it is released. A watcher takes mu
// itself before it returns, so joining while holding mu could wait forever.
BrowserWindow::~BrowserWindow() {
  if (stop_ != nullptr) ::SetEvent(stop_);
  std::vector<std::thread> threads;
  {
    MutexLock lock(&mu);
    threads.swap(watchers);
    // Only this object's handle is closed; the Edge process keeps running.
    if (process != nullptr) ::CloseHandle(process);
    process = nullptr;
  }
  for (std::thread& t : threads) t.join();
  if (stop_ != nullptr) ::CloseHandle(stop_);
}

// A process handle becomes signalled when the process ends, so a zero-length wait that times out
// means it still runs.
bool BrowserWindow::runningLocked() {
  return process != nullptr && ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

bool BrowserWindow::IsOpen() {
  MutexLock lock(&mu);
  // A running process is not enough: it must also show a visible top-level window.
  return runningLocked() && !WindowsOf(processId).empty();
}

DWORD BrowserWindow::ProcessId() {
  MutexLock lock(&mu);
  // A process that has ended reports 0 even before its watcher has noticed.
  return runningLocked() ? processId : 0;
}

Status BrowserWindow::OpenWithDefault(const std::string& target) {
  const HINSTANCE rc = ::ShellExecuteW(nullptr, L"open", win::Widen(target).c_str(), nullptr,
                                       nullptr, SW_SHOWNORMAL);
  // ShellExecuteW signals failure with a value of 32 or less in place of an instance handle.
  if (reinterpret_cast<INT_PTR>(rc) <= 32) {
    return Error(Format("ShellExecute: %s", win::ErrorText(::GetLastError())));
  }
  return OkStatus();
}

Status BrowserWindow::launchEdgeLocked(const std::wstring& edge, const std::string& url) {
  std::error_code ec;
  // A failure to make the folder is left in ec, and the launch goes ahead anyway.
  std::filesystem::create_directories(std::filesystem::path(options_.userDataDir), ec);
  std::wstring commandLine = EdgeAppCommandLine(edge, url, options_.userDataDir);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command-line buffer, so a modifiable copy is passed.
  if (!::CreateProcessW(edge.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &si, &pi)) {
    return Error(Format("启动 Edge 失败: %s", win::ErrorText(::GetLastError())));
  }
  ::CloseHandle(pi.hThread);
  ::AllowSetForegroundWindow(pi.dwProcessId);
  if (runningLocked()) {
    // Our profile's browser still runs without a window (background mode):
    // the new process hands the window to it and ends.
    ::CloseHandle(pi.hProcess);
    return OkStatus();
  }
  // The handle of an ended process is closed before it is replaced.
  if (process != nullptr) ::CloseHandle(process);
  process = pi.hProcess;
  processId = pi.dwProcessId;
  // Reset so that the new process's end counts as the user's, unless Close() sets it again.
  closing = false;
  // Each launch that takes ownership gets a new generation. A watcher of an older process then
  // sees a mismatch and stays silent.
  const unsigned mine = ++generation;
  // The watcher gets its own duplicate with only SYNCHRONIZE, so it can close that handle without
  // touching `process`, which mu guards. If duplication fails, no watcher runs and no close is
  // reported.
  HANDLE waitOn = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), process, ::GetCurrentProcess(), &waitOn, SYNCHRONIZE,
                    FALSE, 0);
  if (waitOn != nullptr) watchers.emplace_back([this, waitOn, mine] { watch(waitOn, mine); });
  return OkStatus();
}

// Waits for whichever comes first: the process ending or stop_. The duplicate handle is closed
// either way.
void BrowserWindow::watch(HANDLE handle, unsigned mine) {
  const HANDLE both[2] = {handle, stop_};
  const DWORD rc = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
  ::CloseHandle(handle);
  // Only the process's end goes on; stop_ or a failed wait returns quietly.
  if (rc != WAIT_OBJECT_0) return;
  bool byUser = false;
  {
    MutexLock lock(&mu);
    // Reports only when this watcher's process is still the current one and Close() did not ask
    // for the end.
    byUser = mine == generation && !closing;
  }
  // The callback runs after mu is released.
  if (byUser && options_.onClosedByUser) options_.onClosedByUser();
}

// Under mu: if Edge runs and has windows, they are restored and raised, and url() is never asked.
// Otherwise url() is asked, and Edge, if found, is launched while the lock is still held. Only
// when Edge is missing does Show leave the lock and fall back to the default browser.
Status BrowserWindow::Show(const std::function<Result<std::string>()>& url) {
  std::string address;
  {
    MutexLock lock(&mu);
    if (runningLocked()) {
      const std::vector<HWND> windows = WindowsOf(processId);
      // Lets the Edge process take the foreground, since SetForegroundWindow from this process
      // alone may be refused.
      if (!windows.empty()) {
        ::AllowSetForegroundWindow(processId);
        for (HWND hwnd : windows) {
          if (::IsIconic(hwnd)) ::ShowWindow(hwnd, SW_RESTORE);
          ::SetForegroundWindow(hwnd);
        }
        return OkStatus();
      }
    }
    // url() runs while mu is held.
    Result<std::string> made = url();
    // A failing url() is passed back as it is, and nothing is launched.
    if (!made.ok()) return made.error();
    address = std::move(made).value();
    // A running Edge with no window also reaches this point, and launchEdgeLocked handles that
    // case.
    if (std::optional<std::wstring> edge = FindEdge(options_.roots)) {
      return launchEdgeLocked(*edge, address);
    }
  }
  // No Edge: the default browser, after the offer when the runtime is
  // missing too. The question waits for the user, so no lock is held.
  Logf("[App] 未找到 Microsoft Edge, 用默认浏览器打开窗口");
  // The runtime is checked only on this fallback path; when it is installed, no question is asked.
  if (!WebView2RuntimeFound(options_.roots)) {
    Logf("[App] 未找到 WebView2 运行时, 提供下载");
    const DownloadOffer offer = WebView2DownloadOffer(options_.chinese);
    // options_.askDownload, when set, replaces the message box.
    const bool yes = options_.askDownload ? options_.askDownload(offer) : AskWithMessageBox(offer);
    if (yes) {
      // A failure to open the download page is only logged; the page's own address is still
      // opened.
      if (Status s = OpenWithDefault(kWebView2DownloadUrl); !s.ok()) {
        Logf("[App] 打开下载页面失败: %v", s.error());
      }
    }
  }
  // No process is recorded for this tab, so IsOpen stays false for it.
  return OpenWithDefault(address);
}

// closing is set before WM_CLOSE is posted, so this process's watcher does not report its end as
// the user's. PostMessageW does not wait for the window to close.
void BrowserWindow::Close() {
  MutexLock lock(&mu);
  if (!runningLocked()) return;
  closing = true;
  for (HWND hwnd : WindowsOf(processId)) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

// Minimises every visible top-level window of the current Edge process.
void BrowserWindow::Minimize() {
  MutexLock lock(&mu);
  if (!runningLocked()) return;
  for (HWND hwnd : WindowsOf(processId)) ::ShowWindow(hwnd, SW_MINIMIZE);
}

}  // namespace qelto
