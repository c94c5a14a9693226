// The single-instance lock on Windows with real processes (the probe):
// hand-over, a killed primary, silent pipe clients, simultaneous starts.
#include <windows.h>

// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "shell/single_instance.h"
#include "shell/testing/win_process.h"

namespace qelto {
namespace {

using namespace std::chrono_literals;
using testing::WinProcess;

constexpr auto kWait = 60s;

// The SIDs that the object's DACL lets in, as text, in order; "deny:" before
// a denied one. Empty when the DACL cannot be read.
std::vector<std::string> AllowedSids(HANDLE object) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::vector<std::string> out;
  if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return out;
  }
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    PSID sid = nullptr;
    std::string kind;
    if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    } else if (ace->AceType == ACCESS_DENIED_ACE_TYPE) {
      sid = &reinterpret_cast<ACCESS_DENIED_ACE*>(ace)->SidStart;
      kind = "deny:";
    }
    char* text = nullptr;
    if (sid != nullptr && ::ConvertSidToStringSidA(sid, &text)) {
      out.push_back(kind + text);
      ::LocalFree(text);
    }
  }
  ::LocalFree(sd);
  return out;
}

std::string ProbePath() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const auto path = std::filesystem::path(std::wstring(self, n)).parent_path() /
                    L"single_instance_probe.exe";
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

class SingleInstanceWinTest : public ::testing::Test {
 protected:
  // Every test its own identifier, so that tests never meet each other's
  // primaries (a killed one, say) in the lingering wine session.
  void SetUp() override {
    id_ = "io.qelto.test-" + std::to_string(::GetCurrentProcessId()) + "-" +
          std::to_string(::GetTickCount64());
  }

  std::unique_ptr<WinProcess> Probe(std::vector<std::string> args, std::string cwd = "") {
    WinProcess::Options o;
    o.argv = {ProbePath(), id_};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = std::move(cwd);
    auto p = WinProcess::Start(std::move(o));
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    return p.ok() ? std::move(p).value() : nullptr;
  }

  static std::string Line(WinProcess& p) {
    auto line = p.ReadLine(kWait);
    return line.ok() ? *line : "<" + line.error().message() + ">";
  }

  // The pipe that second starts reach the primary through.
  std::wstring PipeName() {
    auto dir = SingleInstance::Directory(id_);
    EXPECT_TRUE(dir.ok());
    // "Local\<id>-<sid>" -> "\\.\pipe\<id>-<sid>"
    const std::string base = dir->substr(std::string("Local\\").size());
    return L"\\\\.\\pipe\\" + std::wstring(base.begin(), base.end());
  }

  std::string id_;
};

TEST_F(SingleInstanceWinTest, SecondStartHandsOverArgumentsAndDirectoryThenExitsZero) {
  auto primary = Probe({});
  ASSERT_TRUE(primary);
  ASSERT_EQ(Line(*primary), "primary");

  const auto cwd = std::filesystem::temp_directory_path();
  const std::vector<std::string> args = {"--hidden", "两个 词", "a \"quoted\" arg\\", ""};
  auto second = Probe(args, cwd.string());
  ASSERT_TRUE(second);
  EXPECT_EQ(Line(*second), "secondary");
  auto code = second->Wait(kWait);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0u);

  const std::string handover = Line(*primary);
  ASSERT_EQ(handover.rfind("handover ", 0), 0u) << handover;
  const auto j = nlohmann::json::parse(handover.substr(9));
  EXPECT_EQ(j["args"].get<std::vector<std::string>>(), args);
  EXPECT_EQ(std::filesystem::path(std::u8string(
                reinterpret_cast<const char8_t*>(j["cwd"].get<std::string>().c_str()))),
            std::filesystem::canonical(cwd));
  EXPECT_TRUE(primary->Running());
}

// The mutex of a killed primary is abandoned, not kept: the next start is
// the primary, at once.
TEST_F(SingleInstanceWinTest, KilledPrimaryDoesNotBlockTheNextStart) {
  auto first = Probe({});
  ASSERT_TRUE(first);
  ASSERT_EQ(Line(*first), "primary");
  first->Kill();
  auto next = Probe({});
  ASSERT_TRUE(next);
  EXPECT_EQ(Line(*next), "primary");
  // And the new primary serves hand-overs on a pipe of its own.
  auto third = Probe({"x"});
  ASSERT_TRUE(third);
  EXPECT_EQ(Line(*third), "secondary");
  EXPECT_EQ(Line(*next), R"(handover {"args":["x"],"cwd":)" +
                             nlohmann::json(std::filesystem::current_path().string()).dump() + "}");
}

