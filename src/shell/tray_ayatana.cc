#include "shell/tray_ayatana.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "shell/ui_thread.h"
#include "util/log.h"

namespace qelto {

struct AyatanaTray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::string iconDir;  // holds the icon file; removed at quit
  int entries = 0;

  // Whether a StatusNotifier host shows the icon: the watcher is on the
  // session bus, it reports a host, and the indicator has registered with it.
  // Main thread only, but `shown`, which any thread reads.
  GDBusProxy* watcher = nullptr;
  bool watcherOwned = false;
  bool hostRegistered = false;
  bool itemConnected = false;
  std::atomic<bool> shown{false};

  void update() {
    const bool now = watcherOwned && hostRegistered && itemConnected;
    if (shown.exchange(now) == now) return;
    if (now) {
      LogLine("[tray] 托盘宿主已显示图标");
    } else {
      LogLine("[tray] 托盘宿主不再显示图标，关闭窗口将最小化窗口");
    }
  }
};

namespace {

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kHostProperty[] = "IsStatusNotifierHostRegistered";

void OnConnectionChanged(AppIndicator*, gboolean connected, gpointer data) {
  auto* impl = static_cast<AyatanaTray::Impl*>(data);
  impl->itemConnected = connected;
  impl->update();
}

void TakeHostValue(AyatanaTray::Impl* impl, GVariant* value) {
  impl->hostRegistered = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                         g_variant_get_boolean(value);
  impl->update();
}

void OnHostProperty(GObject* source, GAsyncResult* result, gpointer data) {
  GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, nullptr);
  if (reply == nullptr) return;  // the watcher went away meanwhile: its owner notice says so
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  TakeHostValue(static_cast<AyatanaTray::Impl*>(data), boxed);
  if (boxed != nullptr) g_variant_unref(boxed);
  g_variant_unref(reply);
}

// Asks the watcher itself: not every watcher announces the property's changes.
void AskHost(AyatanaTray::Impl* impl) {
  g_dbus_proxy_call(impl->watcher, "org.freedesktop.DBus.Properties.Get",
                    g_variant_new("(ss)", kWatcherName, kHostProperty), G_DBUS_CALL_FLAGS_NONE,
                    -1, nullptr, OnHostProperty, impl);
}

void OnWatcherOwner(GObject*, GParamSpec*, gpointer data) {
  auto* impl = static_cast<AyatanaTray::Impl*>(data);
  gchar* owner = g_dbus_proxy_get_name_owner(impl->watcher);
  impl->watcherOwned = owner != nullptr;
  g_free(owner);
  if (impl->watcherOwned) {
    AskHost(impl);
  } else {
    impl->hostRegistered = false;
    impl->update();
  }
}

void OnWatcherSignal(GDBusProxy*, gchar*, gchar* signal, GVariant*, gpointer data) {
  const std::string name = signal;
  if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered") {
    AskHost(static_cast<AyatanaTray::Impl*>(data));
  }
}

void OnWatcherProperties(GDBusProxy* proxy, GVariant*, GStrv, gpointer data) {
  GVariant* value = g_dbus_proxy_get_cached_property(proxy, kHostProperty);
  if (value == nullptr) return;
  TakeHostValue(static_cast<AyatanaTray::Impl*>(data), value);
  g_variant_unref(value);
}

void OnWatcherProxy(GObject*, GAsyncResult* result, gpointer data) {
  auto* impl = static_cast<AyatanaTray::Impl*>(data);
  // No session bus: no host can show the icon; `shown` stays false.
  impl->watcher = g_dbus_proxy_new_for_bus_finish(result, nullptr);
  if (impl->watcher == nullptr) return;
  g_signal_connect(impl->watcher, "notify::g-name-owner", G_CALLBACK(OnWatcherOwner), impl);
  g_signal_connect(impl->watcher, "g-signal", G_CALLBACK(OnWatcherSignal), impl);
  g_signal_connect(impl->watcher, "g-properties-changed", G_CALLBACK(OnWatcherProperties), impl);
  OnWatcherOwner(nullptr, nullptr, impl);
}

struct ClickTarget {
  ClickChannel* clicks;
  int entry;
};

void OnActivate(GtkMenuItem*, gpointer data) {
  auto* target = static_cast<ClickTarget*>(data);
  // Dropped when the click loop is busy or gone.
  target->clicks->TrySend(target->entry);
}

void FreeTarget(gpointer data, GClosure*) { delete static_cast<ClickTarget*>(data); }

}  // namespace

