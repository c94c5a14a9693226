/*
 * In-memory fakes of the tray facility and the shell context for tests. Each fake keeps its state
 * under one mutex and notifies one condition variable on every change, so a test thread can block
 * in a Wait helper for up to kWait while the code under test calls in from other threads.
 * FakeFacility::Run behaves like a message loop: it counts the start, may throw or hold back,
 * calls onReady, waits for Quit, then calls onExit. Click turns a menu title into the index
 * AddMenuItem handed out and sends it through the click channel. RecordingShell turns every call
 * into a log line and counts shows, hides, quits and minimizes.
 */
#ifndef QELTO_SHELL_TESTING_FAKES_H_
#define QELTO_SHELL_TESTING_FAKES_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell_context.h"
#include "shell/tray.h"

namespace qelto::testing {

using namespace std::chrono_literals;

// Generous: CI machines are loaded.
inline constexpr std::chrono::seconds kWait{30};

// A tray facility in memory: records what the tray asks of it; Run waits for
// Quit like the real message loop. `holdReady` delays the ready callback until
// ReleaseReady(), `failWith` makes Run throw.
class FakeFacility : public TrayFacility {
 public:
  // One menu entry as the tray added it, compared whole so tests can check the menu against an
  // expected list.
  struct Item {
    std::string title;
    std::string tooltip;  // separator: title "---"
    bool operator==(const Item&) const = default;
  };

  // Read under mu_ in Run's wait predicate; change it before Run starts or through ReleaseReady,
  // which also wakes Run.
  bool holdReady = false;
  // Checked after runs_ is raised and waiters are notified, so WaitRunning still succeeds when Run
  // then throws.
  std::optional<std::string> failWith;
  // What IconShown() answers: whether a tray host shows the icon.
  std::atomic<bool> iconShown{true};

  // Order: count the start, optionally throw, wait while held, run onReady, mark ready, wait for
  // Quit, run onExit.
  void Run(std::function<void()> onReady, std::function<void()> onExit) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++runs_;
      cv_.notify_all();
      if (failWith) throw std::runtime_error(*failWith);
      // Leaves the wait once the ready hold is off or Quit has come; if Quit came first, Run
      // returns without calling onReady or onExit.
      cv_.wait(lock, [&] { return !holdReady || quit_; });
      if (quit_) return;
    }
    // Called without the lock, because onReady calls back into SetIcon, AddMenuItem and the like,
    // which take mu_.
    onReady();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set only after onReady returns, so WaitReady means the menu and icon are fully set up.
      readyDone_ = true;
      cv_.notify_all();
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return quit_; });
    // The lock is dropped before onExit so that onExit can call back into the fake.
    lock.unlock();
    onExit();
  }
  // Copies the bytes and counts every call, even one that repeats the same image.
  void SetIcon(std::span<const uint8_t> image) override {
    std::lock_guard<std::mutex> lock(mu_);
    icon_.assign(image.begin(), image.end());
    ++iconSets_;
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    tooltip_ = text;
  }
  // Returns the entry's index in items_, where separators also take a slot, so the index matches
  // what Click later sends.
  int AddMenuItem(const std::string& title, const std::string& tooltip) override {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back({title, tooltip});
    return static_cast<int>(items_.size()) - 1;
  }
  void AddSeparator() override {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back({"---", ""});
  }
  ClickChannel& Clicks() override { return clicks_; }
  bool IconShown() override { return iconShown.load(); }
  // Counts every call; quit_ stays true, so a later Run returns right after its count without
  // calling onReady.
  void Quit() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++quitCalls_;
    quit_ = true;
    // The click channel is closed in the same locked step that sets quit_.
    clicks_.Close();
    cv_.notify_all();
  }

  void ReleaseReady() {
    std::lock_guard<std::mutex> lock(mu_);
    holdReady = false;
    cv_.notify_all();
  }
  // True once Run has been entered at least once; false after kWait without it.
  bool WaitRunning() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return runs_ > 0; });
  }
  bool WaitReady() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return readyDone_; });
  }
  // Clicks the entry titled `title` once the click loop waits for it.
  bool Click(const std::string& title) {
    // With duplicate titles the last match wins, since the loop does not stop: "Open" at 0 and 3
    // sends 3. No match gives false without touching the channel.
    int entry = -1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].title == title) entry = static_cast<int>(i);
      }
    }
    // The lock is already released here, so the tray can keep calling in while the send waits up
    // to kWait for the receiver.
    return entry >= 0 && clicks_.SendWhenReceiverWaits(entry, kWait);
  }

  // Accessors return copies taken under the lock, so tests may inspect them while other threads
  // keep changing the fake.
  std::vector<Item> items() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }
  std::string tooltip() {
    std::lock_guard<std::mutex> lock(mu_);
    return tooltip_;
  }
  std::vector<uint8_t> icon() {
    std::lock_guard<std::mutex> lock(mu_);
    return icon_;
  }
  int iconSets() {
    std::lock_guard<std::mutex> lock(mu_);
    return iconSets_;
  }
  int quitCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return quitCalls_;
  }
  int runs() {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int runs_ = 0;
  bool readyDone_ = false;
  bool quit_ = false;
  int quitCalls_ = 0;
  int iconSets_ = 0;
  std::vector<uint8_t> icon_;
  std::string tooltip_;
  std::vector<Item> items_;
  ClickChannel clicks_;
};

