#ifndef QELTO_SHELL_TRAY_H_
#define QELTO_SHELL_TRAY_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell_context.h"
#include "util/mutex.h"

namespace qelto {

// The click signals of one tray menu, shared by its entries. A click reaches
// the loop only if the loop is waiting in Receive() at that moment; a click
// that comes while it is busy with the previous one, or after it has left, is
// dropped. Thread-safe.
class ClickChannel {
 public:
  // Hands the click on `entry` to a waiting receiver. Returns false when the
  // click was dropped (nobody waiting, one click already on its way, or the
  // channel closed).
  bool TrySend(int entry);
  // Waits for the next click and returns its entry; -1 once Close() was called.
  int Receive();
  // Wakes a waiting receiver with -1; every later Receive() returns -1 at once.
  void Close();
  // True while a receiver waits and no click is on its way to it (tests).
  bool ReceiverWaiting();
  // Waits up to `timeout` for a receiver, then hands it the click. Returns
  // false when none came. For tests, which must not lose clicks to timing.
  bool SendWhenReceiverWaits(int entry, std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;          // a receiver waits for a click
  std::optional<int> slot_;       // the click handed to it
  bool closed_ = false;
};

// What the tray needs of the platform's tray facility. One facility per
// process, used by one Tray.
class TrayFacility {
 public:
  virtual ~TrayFacility() = default;

  // Registers the icon, calls `onReady` once the icon is up, then runs the
  // tray's message loop on the calling thread until Quit(); calls `onExit`
  // before returning. A failure is reported by throwing; the caller contains
  // it.
  virtual void Run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  // Sets the icon from the bytes of an image file (ICO or PNG).
  virtual void SetIcon(std::span<const uint8_t> image) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // Adds an entry at the end of the menu and returns its number; clicks on it
  // arrive on Clicks() with that number.
  virtual int AddMenuItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void AddSeparator() = 0;
  virtual ClickChannel& Clicks() = 0;
  // Whether a tray host shows the icon now, so that the menu can bring a
  // hidden window back. A facility that cannot tell answers true.
  virtual bool IconShown() { return true; }
  // Removes the icon and ends Run(); calling it again does nothing.
  virtual void Quit() = 0;
};

// The context the tray works with: the shell to show and hide the window
// with, and what the Quit entry runs. Either may be absent; the matching
// click then does nothing.
struct trayCtx {
  ShellContext* shellCtx = nullptr;
  std::function<void()> onQuit;
};

// The two images the tray icon may show, laid into the program at build time.
struct TrayImages {
  std::span<const uint8_t> ico;  // first choice: one 128x128 32-bit entry
  std::span<const uint8_t> png;  // used only when `ico` is empty: 48x48 RGBA
};

// The tray icon with its Show / Hide / Quit menu. One per process.
// Thread-safe: setupTray runs on the shell's start-up thread, trayOnReady on
// the facility's thread, the click loop on its own thread and teardownTray on
// the shell's thread; `trayMu` guards the context and the ready flag and is
// never held across a call into the facility or the shell.
class Tray {
 public:
  // *facility must outlive the Tray.
  Tray(TrayFacility* facility, TrayImages images);
  // Quits the facility and waits for the tray's threads (tests; the program
  // never destroys its tray).
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Sets the started flag, stores the context and starts the facility on a
  // thread of its own; returns without waiting. A failure inside the facility
  // is logged as "[tray] systray panic: %v" and ends only the tray.
  void setupTray(ShellContext* shellCtx, std::function<void()> onQuit) EXCLUDES(trayMu);
  // Called by the facility once the icon is up: icon, tooltip, the four menu
  // items in the language of isChineseLang(), then the click loop.
  void trayOnReady() EXCLUDES(trayMu);
  // Tells the facility to quit if the menu was built; otherwise does nothing.
  // The facility is told once, however often this runs.
  void teardownTray() EXCLUDES(trayMu);

  // The connection as the tray's tooltip tells it ("QeLTO Desktop" followed
  // by the state in the language of isChineseLang()). Kept until the icon is
  // up when called before. Any thread.
  enum class Connection { kUnknown, kConnected, kReconnecting, kDisconnected };
  void setConnection(Connection state) EXCLUDES(trayMu);

  // The tray started flag: set by setupTray, never cleared.
  bool started() const { return trayStarted.load(); }
  // True while the tray is started and a tray host shows its icon (the
  // facility's word); a window hidden now can be brought back by the menu.
  bool iconShown() { return started() && facility->IconShown(); }
  bool ready() EXCLUDES(trayMu);

 private:
  void clickLoop(std::optional<trayCtx> ctx, int show, int hide, int quit);

  // Constant after construction
  TrayFacility* const facility;
  const TrayImages images;

  std::atomic<bool> trayStarted{false};
  // The facility is told to quit at most once.
  std::atomic<bool> quitSent{false};

  Mutex trayMu;
  std::optional<trayCtx> current GUARDED_BY(trayMu);
  bool trayReady GUARDED_BY(trayMu) = false;
  Connection connection GUARDED_BY(trayMu) = Connection::kUnknown;

  // The facility's run and the click loop; joined by the destructor.
  std::mutex threadsMu;
  std::vector<std::thread> threads;
};

// True when LANG is at least two characters long and begins with "zh"
// (lower case, compared exactly). On Windows, where LANG is rarely set, an
// unset or empty LANG leaves the choice to the user's UI language
// (GetUserDefaultUILanguage is Chinese). tray_lang_posix.cc, tray_lang_win.cc.
bool isChineseLang();

}  // namespace qelto

#endif  // QELTO_SHELL_TRAY_H_