AyatanaTray::AyatanaTray(std::string id) : id_(std::move(id)), impl_(new Impl) {}

AyatanaTray::~AyatanaTray() {
  Quit();
  // The GTK objects belong to the main loop, which may be gone; let them be.
}

void AyatanaTray::Run(std::function<void()> onReady, std::function<void()> onExit) {
  bool made = false;
  RunOnUiThreadAndWait([&] {
    impl_->indicator =
        app_indicator_new(id_.c_str(), "qeltodesktop", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (impl_->indicator == nullptr) return;
    g_signal_connect(impl_->indicator, "connection-changed", G_CALLBACK(OnConnectionChanged),
                     impl_);
    // The watcher's proxy follows the name as it comes and goes; it is kept
    // (with the Impl) for the life of the process.
    g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr,
                             kWatcherName, kWatcherPath, kWatcherName, nullptr, OnWatcherProxy,
                             impl_);
    impl_->menu = gtk_menu_new();
    app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
    made = true;
  });
  if (!made) throw std::runtime_error("app_indicator_new failed");
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (quit_) return;
  }
  onReady();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return quit_; });
  lock.unlock();
  if (onExit) onExit();
}

void AyatanaTray::SetIcon(std::span<const uint8_t> image) {
  RunOnUiThreadAndWait([&] {
    if (impl_->indicator == nullptr) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool decoded = gdk_pixbuf_loader_write(loader, image.data(), image.size(), nullptr) &&
                         gdk_pixbuf_loader_close(loader, nullptr);
    if (!decoded) {
      gdk_pixbuf_loader_close(loader, nullptr);
      g_object_unref(loader);
      return;
    }
    if (impl_->iconDir.empty()) {
      gchar* dir = g_dir_make_tmp("qeltodesktop-tray-XXXXXX", nullptr);
      if (dir == nullptr) {
        g_object_unref(loader);
        return;
      }
      impl_->iconDir = dir;
      g_free(dir);
    }
    const std::string path = impl_->iconDir + "/qeltodesktop-tray.png";
    if (gdk_pixbuf_save(gdk_pixbuf_loader_get_pixbuf(loader), path.c_str(), "png", nullptr,
                        nullptr)) {
      app_indicator_set_icon_full(impl_->indicator, path.c_str(), "QeLTO Desktop");
    }
    g_object_unref(loader);
  });
}

bool AyatanaTray::IconShown() { return impl_->shown.load(); }

void AyatanaTray::SetTooltip(const std::string& text) {
  // Indicators have no tooltip of their own; hosts show the title instead.
  RunOnUiThreadAndWait([&] {
    if (impl_->indicator != nullptr) app_indicator_set_title(impl_->indicator, text.c_str());
  });
}

int AyatanaTray::AddMenuItem(const std::string& title, const std::string& tooltip) {
  int entry = -1;
  RunOnUiThreadAndWait([&] {
    if (impl_->menu == nullptr) return;
    entry = impl_->entries++;
    GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
    gtk_widget_set_tooltip_text(item, tooltip.c_str());
    g_signal_connect_data(item, "activate", G_CALLBACK(OnActivate),
                          new ClickTarget{&clicks_, entry}, FreeTarget, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), item);
    gtk_widget_show(item);
  });
  return entry;
}

void AyatanaTray::AddSeparator() {
  RunOnUiThreadAndWait([&] {
    if (impl_->menu == nullptr) return;
    impl_->entries++;
    GtkWidget* item = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), item);
    gtk_widget_show(item);
  });
}

void AyatanaTray::Quit() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (quit_) return;
    quit_ = true;
  }
  clicks_.Close();
  Impl* impl = impl_;
  auto removeIcon = [impl] {
    if (impl->indicator != nullptr) {
      app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(impl->indicator);
      impl->indicator = nullptr;
      impl->menu = nullptr;  // owned by the indicator
      impl->itemConnected = false;
      impl->shown.store(false);  // quitting: nothing to tell
    }
    if (!impl->iconDir.empty()) {
      const std::string file = impl->iconDir + "/qeltodesktop-tray.png";
      g_unlink(file.c_str());
      g_rmdir(impl->iconDir.c_str());
      impl->iconDir.clear();
    }
  };
  // From the shutdown hook this runs on the main thread just before its loop
  // ends, so do it now rather than queue it behind the end.
  if (OnUiThread()) {
    removeIcon();
  } else {
    RunOnUiThread(removeIcon);
  }
  cv_.notify_all();
}

}  // namespace qelto
