// RunOnUiThread on Windows: closures queue up in order and a message to a
// hidden message-only window of the UI thread runs them.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <exception>
#include <thread>

#include "shell/ui_loop_win.h"
#include "shell/ui_thread.h"
#include "util/log.h"

namespace qelto {
namespace {

constexpr UINT kRunQueued = WM_APP + 0x51;
constexpr wchar_t kClassName[] = L"QeltoUiThread";

std::atomic<DWORD> uiThreadId{0};
std::atomic<HWND> uiWindow{nullptr};

std::mutex& QueueMutex() {
  static auto* mu = new std::mutex;  // leaked: other threads may post at exit
  return *mu;
}
std::deque<std::function<void()>>& Queue() {
  static auto* q = new std::deque<std::function<void()>>;
  return *q;
}

// Runs what is queued now, one at a time, in order. A closure queued while
// these run posts its own message and runs on the next one.
void RunQueue() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(QueueMutex());
      if (Queue().empty()) return;
      fn = std::move(Queue().front());
      Queue().pop_front();
    }
    // Nothing may unwind through the system's message dispatch.
    try {
      fn();
    } catch (const std::exception& e) {
      Logf("[App] UI thread task failed: %v", e.what());
    } catch (...) {
      Logf("[App] UI thread task failed: %v", "unknown exception");
    }
  }
}

LRESULT CALLBACK UiWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRunQueued) {
    RunQueue();
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

void Wake() {
  const HWND hwnd = uiWindow.load();
  if (hwnd != nullptr) ::PostMessageW(hwnd, kRunQueued, 0, 0);
}

}  // namespace

void BindUiThread() {
  uiThreadId.store(::GetCurrentThreadId());
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = UiWndProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kClassName;
  ::RegisterClassExW(&wc);  // fails harmlessly when already registered
  const HWND hwnd = ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      wc.hInstance, nullptr);
  uiWindow.store(hwnd);
  // Closures queued before the window existed.
  Wake();
}

bool OnUiThread() { return uiThreadId.load() == ::GetCurrentThreadId(); }

void RunOnUiThread(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(QueueMutex());
    Queue().push_back(std::move(fn));
  }
  Wake();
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

int RunUiLoop() {
  MSG msg;
  for (;;) {
    const BOOL r = ::GetMessageW(&msg, nullptr, 0, 0);
    if (r == 0) return static_cast<int>(msg.wParam);
    if (r < 0) return 1;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

void QuitUiLoop(int code) {
  RunOnUiThread([code] { ::PostQuitMessage(code); });
}

}  // namespace qelto
