#ifndef QELTO_SHELL_TRAY_AYATANA_H_
#define QELTO_SHELL_TRAY_AYATANA_H_

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "shell/tray.h"

namespace qelto {

// The tray facility of Linux desktops: a StatusNotifier item through
// libayatana-appindicator3, its menu a GtkMenu. Every GTK call runs on the
// GTK main thread (RunOnUiThreadAndWait); the methods may be called from any
// thread, Run blocks its caller until Quit. Thread-safe.
class AyatanaTray : public TrayFacility {
 public:
  // `id` names the indicator on the session's StatusNotifier host.
  explicit AyatanaTray(std::string id);
  ~AyatanaTray() override;

  // Throws std::runtime_error when the indicator cannot be made.
  void Run(std::function<void()> onReady, std::function<void()> onExit) override;
  // Decodes the image (any format gdk-pixbuf reads, ICO included) and shows
  // it through a PNG file in a private temporary directory, since indicators
  // take icons by name or path only.
  void SetIcon(std::span<const uint8_t> image) override;
  void SetTooltip(const std::string& text) override;
  int AddMenuItem(const std::string& title, const std::string& tooltip) override;
  void AddSeparator() override;
  ClickChannel& Clicks() override { return clicks_; }
  // True while the session bus has a StatusNotifierWatcher that reports a
  // host and the indicator has registered with it. Without one (stock GNOME,
  // a bare X server) the icon is never drawn: Ayatana's fallback through the
  // old XEmbed tray is not counted, as it cannot be told apart from nothing.
  bool IconShown() override;
  void Quit() override;

  struct Impl;  // GTK state, main thread only

 private:
  const std::string id_;
  Impl* impl_;
  ClickChannel clicks_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
};

}  // namespace qelto

#endif  // QELTO_SHELL_TRAY_AYATANA_H_
