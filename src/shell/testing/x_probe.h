#ifndef QELTO_SHELL_TESTING_X_PROBE_H_
#define QELTO_SHELL_TESTING_X_PROBE_H_

#include <chrono>
#include <memory>
#include <string>

#include "util/result.h"

namespace qelto::testing {

// A second X client on a test's display that does what a user and a window
// manager would: finds the program's window, presses its close button,
// right-clicks (XTest), and watches what the window then asks for. Without a
// window manager nothing acts on an iconify request, so the probe records it
// itself. Not thread-safe: one test thread drives it.
class XProbe {
 public:
  static Result<std::unique_ptr<XProbe>> Open(const std::string& display);
  ~XProbe();
  XProbe(const XProbe&) = delete;
  XProbe& operator=(const XProbe&) = delete;

  // The top-level window whose name starts with `prefix`; 0 when none
  // appeared in time.
  unsigned long WaitForWindow(const std::string& prefix, std::chrono::milliseconds timeout);
  // Sends WM_DELETE_WINDOW, as a window manager does for the close button.
  void Close(unsigned long window);

  enum class Outcome { kNone, kHidden, kMinimized };
  // After Close: waits until the window is unmapped (hidden) or asks to be
  // iconified (minimised, WM_CHANGE_STATE to IconicState).
  Outcome WaitCloseOutcome(unsigned long window, std::chrono::milliseconds timeout);
  // Waits until the window is mapped and viewable.
  bool WaitViewable(unsigned long window, std::chrono::milliseconds timeout);
  bool Viewable(unsigned long window);
  // True when `window` is above `other` in the stacking order of the root.
  bool IsAbove(unsigned long window, unsigned long other);
  // A plain window of the probe's own covering the screen's top-left corner.
  unsigned long MapCover(int width, int height);

  // Right-clicks at (x, y) inside `window`.
  void RightClick(unsigned long window, int x, int y);
  // Presses and releases Escape.
  void PressEscape();
  // Waits for a popup menu window (_NET_WM_WINDOW_TYPE_POPUP_MENU or
  // _DROPDOWN_MENU) to be mapped; false when none came in time.
  bool WaitPopupMenu(std::chrono::milliseconds timeout);
  // Waits until no popup menu window is mapped.
  bool WaitNoPopupMenu(std::chrono::milliseconds timeout);

 private:
  XProbe() = default;
  bool isPopupMenu(unsigned long window);
  // Handles the display's pending events, waiting up to `timeout` for one.
  void pump(std::chrono::milliseconds timeout);

  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace qelto::testing

#endif  // QELTO_SHELL_TESTING_X_PROBE_H_
