// "Start at login" on Windows, against a private key of this test in the
// user's registry (under wine): the Run value's command line gives back the
// program and --hidden through the system's own parser, for paths with
// spaces and Chinese; on, off, off again; no program path.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>

#include "shell/autostart.h"
#include "util/win_text.h"

namespace qelto {
namespace {

class AutostartWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = "Software\\QeltoTest\\run-" + std::to_string(::GetCurrentProcessId()) + "-" +
           std::to_string(::GetTickCount64());
  }
  void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, win::Widen(key_).c_str()); }

  std::wstring Value() {
    wchar_t buf[4096];
    DWORD bytes = sizeof buf;
    if (::RegGetValueW(HKEY_CURRENT_USER, win::Widen(key_).c_str(), L"QeLTO Desktop", RRF_RT_REG_SZ,
                       nullptr, buf, &bytes) != ERROR_SUCCESS) {
      return L"";
    }
    return buf;
  }
  std::string key_;
};

TEST_F(AutostartWinTest, TheRunValueStartsTheProgramHidden) {
  for (const std::string program :
       {std::string("C:\\Program Files\\QeLTO Desktop\\qeltodesktop.exe"),
        std::string("C:\\用户\\张 三\\qeltodesktop.exe"), std::string("D:\\plain\\q.exe")}) {
    SCOPED_TRACE(program);
    Autostart autostart(key_, program);
    EXPECT_EQ(autostart.EntryPath(), "HKCU\\" + key_ + "\\QeLTO Desktop");
    EXPECT_FALSE(autostart.Enabled());
    ASSERT_TRUE(autostart.SetEnabled(true).ok());
    EXPECT_TRUE(autostart.Enabled());
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(Value().c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, 2);
    EXPECT_EQ(win::Narrow(argv[0]), program);
    EXPECT_EQ(std::wstring(argv[1]), L"--hidden");
    ::LocalFree(argv);
    ASSERT_TRUE(autostart.SetEnabled(false).ok());
    EXPECT_FALSE(autostart.Enabled());
    EXPECT_EQ(Value(), L"");
    EXPECT_TRUE(autostart.SetEnabled(false).ok()) << "removing what is not there";
  }
}

TEST_F(AutostartWinTest, WithoutAProgramPathNothingIsWritten) {
  Autostart autostart(key_, "");
  EXPECT_FALSE(autostart.SetEnabled(true).ok());
  EXPECT_FALSE(autostart.Enabled());
  EXPECT_EQ(Autostart::DefaultDir(), "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  const std::string self = Autostart::ProgramPath();
  EXPECT_NE(self.find("autostart_test.exe"), std::string::npos) << self;
}

}  // namespace
}  // namespace qelto
