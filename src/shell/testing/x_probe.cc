/*
 * A second X connection that watches and drives the test display. Open selects substructure events
 * on the root, and pump drains those events into State's three window sets. The Wait methods poll
 * these sets in 100 ms slices until their deadline. Close clears a window's records before it
 * sends the delete request, so WaitCloseOutcome judges only what comes afterwards. Input is faked
 * with XTest.
 */
#include "shell/testing/x_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <set>
#include <vector>

namespace qelto::testing {

struct XProbe::State {
  Display* dpy = nullptr;
  Window root = 0;
  std::set<Window> iconifyAsked;  // windows that asked for IconicState
  std::set<Window> unmapped;      // windows unmapped since the last Close
  std::set<Window> popups;        // popup menus mapped now
};

Result<std::unique_ptr<XProbe>> XProbe::Open(const std::string& display) {
  std::unique_ptr<XProbe> p(new XProbe);
  p->s_ = std::make_unique<State>();
  p->s_->dpy = XOpenDisplay(display.c_str());
  if (p->s_->dpy == nullptr) return Error("cannot open display " + display);
  p->s_->root = DefaultRootWindow(p->s_->dpy);
  // Map, unmap and client messages to the root (an iconify request is one).
  XSelectInput(p->s_->dpy, p->s_->root, SubstructureNotifyMask);
  // Puts the selection in effect before Open returns, so that no later event is missed.
  XSync(p->s_->dpy, False);
  return p;
}

XProbe::~XProbe() {
  if (s_ && s_->dpy != nullptr) XCloseDisplay(s_->dpy);
}

void XProbe::pump(std::chrono::milliseconds timeout) {
  Display* dpy = s_->dpy;
  // Blocks on the connection's socket only when nothing is queued. The result of poll does not
  // matter, since the loop below handles whatever has arrived, possibly nothing.
  if (XPending(dpy) == 0) {
    pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  }
  const Atom changeState = XInternAtom(dpy, "WM_CHANGE_STATE", False);
  while (XPending(dpy) > 0) {
    XEvent e;
    XNextEvent(dpy, &e);
    switch (e.type) {
      case ClientMessage:
        // Only iconify requests are recorded; other WM_CHANGE_STATE values and other client
        // messages are ignored.
        if (e.xclient.message_type == changeState && e.xclient.data.l[0] == IconicState) {
          s_->iconifyAsked.insert(e.xclient.window);
        }
        break;
      case UnmapNotify:
        s_->unmapped.insert(e.xunmap.window);
        s_->popups.erase(e.xunmap.window);
        break;
      case MapNotify:
        if (isPopupMenu(e.xmap.window)) s_->popups.insert(e.xmap.window);
        break;
      case DestroyNotify:
        s_->popups.erase(e.xdestroywindow.window);
        break;
      default:
        break;
    }
  }
}

unsigned long XProbe::WaitForWindow(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The tree is checked at least once, even with a zero timeout. Only direct children of the root
  // are searched, bottom to top, so the lowest match wins; an empty prefix matches the first named
  // window.
  do {
    Window rootRet, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(s_->dpy, s_->root, &rootRet, &parent, &children, &n) != 0) {
      for (unsigned int i = 0; i < n; ++i) {
        char* name = nullptr;
        if (XFetchName(s_->dpy, children[i], &name) != 0 && name != nullptr) {
          const bool match = std::string(name).rfind(prefix, 0) == 0;
          XFree(name);
          if (match) {
            const Window w = children[i];
            XFree(children);
            return w;
          }
        }
      }
      if (children != nullptr) XFree(children);
    }
    // Waits up to 100 ms and records events while the window is still missing.
    pump(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return 0;
}

void XProbe::Close(unsigned long window) {
  // Forgets earlier unmaps and iconify requests of this window, so the outcome reflects this close
  // only.
  s_->unmapped.erase(window);
  s_->iconifyAsked.erase(window);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(s_->dpy, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(s_->dpy, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window; XFlush sends it
  // now.
  XSendEvent(s_->dpy, window, False, NoEventMask, &e);
  XFlush(s_->dpy);
}

XProbe::Outcome XProbe::WaitCloseOutcome(unsigned long window, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    pump(std::chrono::milliseconds(100));
    // An iconify request wins over an unmap in the same slice. An unmapped window counts as hidden
    // only if it is not viewable again now.
    if (s_->iconifyAsked.count(window) != 0) return Outcome::kMinimized;
    if (s_->unmapped.count(window) != 0 && !Viewable(window)) return Outcome::kHidden;
  } while (std::chrono::steady_clock::now() < deadline);
  return Outcome::kNone;
}

bool XProbe::Viewable(unsigned long window) {
  XWindowAttributes a{};
  if (XGetWindowAttributes(s_->dpy, window, &a) == 0) return false;
  return a.map_state == IsViewable;
}

bool XProbe::WaitViewable(unsigned long window, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (Viewable(window)) return true;
    pump(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  // One last check, so that a window mapped during the final slice still counts.
  return Viewable(window);
}

bool XProbe::IsAbove(unsigned long window, unsigned long other) {
  Window rootRet, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(s_->dpy, s_->root, &rootRet, &parent, &children, &n) == 0) return false;
  // XQueryTree lists the root's children bottom to top. Example: with children [A, B, C],
  // IsAbove(C, A) is true because 2 > 0; a window that is not a direct child gives false.
  int at = -1, otherAt = -1;  // bottom to top
  for (unsigned int i = 0; i < n; ++i) {
    if (children[i] == window) at = static_cast<int>(i);
    if (children[i] == other) otherAt = static_cast<int>(i);
  }
  if (children != nullptr) XFree(children);
  return at >= 0 && otherAt >= 0 && at > otherAt;
}

unsigned long XProbe::MapCover(int width, int height) {
  XSetWindowAttributes a{};
  a.override_redirect = True;  // placed where asked, as a window manager would not
  const Window w = XCreateWindow(s_->dpy, s_->root, 0, 0, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect, &a);
  // Mapped on top of the stack and synced, so it is shown before the call returns.
  XMapRaised(s_->dpy, w);
  XSync(s_->dpy, False);
  return w;
}

void XProbe::RightClick(unsigned long window, int x, int y) {
  int rx = 0, ry = 0;
  Window child;
  // XTest takes root coordinates, so (x, y) is translated from the window's coordinates.
  XTranslateCoordinates(s_->dpy, window, s_->root, x, y, &rx, &ry, &child);
  XTestFakeMotionEvent(s_->dpy, -1, rx, ry, CurrentTime);
  // Button 3 is pressed now and released 50 ms later; screen -1 in the motion event means the
  // current screen.
  XTestFakeButtonEvent(s_->dpy, 3, True, CurrentTime);
  XTestFakeButtonEvent(s_->dpy, 3, False, 50);
  XFlush(s_->dpy);
}

void XProbe::PressEscape() {
  const KeyCode code = XKeysymToKeycode(s_->dpy, XK_Escape);
  XTestFakeKeyEvent(s_->dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(s_->dpy, code, False, 20);
  XFlush(s_->dpy);
}

bool XProbe::isPopupMenu(unsigned long window) {
  const Atom type = XInternAtom(s_->dpy, "_NET_WM_WINDOW_TYPE", False);
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads up to 16 atoms of the window type; a missing property or a failed read means the window
  // is not a popup.
  if (XGetWindowProperty(s_->dpy, window, type, 0, 16, False, XA_ATOM, &actual, &format, &n,
                         &after, &data) != Success ||
      data == nullptr) {
    return false;
  }
  const Atom popup = XInternAtom(s_->dpy, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  const Atom dropdown = XInternAtom(s_->dpy, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", False);
  bool found = false;
  const auto* atoms = reinterpret_cast<const Atom*>(data);
  for (unsigned long i = 0; i < n; ++i) found |= atoms[i] == popup || atoms[i] == dropdown;
  XFree(data);
  return found;
}

bool XProbe::WaitPopupMenu(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    // Pumps before each check so the set is current; popups mapped before Open are never in it.
    pump(std::chrono::milliseconds(100));
    if (!s_->popups.empty()) return true;
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool XProbe::WaitNoPopupMenu(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    pump(std::chrono::milliseconds(100));
    // True at once when no popup is recorded, even if none was ever mapped.
    if (s_->popups.empty()) return true;
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace qelto::testing
