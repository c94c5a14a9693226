#include "shell/tray_ayatana.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <stdexcept>

#include "shell/ui_thread.h"

namespace qelto {

struct AyatanaTray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::string iconDir;  // holds the icon file; removed at quit
  int entries = 0;
};

namespace {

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
