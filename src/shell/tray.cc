/*
 * The tray icon and its menu, built on a platform TrayFacility. setupTray stores the context and
 * runs the facility on a thread of its own. Once the icon is up, the facility calls trayOnReady,
 * which sets the icon and tooltip, adds the entries and starts clickLoop on another thread. Clicks
 * pass through ClickChannel, a one-slot hand-off to a waiting receiver. The thread list, under
 * threadsMu, is what the destructor joins.
 */
#include "shell/tray.h"

#include <exception>

#include "util/log.h"

namespace qelto {
namespace {

struct MenuText {
  const char* title;
  const char* tooltip;
};

struct MenuTexts {
  MenuText show, hide, quit;
};

constexpr MenuTexts kChinese = {
    {"显示窗口", "显示 QeLTO Desktop 主窗口"},
    {"隐藏到托盘", "隐藏主窗口到托盘"},
    {"退出", "完全退出 QeLTO Desktop"},
};

constexpr MenuTexts kEnglish = {
    {"Show Window", "Show QeLTO Desktop main window"},
    {"Hide to Tray", "Hide main window to system tray"},
    {"Quit", "Completely quit QeLTO Desktop"},
};

constexpr char kTooltip[] = "QeLTO Desktop";

}  // namespace

// --- ClickChannel -------------------------------------------------------------

bool ClickChannel::TrySend(int entry) {
  std::lock_guard<std::mutex> lock(mu_);
  // At most one click is in flight: a full slot, or no receiver waiting, drops the click.
  if (closed_ || !waiting_ || slot_.has_value()) return false;
  slot_ = entry;
  cv_.notify_all();
  return true;
}

int ClickChannel::Receive() {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return -1;
  waiting_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
  waiting_ = false;
  // A click that was already in the slot when Close came is still returned; only after that does
  // Receive give -1.
  if (!slot_.has_value()) return -1;
  const int entry = *slot_;
  slot_.reset();
  return entry;
}

bool ClickChannel::ReceiverWaiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return !closed_ && waiting_ && !slot_.has_value();
}

bool ClickChannel::SendWhenReceiverWaits(int entry, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return closed_ || (waiting_ && !slot_.has_value()); })) {
    return false;
  }
  if (closed_) return false;
  slot_ = entry;
  cv_.notify_all();
  return true;
}

void ClickChannel::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// --- Tray ---------------------------------------------------------------------

Tray::Tray(TrayFacility* f, TrayImages i) : facility(f), images(i) {}

Tray::~Tray() {
  facility->Quit();
  for (;;) {
    std::vector<std::thread> running;
    {
      std::lock_guard<std::mutex> lock(threadsMu);
      // Swapped out and joined in rounds. trayOnReady, on the facility's thread, may add the
      // click-loop thread while a round is joining, so the loop ends only when a round finds no
      // threads.
      running.swap(threads);
    }
    if (running.empty()) break;
    for (auto& t : running) t.join();
  }
}

void Tray::setupTray(ShellContext* shellCtx, std::function<void()> onQuit) {
  trayStarted.store(true);
  {
    MutexLock lock(&trayMu);
    // Stored before the thread starts, so trayOnReady finds it.
    current = trayCtx{shellCtx, std::move(onQuit)};
  }
  std::lock_guard<std::mutex> lock(threadsMu);
  threads.emplace_back([this] {
    // The facility is platform code; whatever goes wrong in it ends the tray
    // and nothing else.
    try {
      facility->Run([this] { trayOnReady(); }, [] {});
    } catch (const std::exception& e) {
      Logf("[tray] systray panic: %v", e.what());
    } catch (...) {
      Logf("[tray] systray panic: %v", "unknown exception");
    }
  });
}

namespace {

std::string TooltipFor(Tray::Connection state) {
  const bool zh = isChineseLang();
  // Example: kConnected in English gives "QeLTO Desktop - Connected"; kUnknown gives the plain
  // name.
  switch (state) {
    case Tray::Connection::kConnected: return std::string(kTooltip) + (zh ? " - 已连接" : " - Connected");
    case Tray::Connection::kReconnecting:
      return std::string(kTooltip) + (zh ? " - 重新连接中…" : " - Reconnecting…");
    case Tray::Connection::kDisconnected: return std::string(kTooltip) + (zh ? " - 未连接" : " - Disconnected");
    case Tray::Connection::kUnknown: break;
  }
  return kTooltip;
}

}  // namespace

void Tray::setConnection(Connection state) {
  bool apply;
  {
    MutexLock lock(&trayMu);
    // The state is always kept but applied only when the menu is ready and the state has changed;
    // before that, trayOnReady applies it.
    apply = trayReady && state != connection;
    connection = state;
  }
  if (apply) facility->SetTooltip(TooltipFor(state));
}

void Tray::trayOnReady() {
  if (!images.ico.empty()) {
    facility->SetIcon(images.ico);
  } else if (!images.png.empty()) {
    facility->SetIcon(images.png);
  }
  Connection state;
  {
    MutexLock lock(&trayMu);
    state = connection;
  }
  facility->SetTooltip(TooltipFor(state));

  const MenuTexts& texts = isChineseLang() ? kChinese : kEnglish;
  const int show = facility->AddMenuItem(texts.show.title, texts.show.tooltip);
  const int hide = facility->AddMenuItem(texts.hide.title, texts.hide.tooltip);
  facility->AddSeparator();
  const int quit = facility->AddMenuItem(texts.quit.title, texts.quit.tooltip);

  std::optional<trayCtx> ctx;
  bool missed;
  {
    MutexLock lock(&trayMu);
    trayReady = true;
    ctx = current;
    // setConnection calls made before trayReady was set did not touch the tooltip; comparing with
    // the first read catches them.
    missed = connection != state;
    state = connection;
  }
  // A state that came while the menu was being built.
  if (missed) facility->SetTooltip(TooltipFor(state));
  std::lock_guard<std::mutex> lock(threadsMu);
  // The loop gets its own copy of the context and the entry numbers the facility returned.
  threads.emplace_back([this, ctx = std::move(ctx), show, hide, quit] {
    clickLoop(ctx, show, hide, quit);
  });
}

void Tray::clickLoop(std::optional<trayCtx> ctx, int show, int hide, int quit) {
  // Without a shell, Show and Hide clicks do nothing; unknown entries are ignored.
  ShellContext* shell = ctx ? ctx->shellCtx : nullptr;
  for (;;) {
    const int entry = facility->Clicks().Receive();
    if (entry < 0) return;  // the facility has quit
    if (entry == show) {
      if (shell != nullptr) shell->Show();
    } else if (entry == hide) {
      if (shell != nullptr) shell->Hide();
    } else if (entry == quit) {
      // Quit ends the loop, so later clicks find no receiver waiting and are dropped.
      if (ctx && ctx->onQuit) ctx->onQuit();
      return;
    }
  }
}

void Tray::teardownTray() {
  bool isReady;
  {
    MutexLock lock(&trayMu);
    isReady = trayReady;
  }
  // The exchange lets only the first call made after the menu is ready quit the facility.
  if (isReady && !quitSent.exchange(true)) facility->Quit();
}

bool Tray::ready() {
  MutexLock lock(&trayMu);
  return trayReady;
}

}  // namespace qelto
