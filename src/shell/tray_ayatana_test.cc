// The Linux tray facility with the real tray logic, under a private Xvfb.
// There is no StatusNotifier host there, so the icon itself is not drawn; the
// test works the GtkMenu that the indicator exports, as a host would.
#include "shell/tray_ayatana.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "shell/assets.h"
#include "shell/testing/fakes.h"
#include "shell/testing/xvfb.h"
#include "shell/ui_thread.h"
#include "testing/temp_dir.h"

namespace qelto {
namespace {

using testing::kWait;
using testing::RecordingShell;

bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    bool ok = false;
    RunOnUiThreadAndWait([&] { ok = done(); });
    if (ok) return true;
    std::this_thread::yield();
  }
  return false;
}

// The tray's menu: the one GtkMenu of the process. GTK thread only.
GtkMenu* FindMenu() {
  GtkMenu* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child != nullptr && GTK_IS_MENU(child)) found = GTK_MENU(child);
  }
  g_list_free(all);
  return found;
}

struct Entry {
  std::string label;  // "---" for a separator
  std::string tooltip;
  bool visible;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> MenuEntries() {
  std::vector<Entry> out;
  GtkMenu* menu = FindMenu();
  if (menu == nullptr) return out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l != nullptr; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    const bool visible = gtk_widget_get_visible(w);
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      out.push_back({"---", "", visible});
      continue;
    }
    gchar* tip = gtk_widget_get_tooltip_text(w);
    out.push_back({gtk_menu_item_get_label(GTK_MENU_ITEM(w)), tip ? tip : "", visible});
    g_free(tip);
  }
  g_list_free(children);
  return out;
}

// Activates the item labelled `label` as a click in the host would, once the
// tray's click loop waits (a click while it is busy is dropped by design).
void Activate(ClickChannel& clicks, const std::string& label) {
  WaitUntil([&] { return clicks.ReceiverWaiting(); });
  RunOnUiThreadAndWait([&] {
    GtkMenu* menu = FindMenu();
    if (menu == nullptr) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = children; l != nullptr; l = l->next) {
      if (GTK_IS_MENU_ITEM(l->data) && !GTK_IS_SEPARATOR_MENU_ITEM(l->data) &&
          label == gtk_menu_item_get_label(GTK_MENU_ITEM(l->data))) {
        gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
      }
    }
    g_list_free(children);
  });
}

// The icon file the facility wrote for the indicator, if any.
std::vector<std::filesystem::path> IconFiles(const std::string& tmp) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp)) {
    if (e.path().filename() == "qeltodesktop-tray.png") out.push_back(e.path());
  }
  return out;
}

TEST(AyatanaTrayTest, MenuClicksIconAndQuit) {
  auto home = testing::TempDir::Create("qelto-tray-");
  ASSERT_TRUE(home.ok());
  auto x = testing::Xvfb::Start();
  ASSERT_TRUE(x.ok()) << x.error().message();
  setenv("DISPLAY", (*x)->display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("HOME", home->path().c_str(), 1);
  setenv("TMPDIR", home->path().c_str(), 1);
  setenv("LANG", "zh_CN.UTF-8", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  BindUiThread();

  const EmbeddedFile* ico = ImageAssets().Find("app.ico");
  ASSERT_NE(ico, nullptr);
  AyatanaTray facility("qeltodesktop-test");
  Tray tray(&facility, TrayImages{ico->bytes(), {}});
  RecordingShell shell;
  std::atomic<int> quits{0};

  std::vector<Entry> entries;
  std::vector<std::filesystem::path> iconFiles;
  int iconWidth = 0;
  bool ready = false, shownHidden = false, quitOnce = false, iconRemoved = false;
  std::thread driver([&] {
    tray.setupTray(&shell, [&] { ++quits; });
    ready = WaitUntil([&] { return tray.ready() && MenuEntries().size() == 4; });
    RunOnUiThreadAndWait([&] { entries = MenuEntries(); });
    iconFiles = IconFiles(home->path());
    if (iconFiles.size() == 1) {
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(iconFiles[0].c_str(), nullptr);
      if (pixbuf != nullptr) {
        iconWidth = gdk_pixbuf_get_width(pixbuf);
        g_object_unref(pixbuf);
      }
    }
    bool ok = true;
    for (int i = 1; i <= 2 && ok; ++i) {
      Activate(facility.Clicks(), "显示窗口");
      ok = shell.WaitCounts(i, i - 1);
      Activate(facility.Clicks(), "隐藏到托盘");
      ok = ok && shell.WaitCounts(i, i);
    }
    shownHidden = ok;
    Activate(facility.Clicks(), "退出");
    quitOnce = WaitUntil([&] { return quits.load() == 1; });
    // The shutdown hook's part: the icon goes, the facility's run ends.
    RunOnUiThreadAndWait([&] { tray.teardownTray(); });
    iconRemoved = IconFiles(home->path()).empty();
    RunOnUiThread([] { gtk_main_quit(); });
  });
  gtk_main();
  driver.join();

  ASSERT_TRUE(ready) << "the menu was never built";
  EXPECT_EQ(entries, (std::vector<Entry>{{"显示窗口", "显示 QeLTO Desktop 主窗口", true},
                                         {"隐藏到托盘", "隐藏主窗口到托盘", true},
                                         {"---", "", true},
                                         {"退出", "完全退出 QeLTO Desktop", true}}));
  ASSERT_EQ(iconFiles.size(), 1u) << "the ICO image was not turned into an icon file";
  EXPECT_EQ(iconWidth, 128);
  EXPECT_TRUE(shownHidden);
  EXPECT_TRUE(quitOnce);
  EXPECT_EQ(quits.load(), 1);
  EXPECT_TRUE(iconRemoved);
  EXPECT_EQ(shell.shows(), 2);
  EXPECT_EQ(shell.hides(), 2);
}

}  // namespace
}  // namespace qelto
