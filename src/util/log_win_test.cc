#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "util/log.h"

namespace qelto {
namespace {

// The Windows C runtime knows no IANA zone names; its TZ takes "NAME[+|-]H".
TEST(LogTest, StampIsLocalTimeZeroPadded) {
  _putenv_s("TZ", "UTC0");
  _tzset();
  EXPECT_EQ(LogStamp(0), "1970/01/01 00:00:00");
  EXPECT_EQ(LogStamp(1'000'000'000), "2001/09/09 01:46:40");
  _putenv_s("TZ", "CST-8");
  _tzset();
  EXPECT_EQ(LogStamp(0), "1970/01/01 08:00:00");
  _putenv_s("TZ", "");
  _tzset();
}

// The folder of this test program, where the probe is built too.
std::filesystem::path ProgramDir() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n)).parent_path();
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the GUI-subsystem probe with LOCALAPPDATA set to `appData`; returns
// its exit code. Its standard error goes nowhere, as when Explorer starts it.
DWORD RunProbe(const std::filesystem::path& appData, int lines, int bytes) {
  const std::wstring exe = (ProgramDir() / L"log_file_probe.exe").wstring();
  std::wstring cmd = L"\"" + exe + L"\" " + std::to_wstring(lines) + L" " + std::to_wstring(bytes);
  // This process's environment with LOCALAPPDATA replaced.
  std::wstring env;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    if (_wcsnicmp(p, L"LOCALAPPDATA=", 13) != 0) env += std::wstring(p) + L'\0';
  }
  ::FreeEnvironmentStringsW(block);
  env += L"LOCALAPPDATA=" + appData.wstring() + L'\0';
  env += L'\0';
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;  // no standard handles at all
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr, &si, &pi)) {
    ADD_FAILURE() << "CreateProcess failed: " << ::GetLastError();
    return 999;
  }
  ::WaitForSingleObject(pi.hProcess, 120'000);
  DWORD code = 999;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return code;
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder with a Chinese name: the path goes through the wide calls.
    appData = std::filesystem::temp_directory_path() /
              (L"qelto-日志-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
               std::to_wstring(::GetTickCount64()));
    std::filesystem::create_directories(appData);
    logs = appData / L"QeLTO Desktop" / L"logs";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(appData, ec);
  }
  std::filesystem::path appData, logs;
};

// A program without a console writes its lines to the file, whole, in UTF-8
// with the usual stamp; a second start appends.
TEST_F(LogFileTest, GuiProgramWritesItsLinesUnderLocalAppData) {
  ASSERT_EQ(RunProbe(appData, 3, 0), 0u);
  ASSERT_EQ(RunProbe(appData, 2, 0), 0u);
  const std::string text = ReadAll(logs / L"qeltodesktop.log");
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << text;
  const char* expected[] = {"[App] 日志行 0 ", "[App] 日志行 1 ", "[App] 日志行 2 ",
                            "[App] 日志行 0 ", "[App] 日志行 1 "};
  for (size_t i = 0; i < lines.size(); ++i) {
    // "YYYY/MM/DD HH:MM:SS " then the message.
    ASSERT_GT(lines[i].size(), 20u);
    EXPECT_EQ(lines[i][4], '/');
    EXPECT_EQ(lines[i][13], ':');
    EXPECT_EQ(lines[i].substr(20), expected[i]);
  }
  EXPECT_FALSE(std::filesystem::exists(logs / L"qeltodesktop.log.1"));
}

// Past 1 MiB the file is rotated once: two files at most, neither above the
// bound, the newest lines in the current one and the ones before in .1.
TEST_F(LogFileTest, FileIsBoundedAndRotatedOnce) {
  // 2.5 MiB of lines of 1 KiB.
  ASSERT_EQ(RunProbe(appData, 2560, 1024), 0u);
  const auto current = logs / L"qeltodesktop.log";
  const auto previous = logs / L"qeltodesktop.log.1";
  ASSERT_TRUE(std::filesystem::exists(current));
  ASSERT_TRUE(std::filesystem::exists(previous));
  EXPECT_LE(std::filesystem::file_size(current), 1u << 20);
  EXPECT_LE(std::filesystem::file_size(previous), 1u << 20);
  EXPECT_GT(std::filesystem::file_size(previous), (1u << 20) - 2048);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(logs)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2u);
  const std::string last = ReadAll(current);
  EXPECT_NE(last.find("[App] 日志行 2559 "), std::string::npos);
  EXPECT_EQ(last.find("[App] 日志行 0 "), std::string::npos);
  // The lines of .1 come right before those of the current file.
  const std::string before = ReadAll(previous);
  const size_t lastLine = before.rfind("[App] 日志行 ");
  ASSERT_NE(lastLine, std::string::npos);
  const int n = std::atoi(before.c_str() + lastLine + std::string("[App] 日志行 ").size());
  EXPECT_NE(last.find("[App] 日志行 " + std::to_string(n + 1) + " "), std::string::npos);
}

// A console program (this test) logs to standard error only.
TEST(LogFileConsoleTest, ConsoleProgramWritesNoFile) {
  const auto dir = std::filesystem::temp_directory_path() /
                   (L"qelto-console-" + std::to_wstring(::GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  _wputenv_s(L"LOCALAPPDATA", dir.wstring().c_str());
  LogLine("[App] console line");
  EXPECT_FALSE(std::filesystem::exists(dir / L"QeLTO Desktop"));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace qelto
