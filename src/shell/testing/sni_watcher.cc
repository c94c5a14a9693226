// A StatusNotifierWatcher for display tests: owns org.kde.StatusNotifierWatcher
// on the session bus that DBUS_SESSION_BUS_ADDRESS names and answers as a
// desktop's tray host does, so a program's indicator registers its item.
//
//   sni_watcher [--no-host]
//
// Prints "ready" once the name is owned and "item <service>" for every item
// that registers. SIGUSR1 makes the host go away (and SIGUSR2 come back), as
// when a desktop's panel ends. Runs until killed.
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The well-known bus name and object path under which trays look for the watcher.
constexpr char kName[] = "org.kde.StatusNotifierWatcher";
constexpr char kPath[] = "/StatusNotifierWatcher";
// Introspection data; only its first interface is registered, and it also supplies the interface
// name that OnCall's signals use.
constexpr char kXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

// State shared by the D-Bus handlers and the signal sources through their user data; items only
// grows.
struct Watcher {
  GDBusConnection* bus = nullptr;
  bool host = true;
  std::vector<std::string> items;
};

// Flushes after each line so a test that reads the pipe line by line sees it at once.
void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Handles every method of the interface; both methods take a single string argument, which is
// unpacked first.
void OnCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar* iface,
            const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
            gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  const char* arg = nullptr;
  g_variant_get(params, "(&s)", &arg);
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    // An item gives its object path or its bus name; the sender names it.
    std::string service = arg[0] == '/' ? std::string(sender) + arg : std::string(arg);
    w->items.push_back(service);
    // The caller gets its reply before the signal is emitted and the line is printed.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, kPath, iface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service.c_str()), nullptr);
    Say("item " + service);
    return;
  }
  // RegisterStatusNotifierHost and any other call succeed without any effect.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Any property other than the two named ones is answered with the list of registered items.
GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                GError**, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  if (std::strcmp(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(w->host);
  if (std::strcmp(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& i : w->items) g_variant_builder_add(&b, "s", i.c_str());
  return g_variant_builder_end(&b);
}

// Emits the host signal and prints even when the state does not change. G_SOURCE_CONTINUE keeps
// the Unix signal source installed, so the host can be toggled again and again.
gboolean SetHost(Watcher* w, bool host) {
  w->host = host;
  g_dbus_connection_emit_signal(
      w->bus, nullptr, kPath, kName,
      host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr, nullptr);
  Say(host ? "host on" : "host off");
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Sets up in this order: connect to the bus, register the object, take the name, install signal
// sources, then print "ready" and run the loop.
int main(int argc, char** argv) {
  Watcher w;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-host") == 0) w.host = false;
  }
  GError* error = nullptr;
  w.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (w.bus == nullptr) {
    std::fprintf(stderr, "sni_watcher: no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // No set_property handler is given, since the properties are read-only.
  static const GDBusInterfaceVTable vtable = {OnCall, OnGet, nullptr, {}};
  // A return value of 0 means the registration failed and `error` holds the reason.
  if (g_dbus_connection_register_object(w.bus, kPath, node->interfaces[0], &vtable, &w, nullptr,
                                        &error) == 0) {
    std::fprintf(stderr, "sni_watcher: %s\n", error->message);
    return 1;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      w.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kName, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 result = 0;
  // If the call fails, result stays 0 and the check below exits; any answer other than primary
  // owner also exits.
  if (reply != nullptr) g_variant_get(reply, "(u)", &result);
  if (result != 1 /* PRIMARY_OWNER */) {
    std::fprintf(stderr, "sni_watcher: cannot own %s\n", kName);
    return 1;
  }
  g_variant_unref(reply);
  // g_unix_signal_add runs SetHost from the main loop rather than inside a signal handler, so it
  // may use D-Bus and stdio.
  g_unix_signal_add(SIGUSR1, [](gpointer d) { return SetHost(static_cast<Watcher*>(d), false); }, &w);
  g_unix_signal_add(SIGUSR2, [](gpointer d) { return SetHost(static_cast<Watcher*>(d), true); }, &w);
  Say("ready");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
