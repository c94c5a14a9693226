#ifndef QELTO_SHELL_UI_THREAD_H_
#define QELTO_SHELL_UI_THREAD_H_

#include <functional>

namespace qelto {

// Only the GTK main thread touches GTK, WebKit and the indicator. Every other
// thread hands its work over with RunOnUiThread. Thread-safe.

// Marks the calling thread as the GTK main thread (call once, before gtk_main).
void BindUiThread();
// True on the thread that called BindUiThread.
bool OnUiThread();

// Queues `fn` to run on the GTK main thread, through the default main
// context (g_idle_add_full). Closures run one at a time in the order in which
// they were queued, so events and answers handed over from one thread keep
// their order.
void RunOnUiThread(std::function<void()> fn);

// Runs `fn` on the GTK main thread and waits for it; on that thread it runs
// at once. REQUIRES: the main loop runs (or will run) and the main thread
// never waits for the calling thread.
void RunOnUiThreadAndWait(const std::function<void()>& fn);

}  // namespace qelto

#endif  // QELTO_SHELL_UI_THREAD_H_