// Stands in for the shell: records what the agent asks of it, in order, as
// lines ("title <t>", "show", "hide", "quit", "event <name> <payload json>",
// plus whatever a test Note()s). Show can be made to block (to keep the tray's
// click loop busy). Thread-safe.
class RecordingShell : public ShellContext {
 public:
  void SetTitle(const std::string& title) override { Note("title " + title); }
  // Logs and counts before it blocks, so WaitCounts sees the show while Show is still held; the
  // wait releases mu_ so other calls go on.
  void Show() override {
    std::unique_lock<std::mutex> lock(mu_);
    ++shows_;
    log_.push_back("show");
    cv_.notify_all();
    cv_.wait(lock, [&] { return !blockShow_; });
  }
  void Hide() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++hides_;
    log_.push_back("hide");
    cv_.notify_all();
  }
  void Minimize() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++minimizes_;
    log_.push_back("minimize");
    cv_.notify_all();
  }
  void Quit() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++quits_;
    log_.push_back("quit");
    cv_.notify_all();
  }
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    Note("event " + name + " " + payload.dump());
  }
  // Only records the request and always reports success.
  bool OpenUri(const std::string& uri) override {
    Note("open " + uri);
    return true;
  }

  void Note(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(line);
    cv_.notify_all();
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  // Lines that start with `prefix`.
  std::vector<std::string> Lines(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : log_) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  // Empties only the log; the show, hide, quit and minimize counters keep their values.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    log_.clear();
  }
  // The lock is dropped around done(), so the predicate may call Log or Lines, which take mu_. It
  // is rechecked after every notify, and after kWait the last result is returned.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      lock.unlock();
      const bool ok = done();
      lock.lock();
      return ok;
    });
  }

  void BlockShow(bool block) {
    std::lock_guard<std::mutex> lock(mu_);
    blockShow_ = block;
    cv_.notify_all();
  }
  // Needs exact equality: with shows_ already at 2, waiting for 1 fails after kWait.
  bool WaitCounts(int shows, int hides) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return shows_ == shows && hides_ == hides; });
  }
  bool WaitQuits(int quits) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return quits_ == quits; });
  }
  int shows() {
    std::lock_guard<std::mutex> lock(mu_);
    return shows_;
  }
  int hides() {
    std::lock_guard<std::mutex> lock(mu_);
    return hides_;
  }
  int quits() {
    std::lock_guard<std::mutex> lock(mu_);
    return quits_;
  }
  int minimizes() {
    std::lock_guard<std::mutex> lock(mu_);
    return minimizes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  int shows_ = 0;
  int hides_ = 0;
  int quits_ = 0;
  int minimizes_ = 0;
  // While true, every Show call stays blocked until BlockShow(false).
  bool blockShow_ = false;
};

}  // namespace qelto::testing

#endif  // QELTO_SHELL_TESTING_FAKES_H_
