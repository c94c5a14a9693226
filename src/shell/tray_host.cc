/*
 * Asks the session bus's StatusNotifier watcher once, synchronously, whether a host is registered.
 * This is the same property that the tray's indicator code follows asynchronously.
 */
#include "shell/tray_host.h"

#include <gio/gio.h>

namespace qelto {

bool StatusNotifierHostPresent(std::chrono::milliseconds timeout) {
  // Only an existing session bus: no autolaunch of a new one.
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr && g_getenv("XDG_RUNTIME_DIR") == nullptr) {
    return false;
  }
  // Without a bus connection the answer is false; the connection reference is dropped right after
  // the call.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(timeout.count()),
      nullptr, nullptr);
  g_object_unref(bus);
  // A null reply covers no owner of the watcher name (nothing is auto-started), a timeout, or a
  // reply not shaped (v): each counts as no host.
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool present =
      value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return present;
}

}  // namespace qelto
