// The real qeltodesktop window under a private Xvfb, in both colour schemes
// and both languages: it logs in with a saved key, shows the forwarding view
// with a running rule and a rule to an offline device, and opens the add
// dialog. On the way it rests the pointer on a rule's toggle and starts the
// rule under it: the page's tooltip must follow (Start, then Stop) and stay
// off the local address. Keeps a picture of each in the artifacts folder, and checks in the
// dark picture that the device choice list is drawn as a field like the two
// port fields (WebKitGTK otherwise draws it as a native GTK control).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "config/config_manager.h"
#include "shell/testing/program.h"
#include "shell/testing/xvfb.h"
#include "testing/dev_relay.h"
#include "testing/keys.h"
#include "testing/services.h"
#include "testing/temp_dir.h"

namespace qelto {
namespace {

using namespace std::chrono_literals;
using testing::ProgramEnv;
using testing::StartProgram;

constexpr auto kWait = 90s;

// Runs a helper program (xdotool, ImageMagick) on the display; its output.
Result<std::string> RunTool(const std::string& display, std::vector<std::string> argv) {
  testing::Subprocess::Options o;
  o.argv = std::move(argv);
  o.env = {{"DISPLAY", display}};
  auto p = testing::Subprocess::Start(std::move(o));
  if (!p.ok()) return p.error();
  std::string out;
  while (true) {
    auto line = (*p)->ReadLine(30s);
    if (!line.ok()) break;
    out += *line + "\n";
  }
  auto status = (*p)->Wait(30s);
  if (!status.ok()) return status.error();
  if (*status != 0) return Error("tool failed: " + o.argv.front() + ": " + (*p)->Stderr());
  return out;
}

// The colours of the pixel column at x, top to bottom, as "RRGGBB".
Result<std::vector<std::string>> Column(const std::string& display, const std::string& png, int x) {
  auto out = RunTool(display, {"/usr/bin/convert", png, "-crop", "1x600+" + std::to_string(x) + "+0", "+repage", "txt:-"});
  if (!out.ok()) return out.error();
  std::vector<std::string> colours;
  std::istringstream in(*out);
  std::string line;
  const std::regex hex("#([0-9A-Fa-f]{6})");
  while (std::getline(in, line)) {
    std::smatch m;
    if (line.rfind("#", 0) == 0) continue;  // the header line
    if (std::regex_search(line, m, hex)) colours.push_back(m[1]);
  }
  return colours;
}

// Runs of at least `minRun` pixels of colour `rgb` in a column.
int Runs(const std::vector<std::string>& column, const std::string& rgb, int minRun) {
  int runs = 0;
  int len = 0;
  for (size_t i = 0; i <= column.size(); ++i) {
    if (i < column.size() && column[i] == rgb) {
      ++len;
      continue;
    }
    if (len >= minRun) ++runs;
    len = 0;
  }
  return runs;
}

// The bounding box of the page's tooltip (its fill colour) in a picture.
struct Box {
  int w = 0, h = 0, x = 0, y = 0;
};
Result<Box> TooltipBox(const std::string& display, const std::string& png) {
  auto out = RunTool(display, {"/usr/bin/convert", png, "-alpha", "off", "-fill", "black", "+opaque", "#25303D",
                               "-format", "%@\n", "info:"});
  if (!out.ok()) return out.error();
  std::smatch m;
  const std::regex geometry("(\\d+)x(\\d+)\\+(\\d+)\\+(\\d+)");
  if (!std::regex_search(*out, m, geometry)) return Error("no geometry: " + *out);
  Box b{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
  // An all-black picture trims to nothing (ImageMagick answers a 1x1 or 0x0 box).
  if (b.w < 4 || b.h < 4) return Error("no tooltip in " + png);
  return b;
}

// The mean brightness of a box of a picture, as ImageMagick prints it.
Result<std::string> Mean(const std::string& display, const std::string& png, const Box& b) {
  const std::string crop = std::to_string(b.w) + "x" + std::to_string(b.h) + "+" + std::to_string(b.x) + "+" +
                           std::to_string(b.y);
  return RunTool(display, {"/usr/bin/convert", png, "-crop", crop, "+repage", "-format", "%[fx:mean]\n", "info:"});
}

struct Look {
  const char* scheme;  // "dark" or "light"
  const char* lang;    // "zh" or "en"
};

class WindowLookTest : public ::testing::TestWithParam<Look> {};

TEST_P(WindowLookTest, ForwardViewAndAddDialog) {
  const Look look = GetParam();
  auto home = testing::TempDir::Create("qelto-look-");
  ASSERT_TRUE(home.ok());
  auto x = testing::Xvfb::Start();
  ASSERT_TRUE(x.ok()) << x.error().message();
  auto echo = testing::EchoServer::Start();
  ASSERT_TRUE(echo.ok());

  const std::string seed = testing::RandomSeed();
  testing::DevRelayAccount account;
  account.keySeed = seed;
  account.userID = 77;
  account.username = "look";
  Device web;
  web.ID = 1;
  web.SerialNumber = "LOOK-1";
  web.Alias = "web";
  web.Hostname = "web-host";
  web.OnlineStatus = 1;
  Device nas;
  nas.ID = 2;
  nas.SerialNumber = "LOOK-2";
  nas.Alias = "nas";
  nas.OnlineStatus = 0;
  account.devices = {web, nas};
  account.targets["web"] = (*echo)->addr();
  testing::DevRelayOptions relayOptions;
  relayOptions.accounts = {account};
  auto relay = testing::DevRelay::Start(relayOptions);
  ASSERT_TRUE(relay.ok()) << relay.error().message();

  // The key and two rules saved by an earlier session; the rules move to the
  // account's own set at the login.
  const uint16_t webPort = testing::FreePort().value();
  const uint16_t nasPort = testing::FreePort().value();
  {
    ConfigManager cfg(home->path() + "/.config/qeltodesktop/config.json");
    ASSERT_TRUE(cfg.Load().ok());
    Config c = cfg.GetConfig();
    c.KeySeed = seed;
    c.Rules = {ForwardRule{"look-web", webPort, "LOOK-1@web", 8080, false},
               ForwardRule{"look-nas", nasPort, "LOOK-2@nas", 445, false}};
    ASSERT_TRUE(cfg.SetConfig(c).ok());
  }

  auto env = ProgramEnv(home->path());
  env["DISPLAY"] = (*x)->display();
  // The page starts in English here (nothing stored, the web view's language
  // is not Chinese); Chinese is chosen with the sidebar's toggle below. The
  // scheme follows the GTK theme.
  env["LANG"] = "C.UTF-8";
  env["GTK_THEME"] = std::string(look.scheme) == "dark" ? "Adwaita:dark" : "Adwaita";
  env["QELTO_DEV_RELAY_ADDR"] = (*relay)->addr();
  env["QELTO_DEV_RELAY_HOSTKEY"] = (*relay)->hostKeyLine();
  auto program = StartProgram(QELTO_PROGRAM, env);
  ASSERT_TRUE(program);
  ASSERT_TRUE(program->WaitForStderr("[SSH] 连接成功: qelto@" + (*relay)->addr(), kWait)) << program->Stderr();

  const std::string display = (*x)->display();
  auto ids = RunTool(display, {"/usr/bin/xdotool", "search", "--sync", "--name", "^QeLTO Desktop"});
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  const std::string window = ids->substr(0, ids->find('\n'));
  ASSERT_FALSE(window.empty());
  auto click = [&](int cx, int cy) {
    auto r = RunTool(display, {"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(cx), std::to_string(cy),
                               "click", "1", "mousemove", "--window", window, "2", "598"});
    ASSERT_TRUE(r.ok()) << r.error().message();
  };
  auto shoot = [&](const std::string& name) {
    const std::string png = testing::ArtifactsDir() + "/window-" + name + "-" + look.lang + "-" + look.scheme + ".png";
    auto r = RunTool(display, {"/usr/bin/import", "-window", window, png});
    EXPECT_TRUE(r.ok()) << r.error().message();
    return png;
  };

  // The page loads the devices once connected ("info" is the core's, "list"
  // the page's); then the main layout is up.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while ((*relay)->Stats().value().execs < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE((*relay)->Stats().value().execs, 2) << program->Stderr();
  std::this_thread::sleep_for(1500ms);
  if (std::string(look.lang) == "zh") {
    click(28, 576);  // the language toggle
    std::this_thread::sleep_for(1s);
  }
  // The forwarding view (second navigation button). The pointer rests on the
  // first rule's toggle: the page's tooltip says Start; a click in place
  // starts the rule and, with the pointer still there, the tooltip says Stop.
  click(28, 86);
  std::this_thread::sleep_for(1s);
  {
    auto r = RunTool(display, {"/usr/bin/xdotool", "mousemove", "--window", window, "161", "91"});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  std::this_thread::sleep_for(1500ms);
  const std::string tipStart = shoot("tooltip-start");
  {
    auto r = RunTool(display, {"/usr/bin/xdotool", "click", "1"});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  {
    Result<UniqueFd> fd = Error("not started");
    const auto started = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < started) {
      if (program->Stderr().find("监听已启动") != std::string::npos) {
        fd = testing::ConnectLoopback(webPort);
        if (fd.ok()) break;
      }
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(fd.ok()) << program->Stderr();
    const std::string data(200000, 'q');
    ASSERT_TRUE(testing::WriteAll(fd->get(), data.data(), data.size()).ok());
    std::string back(data.size(), '\0');
    ASSERT_TRUE(testing::ReadExactly(fd->get(), back.data(), back.size()).ok());
    const std::string tipStop = shoot("tooltip-stop");
    // Each picture shows one tooltip box, above the toggle (so off the local
    // address on the row below), and the two texts differ.
    auto start = TooltipBox(display, tipStart);
    auto stop = TooltipBox(display, tipStop);
    ASSERT_TRUE(start.ok()) << start.error().message();
    ASSERT_TRUE(stop.ok()) << stop.error().message();
    for (const Box& b : {*start, *stop}) {
      EXPECT_GE(b.w, 20);
      EXPECT_GE(b.h, 16);
      EXPECT_LT(b.y + b.h, 91);
      EXPECT_LE(b.x, 161);
      EXPECT_GE(b.x + b.w, 161);
    }
    auto inkStart = Mean(display, tipStart, *start);
    auto inkStop = Mean(display, tipStop, *stop);
    ASSERT_TRUE(inkStart.ok() && inkStop.ok());
    EXPECT_NE(*inkStart, *inkStop) << "the tooltip kept its old text";
    {
      auto r = RunTool(display, {"/usr/bin/xdotool", "mousemove", "--window", window, "2", "598"});
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
    std::this_thread::sleep_for(2500ms);  // the view asks for counters once a second
    // The pointer has left: no tooltip box is left behind.
    const std::string forward = shoot("forward");
    EXPECT_FALSE(TooltipBox(display, forward).ok());
  }

  // The add dialog: the add button at the header's right end.
  click(366, 34);
  std::this_thread::sleep_for(1500ms);
  const std::string dialog = shoot("add-dialog");

  if (std::string(look.scheme) == "dark") {
    // Down a column inside the dialog's fields: the local port, the device
    // choice and the target port each show the field colour over about a
    // field's height. A native control would leave only two such runs.
    auto column = Column(display, dialog, 52);
    ASSERT_TRUE(column.ok()) << column.error().message();
    EXPECT_EQ(Runs(*column, "2A2A2A", 20), 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Looks, WindowLookTest,
                         ::testing::Values(Look{"dark", "zh"}, Look{"light", "zh"}, Look{"dark", "en"},
                                           Look{"light", "en"}),
                         [](const ::testing::TestParamInfo<Look>& info) {
                           return std::string(info.param.scheme) + "_" + info.param.lang;
                         });

}  // namespace
}  // namespace qelto
