// The core against the development relay that qelto-test-services runs
// natively (under wine in the Windows build): the connect sequence with the
// edition's endpoint taken from the development overrides, the device list,
// a rule started and carrying bytes, and the login saved with the key seed
// protected (DPAPI on Windows).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "brand/brand.h"
#include "config/config_manager.h"
#include "core/core.h"
#include "relay/net_util.h"
#include "testing/hosted_services.h"

namespace qelto {
namespace {

namespace fs = std::filesystem;

uint16_t FreeLoopbackPort() {
  auto l = ListenLoopback(0);
  if (!l.ok()) return 0;
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  getsockname(l->get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A private folder for the configuration file, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() /
            ("qelto-core-hosted-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
             "-" + std::to_string(n++));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(HostedCoreTest, ConnectsListsAndCarriesBytesThroughARule) {
  auto hosted = testing::HostedServicesFromEnv();
  ASSERT_TRUE(hosted.ok()) << hosted.error().message();
  const testing::HostedServices& h = hosted.value();
  ASSERT_TRUE(brand::DevOverridesEnabled()) << "needs a development build";
  ASSERT_EQ(brand::RelayEndpoint(), h.relayAddr);

  ScratchDir dir;
  const std::string configPath = (dir.path() / "config.json").string();
  {
    ConfigManager cfg(configPath);
    ASSERT_TRUE(cfg.Load().ok());
    auto ssh = NewSSHClient();
    Core core(ssh.get(), &cfg);
    std::atomic<int> events{0};
    core.OnChange([&](const ChangeEvent&) { events++; });

    ASSERT_TRUE(core.Connect(h.keySeed).ok());
    StatusResponse st = core.Status();
    EXPECT_TRUE(st.Connected);
    EXPECT_EQ(st.ServerAddr, h.relayAddr);
    EXPECT_EQ(st.Username, brand::kLoginUser);  // the login user; the account name goes to the file
    EXPECT_GT(events.load(), 0);

    auto devices = core.ListDevices();
    ASSERT_TRUE(devices.ok()) << devices.error().message();
    EXPECT_EQ(devices.value(), testing::HostedDevices());

    const uint16_t port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    const ForwardRule rule{"echo-rule", port, std::string("SN-ECHO-1@") + testing::kEchoAlias, 22, false};
    ASSERT_TRUE(core.AddRule(rule).ok());
    auto toggled = core.ToggleForward(rule);
    ASSERT_TRUE(toggled.ok()) << toggled.error().message();
    EXPECT_TRUE(toggled.value());
    EXPECT_TRUE(core.Status().ForwardStatus.count("echo-rule"));

    for (int i = 0; i < 20; ++i) {
      auto s = testing::Connect("127.0.0.1:" + std::to_string(port));
      ASSERT_TRUE(s.ok()) << s.error().message();
      std::string sent(1000 + i * 997, '\0');
      for (size_t k = 0; k < sent.size(); ++k) sent[k] = static_cast<char>(k * 31 + i);
      std::string got(sent.size(), '\0');
      ASSERT_TRUE(testing::SendAll(s->get(), sent.data(), sent.size()).ok());
      ASSERT_TRUE(testing::ReceiveExactly(s->get(), got.data(), got.size()).ok());
      EXPECT_TRUE(got == sent) << "connection " << i;
    }

    ASSERT_TRUE(core.Disconnect().ok());
    st = core.Status();
    EXPECT_FALSE(st.Connected);
    EXPECT_TRUE(st.ForwardStatus.empty());
    EXPECT_FALSE(testing::Connect("127.0.0.1:" + std::to_string(port)).ok());
    core.Close();
  }

  // The login was saved: the key seed comes back, and the file holds it only
  // in its protected form.
  std::ifstream in(fs::u8path(configPath), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find(h.keySeed), std::string::npos);
  ConfigManager again(configPath);
  ASSERT_TRUE(again.Load().ok());
  const Config saved = again.GetConfig();
  EXPECT_EQ(saved.KeySeed, h.keySeed);
  EXPECT_EQ(saved.ServerAddr, h.relayAddr);
  EXPECT_EQ(saved.Username, testing::HostedUser().Username);
}

}  // namespace
}  // namespace qelto
