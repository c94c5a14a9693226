/*
 * Shows one notification-area icon owned by a hidden top-level window that Run creates and whose
 * message loop it runs until Quit. Setters may be called on any thread: they update fields under
 * mu_ and then push icon and tooltip to the shell through applyIcon. They call it directly on the
 * window thread and post kApplyMessage from any other. Shell callbacks, menu picks and
 * TaskbarCreated come back through WndProc into handle, and picks and icon clicks become entry
 * numbers handed to clicks_. Quit posts kQuitMessage, which deletes the icon and destroys the
 * window so WM_DESTROY ends Run's loop; a Quit before the window exists makes Run return at once.
 */
#include "shell/tray_win.h"

#include <windowsx.h>

#include <algorithm>
#include <stdexcept>

#include "util/format.h"
#include "util/log.h"
#include "util/win_text.h"

namespace qelto {
namespace {

// Private window messages, distinct from kIconMessage (WM_APP + 1), so handle can tell all three
// apart.
constexpr UINT kQuitMessage = WM_APP + 2;
constexpr UINT kApplyMessage = WM_APP + 3;
// One class per process, shared by every WinTray window; Run tolerates it being registered
// already.
constexpr wchar_t kClassName[] = L"QeltoTrayWindow";

// Little-endian readers for the ICO directory; callers check first that the bytes exist.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// An icon of `size` pixels from the bytes of an ICO file (the smallest entry
// at least that big, else the biggest) or of a PNG. nullptr when they do not
// decode.
HICON IconFromImage(std::span<const uint8_t> image, int size) {
  const uint8_t* data = image.data();
  const size_t n = image.size();
  static constexpr uint8_t kPng[] = {0x89, 'P', 'N', 'G'};
  // Bytes starting with the PNG signature go whole to CreateIconFromResourceEx, which scales the
  // result to `size`.
  if (n >= 4 && std::equal(kPng, kPng + 4, data)) {
    return ::CreateIconFromResourceEx(const_cast<PBYTE>(data), static_cast<DWORD>(n), TRUE,
                                      0x00030000, size, size, LR_DEFAULTCOLOR);
  }
  // An ICO file begins with a reserved zero, type 1 and an entry count, and the 16-byte entries
  // after the 6-byte header must all fit in the data.
  if (n < 6 || U16(data) != 0 || U16(data + 2) != 1) return nullptr;
  const size_t count = U16(data + 4);
  if (n < 6 + 16 * count) return nullptr;
  int best = -1;
  int bestSize = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = data + 6 + 16 * i;
    // A width byte of 0 means 256 pixels.
    const int w = e[0] == 0 ? 256 : e[0];
    const uint32_t bytes = U32(e + 8);
    const uint32_t offset = U32(e + 12);
    // Entries whose image runs past the end are skipped; comparing with n - offset avoids
    // overflowing offset + bytes.
    if (offset > n || bytes > n - offset) continue;
    // Until an entry at least `size` wide is held, any wider one wins; after that only a narrower
    // one still at least `size` wins. For size 16 and widths 32, 16, 48, the loop takes 32, then
    // 16, and refuses 48. For size 48 and widths 16, 32, it ends on 32.
    const bool better = best < 0 || (bestSize < size ? w > bestSize : (w >= size && w < bestSize));
    if (better) {
      best = static_cast<int>(i);
      bestSize = w;
    }
  }
  // No entry lies inside the data.
  if (best < 0) return nullptr;
  const uint8_t* e = data + 6 + 16 * static_cast<size_t>(best);
  return ::CreateIconFromResourceEx(const_cast<PBYTE>(data + U32(e + 12)), U32(e + 8), TRUE,
                                    0x00030000, size, size, LR_DEFAULTCOLOR);
}

}  // namespace

WinTray::WinTray(int iconResource) : iconResource_(iconResource) {}

