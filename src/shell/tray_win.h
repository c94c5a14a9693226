#ifndef QELTO_SHELL_TRAY_WIN_H_
#define QELTO_SHELL_TRAY_WIN_H_

// Windows only.

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "shell/tray.h"

namespace qelto {

// The tray facility of Windows: one notification-area icon
// (Shell_NotifyIconW, NOTIFYICON_VERSION_4) owned by a hidden top-level
// window that Run makes on its own thread and whose message loop it runs.
// A right click (or the context-menu key) opens the menu as a popup menu; a
// left click, a double click or Enter on the icon acts as the menu's first
// entry, which the menu shows as its default (in the program, Show). Menu
// entries have no tooltips on Windows: their tooltips are kept, not shown.
// When Explorer restarts ("TaskbarCreated") the icon is added again.
//
// Thread-safe: the methods may be called from any thread; what touches the
// icon runs on Run's thread (posted to the window when called elsewhere).
class WinTray : public TrayFacility {
 public:
  // The messages the window understands, for the shell and for tests that
  // act as Explorer would.
  static constexpr UINT kIconMessage = WM_APP + 1;  // the icon's callback message
  static constexpr UINT kIconId = 1;                // the icon's uID
  static constexpr UINT kFirstCommand = 100;        // WM_COMMAND id of entry 0
  // The icon group of the program's resources (win/qeltodesktop.rc.in).
  static constexpr int kAppIcon = 1;

  // `iconResource`: the icon group of the program's resources that the icon
  // shows until SetIcon replaces it (0: none, the icon starts blank).
  explicit WinTray(int iconResource = 0);
  ~WinTray() override;
  WinTray(const WinTray&) = delete;
  WinTray& operator=(const WinTray&) = delete;

  // Throws std::runtime_error when the window or the icon cannot be made.
  void Run(std::function<void()> onReady, std::function<void()> onExit) override;
  // Takes an ICO file (the entry nearest to the notification area's icon
  // size) or a PNG; an image that does not decode is logged and ignored.
  void SetIcon(std::span<const uint8_t> image) override;
  // Truncated to the 127 characters the notification area shows.
  void SetTooltip(const std::string& text) override;
  int AddMenuItem(const std::string& title, const std::string& tooltip) override;
  void AddSeparator() override;
  ClickChannel& Clicks() override { return clicks_; }
  // True while the icon is in the notification area (the last add
  // succeeded and it was not removed since).
  bool IconShown() override;
  void Quit() override;

  // The window that owns the icon; nullptr until Run has made it.
  HWND window();

  // How the icon calls went: successful adds, modifies and deletes, and
  // calls that failed. For tests and logs.
  struct NotifyCounts {
    int added = 0, modified = 0, deleted = 0, failed = 0;
  };
  NotifyCounts counts();

  struct Entry {
    std::string title;  // empty for a separator
    std::string tooltip;
    int number;         // what Clicks() delivers; -1 for a separator
  };

 private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  // Window thread only.
  void addIcon();
  void applyIcon();
  void removeIcon();
  void showMenu(int x, int y);
  void activateDefault();
  void notify(DWORD what, NOTIFYICONDATAW* data);
  // Runs applyIcon on the window's thread.
  void requestApply();

  const int iconResource_;
  ClickChannel clicks_;
  UINT taskbarCreated_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  HWND hwnd_ = nullptr;
  DWORD threadId_ = 0;
  HICON icon_ = nullptr;          // ours to destroy
  HICON previousIcon_ = nullptr;  // the one before, until the next change
  HICON resourceIcon_ = nullptr; // shared, not destroyed
  std::wstring tooltip_;
  std::vector<Entry> entries_;
  int nextNumber_ = 0;
  bool shown_ = false;
  bool quit_ = false;
  NotifyCounts counts_;
};

}  // namespace qelto

#endif  // QELTO_SHELL_TRAY_WIN_H_
