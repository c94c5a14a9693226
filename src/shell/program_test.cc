// The real qeltodesktop program without a display: it ends with status 1 and
// says why; --help prints the usage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "shell/testing/program.h"
#include "testing/temp_dir.h"
#include "util/unique_fd.h"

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

TEST(ProgramHelpTest, HelpPrintsTheUsageAndEndsWithoutAWindow) {
  auto home = testing::TempDir::Create("qelto-help-");
  ASSERT_TRUE(home.ok());
  for (const char* lang : {"C.UTF-8", "zh_CN.UTF-8"}) {
    SCOPED_TRACE(lang);
    testing::Subprocess::Options o;
    o.argv = {QELTO_PROGRAM, "--help"};
    o.env = ProgramEnv(home->path());
    o.env["DISPLAY"] = std::nullopt;  // no display needed
    o.env["LANG"] = lang;
    auto p = testing::Subprocess::Start(std::move(o));
    ASSERT_TRUE(p.ok());
    auto first = (*p)->ReadLine(kWait);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, std::string(lang[0] == 'z' ? "用法" : "Usage") + ": qeltodesktop [--hidden]");
    std::string rest;
    for (auto line = (*p)->ReadLine(kWait); line.ok(); line = (*p)->ReadLine(kWait)) rest += *line + "\n";
    EXPECT_NE(rest.find("--hidden"), std::string::npos) << rest;
    auto status = (*p)->Wait(kWait);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ((*p)->Stderr(), "") << "no banner, no log";
  }
  EXPECT_FALSE(std::filesystem::exists(home->path() + "/.config")) << "nothing written";
}

// Another process holds the one-instance lock but never takes a hand-over
// (hung, or stopped): the start must end with status 1 and the reason, never
// run as a second instance, and not touch the configuration meanwhile.
TEST(ProgramTest, LockHeldWithoutAnAnswerEndsWithStatusOneAndTouchesNothing) {
  auto home = testing::TempDir::Create("qelto-prog-");
  ASSERT_TRUE(home.ok());
  const std::string lockPath =
      home->path() + "/io.qelto.agent.single-instance-" + std::to_string(::getuid()) + ".lock";
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  // A save of the running instance in progress: only that instance may
  // decide that it is stale.
  const std::string folder = home->path() + "/.config/qeltodesktop";
  ASSERT_EQ(::mkdir((home->path() + "/.config").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string temp = folder + "/.config.json.tmp-0123456789abcdef";
  std::ofstream(temp) << "{}";

  auto program = StartProgram(QELTO_PROGRAM, testing::ProgramEnv(home->path()));
  ASSERT_TRUE(program);
  auto status = program->Wait(kWait);
  ASSERT_TRUE(status.ok()) << program->Stderr();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(program->Stderr().find("qeltodesktop 启动失败: 已有实例在运行, 但它没有应答\n"),
            std::string::npos)
      << program->Stderr();
  struct stat st {};
  EXPECT_EQ(::stat(temp.c_str(), &st), 0);
  EXPECT_NE(::stat((folder + "/config.json").c_str(), &st), 0);
}

}  // namespace
}  // namespace qelto
