// The real qeltodesktop under a private Xvfb against the development relay:
// with a key saved by an earlier login, the page logs in on its own through
// the bridge; a second start hands over and ends with 0. Keeps a screenshot
// in the artifacts folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "config/config_manager.h"
#include "shell/testing/program.h"
#include "shell/testing/xvfb.h"
#include "testing/dev_relay.h"
#include "testing/keys.h"
#include "testing/temp_dir.h"

namespace qelto {
namespace {

using namespace std::chrono_literals;
using testing::ProgramEnv;
using testing::StartProgram;

constexpr auto kWait = 90s;

TEST(ProgramSmokeTest, SavedKeyLogsInThroughThePageAndASecondStartHandsOver) {
  auto home = testing::TempDir::Create("qelto-smoke-");
  ASSERT_TRUE(home.ok());
  auto x = testing::Xvfb::Start();
  ASSERT_TRUE(x.ok()) << x.error().message();

  const std::string seed = testing::RandomSeed();
  testing::DevRelayAccount account;
  account.keySeed = seed;
  account.userID = 501;
  account.username = "smoke";
  Device web;
  web.ID = 1;
  web.SerialNumber = "SMOKE-1";
  web.Alias = "smoke-web";
  web.OSType = "linux";
  web.Hostname = "smoke-web";
  web.OnlineStatus = 1;
  account.devices = {web};
  testing::DevRelayOptions relayOptions;
  relayOptions.accounts = {account};
  auto relay = testing::DevRelay::Start(relayOptions);
  ASSERT_TRUE(relay.ok()) << relay.error().message();

  // The key saved by an earlier login, in the file the program reads.
  {
    ConfigManager cfg(home->path() + "/.config/qeltodesktop/config.json");
    ASSERT_TRUE(cfg.Load().ok());
    Config c = cfg.GetConfig();
    c.KeySeed = seed;
    ASSERT_TRUE(cfg.SetConfig(c).ok());
  }

  auto env = ProgramEnv(home->path());
  env["DISPLAY"] = (*x)->display();
  env["LANG"] = "C.UTF-8";
  env["QELTO_DEV_RELAY_ADDR"] = (*relay)->addr();
  env["QELTO_DEV_RELAY_HOSTKEY"] = (*relay)->hostKeyLine();
  auto program = StartProgram(QELTO_PROGRAM, env);
  ASSERT_TRUE(program);

  // Nobody typed anything: the page read the saved key and connected.
  ASSERT_TRUE(program->WaitForStderr("[SSH] 连接成功: qelto@" + (*relay)->addr(), kWait))
      << program->Stderr();
  // The page goes on to load the devices once connected: the relay sees
  // "info" (the core's) and then "list" (the page's). Nothing in the agent's
  // log marks a successful list, so ask the relay.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  int64_t execs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    execs = (*relay)->Stats().value().execs;
    if (execs >= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(execs, 2) << program->Stderr();
  EXPECT_NE(program->Stderr().find("[Core] 获取用户信息成功: userId=501, username=smoke"),
            std::string::npos);

  std::smatch m;
  const std::string err = program->Stderr();
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"re(build (\d{8}-\d{6})\))re"))) << err;
  const std::string stamp = m[1];
  EXPECT_NE(err.find("窗口标题已设置: QeLTO Desktop (" + stamp + ")"), std::string::npos);
  auto tree = (*x)->WindowTree();
  ASSERT_TRUE(tree.ok());
  EXPECT_TRUE(std::regex_search(
      *tree, std::regex("\"QeLTO Desktop \\(" + stamp + "\\)\": \\([^)]*\\)\\s+400x600\\+")))
      << *tree;

  // Let the main layout draw before the picture is taken (the picture is an
  // artifact for people; nothing is asserted on it).
  std::this_thread::sleep_for(1500ms);
  const std::string shot = testing::ArtifactsDir() + "/smoke-logged-in.png";
  EXPECT_TRUE((*x)->Screenshot(shot).ok()) << shot;

  // A second start opens nothing, hands over and ends with 0.
  auto second = StartProgram(QELTO_PROGRAM, env);
  ASSERT_TRUE(second);
  auto status = second->Wait(kWait);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 0) << second->Stderr();
  EXPECT_EQ(second->Stderr().find("启动失败"), std::string::npos);
  EXPECT_TRUE(program->Running());
  auto after = (*x)->WindowTree();
  ASSERT_TRUE(after.ok());
  size_t windows = 0;
  for (size_t at = after->find("\"QeLTO Desktop ("); at != std::string::npos;
       at = after->find("\"QeLTO Desktop (", at + 1)) {
    ++windows;
  }
  EXPECT_EQ(windows, 1u) << *after;
  // The relay saw one login only.
  EXPECT_EQ((*relay)->Stats().value().authenticated, 1);

  program->Signal(SIGTERM);
  EXPECT_TRUE(program->Wait(kWait).ok());
}

}  // namespace
}  // namespace qelto
