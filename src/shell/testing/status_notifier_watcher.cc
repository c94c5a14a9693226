// Test program: a StatusNotifier watcher with one host, as a desktop panel
// that shows status icons puts on the session bus. Owns
// org.kde.StatusNotifierWatcher on $DBUS_SESSION_BUS_ADDRESS, reports a
// registered host, and accepts items. Prints "ready" once it owns the name,
// then "item <service>" for every item that registers; runs until killed.
// Prints "error: <text>" and exits 1 when the name cannot be had.
#include <gio/gio.h>

#include <cstdio>

namespace {

constexpr char kIntrospection[] =
    "<node>"
    " <interface name='org.kde.StatusNotifierWatcher'>"
    "  <method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "  <method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
    "  <property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "  <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "  <property name='ProtocolVersion' type='i' access='read'/>"
    "  <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "  <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "  <signal name='StatusNotifierHostRegistered'/>"
    " </interface>"
    "</node>";

GPtrArray* items = nullptr;

void OnCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
            const gchar* method, GVariant* params, GDBusMethodInvocation* call, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // An item names its object path; the watcher records it with the sender.
    gchar* item = service[0] == '/' ? g_strconcat(sender, service, nullptr) : g_strdup(service);
    g_ptr_array_add(items, item);
    std::printf("item %s\n", item);
    std::fflush(stdout);
    g_dbus_method_invocation_return_value(call, nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item), nullptr);
    return;
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                GError**, gpointer) {
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (guint i = 0; i < items->len; ++i) {
    g_variant_builder_add(&b, "s", static_cast<const gchar*>(g_ptr_array_index(items, i)));
  }
  return g_variant_builder_end(&b);
}

const GDBusInterfaceVTable kVTable = {OnCall, OnGet, nullptr, {nullptr}};

void OnBus(GDBusConnection* bus, const gchar*, gpointer info) {
  auto* node = static_cast<GDBusNodeInfo*>(info);
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &kVTable,
                                    nullptr, nullptr, nullptr);
}

void OnName(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void OnLost(GDBusConnection*, const gchar* name, gpointer loop) {
  std::printf("error: cannot own %s\n", name);
  std::fflush(stdout);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main() {
  items = g_ptr_array_new_with_free_func(g_free);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  struct Data {
    GDBusNodeInfo* node;
    GMainLoop* loop;
  };
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* bus, const gchar* name, gpointer data) {
        OnBus(bus, name, static_cast<Data*>(data)->node);
      },
      OnName,
      [](GDBusConnection* bus, const gchar* name, gpointer data) {
        OnLost(bus, name, static_cast<Data*>(data)->loop);
      },
      new Data{node, loop}, nullptr);
  g_main_loop_run(loop);
  return 1;
}
