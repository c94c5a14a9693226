// The real qeltodesktop program without a display: it ends with status 1 and
// says why.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "shell/testing/program.h"
#include "testing/temp_dir.h"

namespace qelto {
namespace {

using namespace std::chrono_literals;
using testing::ProgramEnv;
using testing::StartProgram;

constexpr auto kWait = 90s;

TEST(ProgramTest, WithoutDisplayEndsWithStatusOne) {
  auto home = testing::TempDir::Create("qelto-prog-");
  ASSERT_TRUE(home.ok());
  auto env = ProgramEnv(home->path());
  env["DISPLAY"] = std::nullopt;
  auto program = StartProgram(QELTO_PROGRAM, env);
  ASSERT_TRUE(program);
  auto status = program->Wait(kWait);
  ASSERT_TRUE(status.ok()) << program->Stderr();
  EXPECT_EQ(*status, 1);
  const std::string err = program->Stderr();
  // The banner first, then the fatal line, each with the log's stamp.
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"re(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d QeLTO Desktop \([^,]+, linux/\w+, build \d{8}-\d{6}\)\n)re")))
      << err;
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"re(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d qeltodesktop 启动失败: [^\n]+\n)re")))
      << err;
}

}  // namespace
}  // namespace qelto
