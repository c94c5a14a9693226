#ifndef QELTO_SHELL_UI_LOOP_WIN_H_
#define QELTO_SHELL_UI_LOOP_WIN_H_

// Windows only: the UI thread's message loop, the counterpart of gtk_main.
// RunOnUiThread (ui_thread.h) posts to a hidden message-only window that
// BindUiThread makes on the calling thread; this loop dispatches those
// closures together with every other window message of the thread.

namespace qelto {

// Runs the message loop of the calling thread until QuitUiLoop; returns the
// code given to it. REQUIRES: BindUiThread() was called on this thread.
int RunUiLoop();

// Ends RunUiLoop with `code` once the closures queued before have run. Any
// thread.
void QuitUiLoop(int code);

}  // namespace qelto

#endif  // QELTO_SHELL_UI_LOOP_WIN_H_