// Only the icons this object decoded are destroyed; resourceIcon_ was loaded shared and is left
// alone.
WinTray::~WinTray() {
  Quit();
  std::lock_guard<std::mutex> lock(mu_);
  if (icon_ != nullptr) ::DestroyIcon(icon_);
  if (previousIcon_ != nullptr) ::DestroyIcon(previousIcon_);
}

HWND WinTray::window() {
  std::lock_guard<std::mutex> lock(mu_);
  return hwnd_;
}

WinTray::NotifyCounts WinTray::counts() {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

bool WinTray::IconShown() {
  std::lock_guard<std::mutex> lock(mu_);
  return shown_;
}

void WinTray::Run(std::function<void()> onReady, std::function<void()> onExit) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  // Explorer broadcasts it to top-level windows when it (re)starts.
  taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WndProc;
  wc.hInstance = instance;
  wc.lpszClassName = kClassName;
  // A second WinTray in the same process finds the class registered already, which is not an
  // error.
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    throw std::runtime_error(Format("RegisterClassEx: %s", win::ErrorText(::GetLastError())));
  }
  // Top-level and never shown: message-only windows miss the broadcast.
  const HWND hwnd = ::CreateWindowExW(0, kClassName, L"QeLTO Desktop", WS_OVERLAPPED, 0, 0, 0, 0,
                                      nullptr, nullptr, instance, this);
  if (hwnd == nullptr) {
    throw std::runtime_error(Format("CreateWindowEx: %s", win::ErrorText(::GetLastError())));
  }
  // The small-icon size, used for the resource icon here and for every SetIcon image.
  const int size = ::GetSystemMetrics(SM_CXSMICON);
  HICON fromResources = nullptr;
  if (iconResource_ != 0) {
    fromResources = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(iconResource_),
                                                    IMAGE_ICON, size, size, LR_SHARED));
  }
  // hwnd_ is published under the lock that also reads quit_. A racing Quit therefore either sees
  // hwnd_ and posts kQuitMessage, or leaves quit_ set for Run to see here.
  bool quitEarly;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hwnd_ = hwnd;
    threadId_ = ::GetCurrentThreadId();
    resourceIcon_ = fromResources;
    quitEarly = quit_;
  }
  // After an early Quit the window is destroyed and the loop is skipped, but onExit still runs.
  if (!quitEarly) {
    addIcon();
    // Without a notification area yet (Explorer still starting), the icon
    // comes with "TaskbarCreated"; the menu is built all the same.
    if (!IconShown()) Logf("[tray] 无法添加托盘图标, 等待任务栏");
    onReady();
  } else {
    ::DestroyWindow(hwnd);
  }
  // Quit() posts kQuitMessage, which removes the icon and destroys the
  // window; WM_DESTROY ends this loop.
  MSG msg;
  while (!quitEarly && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  if (onExit) onExit();
}

LRESULT CALLBACK WinTray::WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // lpCreateParams is the `this` passed to CreateWindowExW; keeping it in the user data lets the
  // static procedure reach the object.
  if (msg == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<WinTray*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Messages arriving before WM_NCCREATE find no object and get default handling, as does
  // WM_NCCREATE itself so creation goes on.
  if (self == nullptr || msg == WM_NCCREATE) return ::DefWindowProcW(hwnd, msg, wp, lp);
  // Window messages must not unwind into the system's code.
  try {
    return self->handle(hwnd, msg, wp, lp);
  } catch (const std::exception& e) {
    Logf("[tray] systray panic: %v", e.what());
  } catch (...) {
    Logf("[tray] systray panic: %v", "unknown exception");
  }
  // After a logged exception the message counts as handled with 0.
  return 0;
}

