// RunOnUiThread on Windows: closures reach the thread that runs the message
// loop, in order, and QuitUiLoop ends the loop after them.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "shell/ui_loop_win.h"
#include "shell/ui_thread.h"

namespace qelto {
namespace {

TEST(UiThreadWinTest, ClosuresRunOnTheLoopThreadInOrderAndQuitEndsTheLoop) {
  // Queued before the loop's thread exists: kept and run once it is bound.
  std::vector<int> early;
  RunOnUiThread([&] { early.push_back(OnUiThread() ? 1 : 0); });

  std::promise<DWORD> loopThread;
  std::promise<int> loopResult;
  std::thread ui([&] {
    BindUiThread();
    loopThread.set_value(::GetCurrentThreadId());
    loopResult.set_value(RunUiLoop());
  });
  const DWORD uiId = loopThread.get_future().get();
  EXPECT_FALSE(OnUiThread());

  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::vector<int>> seen(kThreads);  // touched on the UI thread only
  std::atomic<int> wrongThread{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        RunOnUiThread([&, t, i] {
          if (::GetCurrentThreadId() != uiId || !OnUiThread()) ++wrongThread;
          seen[static_cast<size_t>(t)].push_back(i);
        });
      }
    });
  }
  for (auto& p : producers) p.join();
  // Waits for everything queued before it.
  bool ran = false;
  RunOnUiThreadAndWait([&] { ran = OnUiThread(); });
  EXPECT_TRUE(ran);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[static_cast<size_t>(t)].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[static_cast<size_t>(t)][static_cast<size_t>(i)], i);
  }
  EXPECT_EQ(wrongThread.load(), 0);
  EXPECT_EQ(early, std::vector<int>{1});

  // The loop ends with the code, after a closure queued before the quit.
  std::atomic<bool> last{false};
  RunOnUiThread([&] { last = true; });
  QuitUiLoop(7);
  EXPECT_EQ(loopResult.get_future().get(), 7);
  EXPECT_TRUE(last.load());
  ui.join();
}

}  // namespace
}  // namespace qelto
