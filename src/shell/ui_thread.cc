/*
 * Hands closures to the GLib default main loop. Each one is heap-allocated, run once by an idle
 * source and freed by that source's destroy notify. The thread stored by BindUiThread decides
 * whether RunOnUiThreadAndWait runs in place.
 */
#include "shell/ui_thread.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qelto {
namespace {

std::atomic<std::thread::id> uiThread{};

gboolean RunQueued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// GLib calls this once the source is gone, after RunQueued returns G_SOURCE_REMOVE, so each
// closure is deleted exactly once.
void DeleteQueued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void BindUiThread() { uiThread.store(std::this_thread::get_id()); }

bool OnUiThread() { return uiThread.load() == std::this_thread::get_id(); }

void RunOnUiThread(std::function<void()> fn) {
  // Idle sources of one priority are dispatched in the order they were
  // added, which keeps the queue first-in first-out.
  g_idle_add_full(G_PRIORITY_DEFAULT, RunQueued, new std::function<void()>(std::move(fn)),
                  DeleteQueued);
}

void RunOnUiThreadAndWait(const std::function<void()>& fn) {
  if (OnUiThread()) {
    fn();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  RunOnUiThread([&] {
    fn();
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
}

}  // namespace qelto
