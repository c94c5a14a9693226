#ifndef QELTO_SHELL_TRAY_HOST_H_
#define QELTO_SHELL_TRAY_HOST_H_

#include <chrono>

namespace qelto {

// Whether a tray host on the session bus shows status icons: a
// StatusNotifier watcher that reports a registered host (a panel or dock
// that draws the items, ours among them). False without a session bus, a
// watcher or a host. Blocks for at most `timeout`. Thread-safe.
bool StatusNotifierHostPresent(std::chrono::milliseconds timeout);

}  // namespace qelto

#endif  // QELTO_SHELL_TRAY_HOST_H_