LRESULT WinTray::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // The nonzero test keeps WM_NULL, which showMenu posts, from being taken for TaskbarCreated when
  // registration returned 0.
  if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
    // A new Explorer knows no icons; one that still shows ours would refuse
    // a second add, so drop it first.
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
    {
      // The delete above bypasses notify, so shown_ is cleared here, and counts_ records only the
      // add that follows.
      std::lock_guard<std::mutex> lock(mu_);
      shown_ = false;
    }
    addIcon();
    return 0;
  }
  switch (msg) {
    case kIconMessage: {
      // With NOTIFYICON_VERSION_4 the low word of lp is the event, and wp holds WM_CONTEXTMENU's
      // anchor point; WM_RBUTTONUP carries none, so the cursor position is used.
      const UINT event = LOWORD(lp);
      if (event == WM_CONTEXTMENU || event == WM_RBUTTONUP) {
        POINT pt;
        if (event == WM_CONTEXTMENU) {
          pt = {GET_X_LPARAM(wp), GET_Y_LPARAM(wp)};
        } else {
          ::GetCursorPos(&pt);
        }
        showMenu(pt.x, pt.y);
      } else if (event == NIN_SELECT || event == NIN_KEYSELECT) {
        activateDefault();
      }
      return 0;
    }
    case WM_COMMAND: {
      // Ids map back from kFirstCommand: id 101 is entry 1, while ids below 100 give a negative
      // number and are dropped, as is anything with a nonzero high word.
      const int number = static_cast<int>(LOWORD(wp)) - static_cast<int>(kFirstCommand);
      if (HIWORD(wp) == 0 && number >= 0) clicks_.TrySend(number);
      return 0;
    }
    case kApplyMessage:
      applyIcon();
      return 0;
    // DestroyWindow leads to WM_DESTROY, whose PostQuitMessage ends Run's loop.
    case kQuitMessage:
      removeIcon();
      ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// A failed call is counted and leaves shown_ as it was; NIM_SETVERSION and the TaskbarCreated
// delete do not come through here.
void WinTray::notify(DWORD what, NOTIFYICONDATAW* data) {
  const BOOL ok = ::Shell_NotifyIconW(what, data);
  std::lock_guard<std::mutex> lock(mu_);
  if (!ok) {
    ++counts_.failed;
    return;
  }
  if (what == NIM_ADD) {
    ++counts_.added;
    shown_ = true;
  } else if (what == NIM_MODIFY) {
    ++counts_.modified;
  } else if (what == NIM_DELETE) {
    ++counts_.deleted;
    shown_ = false;
  }
}

void WinTray::addIcon() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  {
    std::lock_guard<std::mutex> lock(mu_);
    nid.hWnd = hwnd_;
    // The icon from SetIcon wins over the resource icon; when both are null the icon is added
    // blank.
    nid.hIcon = icon_ != nullptr ? icon_ : resourceIcon_;
    // Copying at most size - 1 characters leaves the last element zero from the value-initialised
    // struct, so szTip stays terminated.
    wcsncpy(nid.szTip, tooltip_.c_str(), std::size(nid.szTip) - 1);
  }
  nid.uID = kIconId;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  nid.uCallbackMessage = kIconMessage;
  notify(NIM_ADD, &nid);
  // The version is set only on an icon the shell accepted.
  if (!IconShown()) return;
  // Version 4: WM_CONTEXTMENU for the menu, NIN_SELECT for a click.
  nid.uVersion = NOTIFYICON_VERSION_4;
  ::Shell_NotifyIconW(NIM_SETVERSION, &nid);
}

void WinTray::applyIcon() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!shown_) return;  // added with what is current once the taskbar is back
    nid.hWnd = hwnd_;
    nid.hIcon = icon_ != nullptr ? icon_ : resourceIcon_;
    wcsncpy(nid.szTip, tooltip_.c_str(), std::size(nid.szTip) - 1);
  }
  nid.uID = kIconId;
  nid.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  notify(NIM_MODIFY, &nid);
}

void WinTray::removeIcon() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With no shown icon there is nothing to delete, and no failure is counted.
    if (!shown_) return;
    nid.hWnd = hwnd_;
  }
  nid.uID = kIconId;
  notify(NIM_DELETE, &nid);
}

