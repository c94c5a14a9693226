/*
 * Unit tests for Error wrapping, Format directives, Result and the log line writer; the log cases
 * read what Logf and LogLine wrote through a LogCapture.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "util/error.h"
#include "util/format.h"
#include "util/log.h"
#include "util/log_capture.h"
#include "util/result.h"

namespace qelto {
namespace {

TEST(ErrorTest, WrapReplacesPercentWAnywhereAndKeepsCause) {
  const Error root("illegal base64 data at input byte 4");
  // The %w sits mid-text here, and in the next case more text follows it; both must be filled with
  // the cause's message.
  const Error mid = Error::Wrap(root, "解码 seed 失败: %w");
  EXPECT_EQ(mid.message(), "解码 seed 失败: illegal base64 data at input byte 4");
  const Error outer = Error::Wrap(Error("bad"), "解析设备列表失败: %w (原始输出: x)");
  EXPECT_EQ(outer.message(), "解析设备列表失败: bad (原始输出: x)");
  ASSERT_NE(mid.cause(), nullptr);
  EXPECT_EQ(mid.cause()->message(), root.message());
  // Root walks down through two levels of wrapping to the first error.
  EXPECT_EQ(Error::Wrap(mid, "SSH 连接失败: %w").Root().message(), root.message());
}

TEST(FormatTest, DirectivesTakeArgumentsInOrder) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("无效的 Ed25519 seed 长度: 期望 %d 字节，实际 %d 字节", 32, 31),
       "无效的 Ed25519 seed 长度: 期望 32 字节，实际 31 字节"},
      {Format("[SSH] 连接成功: %s@%s", std::string("qelto"), "127.0.0.1:64422"),
       "[SSH] 连接成功: qelto@127.0.0.1:64422"},
      {Format("[Core] 事件订阅者 panic: %v", Error("boom")), "[Core] 事件订阅者 panic: boom"},
      {Format("100%% %s", "done"), "100% done"},
      {Format("missing %s"), "missing %s"},
      {Format("port %d", static_cast<uint16_t>(65535)), "port 65535"},
      {Format("id %d", -7LL), "id -7"},
  };
  // The cases show that %% yields one percent sign, that a directive with no argument left stays
  // as written, and that integers from uint16_t to long long all print with %d.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Error("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  Status s = OkStatus();
  EXPECT_TRUE(s.ok());
  Status f = Error("x");
  EXPECT_EQ(f.error().message(), "x");
}

TEST(LogTest, LineHasLocalStampAndNeverInterleaves) {
  LogCapture cap;
  // 8 threads of 200 lines each must give exactly 1600 whole lines, each matching the stamped
  // shape on its own.
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Logf("[Test] thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const auto raw = cap.RawLines();
  ASSERT_EQ(raw.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[Test\] thread \d+ line \d+\n$)");
  for (const auto& l : raw) EXPECT_TRUE(std::regex_match(l, shape)) << l;
}

TEST(LogTest, OneLineBreakEndsEachLine) {
  LogCapture cap;
  Logf("[SSH] 设备列表原始输出: %s", "not json\n");
  LogLine("two\n\n");
  LogLine("inner\nbreak");
  LogLine("\n");
  const auto raw = cap.RawLines();
  ASSERT_EQ(raw.size(), 4u);
  // Only the length of this sample stamp matters: 20 characters are cut off each captured line
  // before comparing.
  const size_t stamp = std::string("2001/09/09 01:46:40 ").size();
  // Trailing line breaks collapse to one, an inner break stays, and a lone break gives an empty
  // line.
  EXPECT_EQ(raw[0].substr(stamp), "[SSH] 设备列表原始输出: not json\n");
  EXPECT_EQ(raw[1].substr(stamp), "two\n");
  EXPECT_EQ(raw[2].substr(stamp), "inner\nbreak\n");
  EXPECT_EQ(raw[3].substr(stamp), "\n");
}


}  // namespace
}  // namespace qelto