// Clients that open the pipe and say nothing, more of them than the primary
// serves at once, do not keep a real second start out.
TEST_F(SingleInstanceWinTest, SilentPipeClientsDoNotBlockARealSecondStart) {
  auto primary = Probe({});
  ASSERT_TRUE(primary);
  ASSERT_EQ(Line(*primary), "primary");

  std::vector<HANDLE> silent;
  const std::wstring pipe = PipeName();
  for (int i = 0; i < 20; ++i) {
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 200 && h == INVALID_HANDLE_VALUE; ++attempt) {
      h = ::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
      if (h == INVALID_HANDLE_VALUE) ::WaitNamedPipeW(pipe.c_str(), 100);
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "silent client " << i << ": " << ::GetLastError();
    silent.push_back(h);
  }

  auto second = Probe({"real"});
  ASSERT_TRUE(second);
  EXPECT_EQ(Line(*second), "secondary");
  auto code = second->Wait(kWait);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0u);
  EXPECT_NE(Line(*primary).find(R"({"args":["real"])"), std::string::npos);
  for (HANDLE h : silent) ::CloseHandle(h);
}

// Several starts at once: exactly one primary; every other one hands over.
TEST_F(SingleInstanceWinTest, SimultaneousStartsGiveExactlyOnePrimary) {
  std::vector<std::unique_ptr<WinProcess>> probes;
  for (int i = 0; i < 4; ++i) {
    probes.push_back(Probe({std::to_string(i)}));
    ASSERT_TRUE(probes.back());
  }
  int primaries = 0;
  WinProcess* primary = nullptr;
  std::set<std::string> secondaries;
  for (size_t i = 0; i < probes.size(); ++i) {
    const std::string first = Line(*probes[i]);
    if (first == "primary") {
      ++primaries;
      primary = probes[i].get();
    } else {
      EXPECT_EQ(first, "secondary");
      secondaries.insert(std::to_string(i));
    }
  }
  ASSERT_EQ(primaries, 1);
  std::set<std::string> handed;
  for (size_t i = 0; i < secondaries.size(); ++i) {
    const std::string line = Line(*primary);
    ASSERT_EQ(line.rfind("handover ", 0), 0u) << line;
    handed.insert(nlohmann::json::parse(line.substr(9))["args"][0].get<std::string>());
  }
  EXPECT_EQ(handed, secondaries);
}

// A process that owns the mutex but never answers: the second start gives up
// within its time limit with the message that tells it apart, status 1.
TEST_F(SingleInstanceWinTest, HeldMutexThatNeverAnswersFailsTheStart) {
  auto dir = SingleInstance::Directory(id_);
  ASSERT_TRUE(dir.ok());
  const std::wstring name(dir->begin(), dir->end());
  HANDLE mutex = ::CreateMutexW(nullptr, TRUE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  auto probe = Probe({});
  ASSERT_TRUE(probe);
  const std::string line = Line(*probe);
  EXPECT_EQ(line, "error: 已有实例在运行, 但它没有应答");
  auto code = probe->Wait(kWait);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 1u);
  ::ReleaseMutex(mutex);
  ::CloseHandle(mutex);
}

// Names are per user (the SID) in the session's namespace; destroying the
// instance releases the lock for the next one in the same process, even on
// another thread.
TEST_F(SingleInstanceWinTest, NamesArePerUserAndTheLockIsReleased) {
  auto outcome = SingleInstance::Acquire(id_, {}, nullptr);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  ASSERT_FALSE(outcome->secondary());
  const std::string mutexName = outcome->instance->lockPath();
  EXPECT_EQ(mutexName.rfind("Local\\" + id_ + "-S-1-", 0), 0u) << mutexName;
  EXPECT_EQ(outcome->instance->socketPath(), "\\\\.\\pipe\\" + mutexName.substr(6));

  // While held, a probe hands over to this process.
  auto probe = Probe({"in-process"});
  ASSERT_TRUE(probe);
  EXPECT_EQ(Line(*probe), "secondary");

  // Mutex and pipe let in this user and the system, nobody else.
  const std::string sid = mutexName.substr(mutexName.find("-S-1-") + 1);
  const std::vector<std::string> expected = {sid, "S-1-5-18"};
  HANDLE mutex = ::OpenMutexW(READ_CONTROL, FALSE,
                              std::wstring(mutexName.begin(), mutexName.end()).c_str());
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(AllowedSids(mutex), expected);
  ::CloseHandle(mutex);
  const std::string pipeName = outcome->instance->socketPath();
  // Right after the probe's hand-over the listening instance may still be
  // the one it used: wait for a free one, as a real second start does.
  const std::wstring widePipe(pipeName.begin(), pipeName.end());
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 50 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
    pipe = ::CreateFileW(widePipe.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(widePipe.c_str(), 200);
    } else if (pipe == INVALID_HANDLE_VALUE) {
      break;
    }
  }
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << ::GetLastError();
  EXPECT_EQ(AllowedSids(pipe), expected);
  ::CloseHandle(pipe);

  std::thread([&] { outcome->instance.reset(); }).join();
  auto again = Probe({});
  ASSERT_TRUE(again);
  EXPECT_EQ(Line(*again), "primary");
}

}  // namespace
}  // namespace qelto