void WinTray::requestApply() {
  HWND hwnd;
  DWORD thread;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hwnd = hwnd_;
    thread = threadId_;
  }
  if (hwnd == nullptr) return;  // Run adds the icon with what is set by then
  // On the window thread the modify runs now; elsewhere it waits for the posted kApplyMessage, in
  // order with the other queued messages.
  if (thread == ::GetCurrentThreadId()) {
    applyIcon();
  } else {
    ::PostMessageW(hwnd, kApplyMessage, 0, 0);
  }
}

void WinTray::SetIcon(std::span<const uint8_t> image) {
  // Decoding happens before the lock, so a bad image leaves icon_ and the shell untouched.
  const HICON icon = IconFromImage(image, ::GetSystemMetrics(SM_CXSMICON));
  if (icon == nullptr) {
    Logf("[tray] 无法读取托盘图标图像");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The old icon may still be drawn until the modify has run; keep it
    // until the next change replaces this one.
    if (previousIcon_ != nullptr) ::DestroyIcon(previousIcon_);
    // Example: after SetIcon with A, then B, then C, A has been destroyed, previousIcon_ holds B
    // and icon_ holds C.
    previousIcon_ = icon_;
    icon_ = icon;
  }
  requestApply();
}

void WinTray::SetTooltip(const std::string& text) {
  std::wstring wide = win::Widen(text);
  // 127 UTF-16 units, leaving room in szTip for the terminator that addIcon and applyIcon keep.
  if (wide.size() > 127) wide.resize(127);
  {
    std::lock_guard<std::mutex> lock(mu_);
    tooltip_ = std::move(wide);
  }
  requestApply();
}

int WinTray::AddMenuItem(const std::string& title, const std::string& tooltip) {
  std::lock_guard<std::mutex> lock(mu_);
  // Separators take no number: Show, Hide, separator, Quit get 0, 1 and 2, and so menu ids 100,
  // 101 and 102.
  const int number = nextNumber_++;
  entries_.push_back({title, tooltip, number});
  return number;
}

void WinTray::AddSeparator() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back({"", "", -1});
}

void WinTray::showMenu(int x, int y) {
  std::vector<Entry> entries;
  HWND hwnd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The copy lets mu_ be released before TrackPopupMenuEx runs its own message loop, which can
    // dispatch kApplyMessage and lock mu_ again.
    entries = entries_;
    hwnd = hwnd_;
  }
  if (entries.empty()) return;
  const HMENU menu = ::CreatePopupMenu();
  if (menu == nullptr) return;
  bool first = true;
  for (const Entry& e : entries) {
    if (e.number < 0) {
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    ::AppendMenuW(menu, MF_STRING, kFirstCommand + static_cast<UINT>(e.number),
                  win::Widen(e.title).c_str());
    // The first real entry is the default, the same one activateDefault picks for a click on the
    // icon.
    if (first) ::SetMenuDefaultItem(menu, kFirstCommand + static_cast<UINT>(e.number), FALSE);
    first = false;
  }
  // Without the foreground the menu would not close when the user clicks
  // elsewhere; the empty message after it lets a second open work at once.
  ::SetForegroundWindow(hwnd);
  // Without TPM_RETURNCMD the pick arrives at hwnd as WM_COMMAND and goes through handle; the
  // menu's bottom edge sits at y.
  const UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  ::TrackPopupMenuEx(menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, x, y, hwnd, nullptr);
  ::PostMessageW(hwnd, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
}

void WinTray::activateDefault() {
  int number = -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The same choice as the default entry in showMenu; with only separators nothing is sent.
    for (const Entry& e : entries_) {
      if (e.number >= 0) {
        number = e.number;
        break;
      }
    }
  }
  if (number >= 0) clicks_.TrySend(number);
}

void WinTray::Quit() {
  HWND hwnd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the first call acts, so the destructor's Quit after an explicit one changes nothing.
    if (quit_) return;
    quit_ = true;
    hwnd = hwnd_;
  }
  clicks_.Close();
  // Without a window nothing is posted; Run then sees quit_ and never enters its loop.
  if (hwnd != nullptr) ::PostMessageW(hwnd, kQuitMessage, 0, 0);
}

}  // namespace qelto
