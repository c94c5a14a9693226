// The test helpers of test_support.h for Windows: wide paths, _wputenv_s.
#include <windows.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "config/config_file.h"
#include "config/file_io.h"
#include "config/test_support.h"
#include "util/win_text.h"

namespace qelto::config_test {

using win::Narrow;
using win::Widen;

// Uses the temp path from GetTempPathW, or the current directory when that call fails.
ScratchDir::ScratchDir() {
  wchar_t tmp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
  std::filesystem::path base = n > 0 ? std::filesystem::path(std::wstring(tmp, n))
                                     : std::filesystem::current_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Names join process id, tick count and attempt number; CreateDirectoryW fails for an existing
    // name, so up to 100 names are tried before the test is failed.
    const std::wstring name = L"qelto-config-test-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-" + std::to_wstring(::GetTickCount64()) + L"-" +
                              std::to_wstring(attempt);
    const std::filesystem::path p = (base / name).lexically_normal();
    // The first name that can be made is kept, stored narrow for the shared interface.
    if (::CreateDirectoryW(p.c_str(), nullptr)) {
      path_ = Narrow(p.native());
      return;
    }
  }
  ADD_FAILURE() << "cannot make a scratch directory";
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // An empty path_ means construction failed, so nothing is removed.
  if (!path_.empty()) std::filesystem::remove_all(Widen(path_), ec);
}

EnvVar::EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
  // The old value is saved narrowed, for the destructor to put back.
  if (const wchar_t* old = ::_wgetenv(Widen(name).c_str())) old_ = Narrow(old);
  // An empty value removes the variable from the CRT's copy, which is what
  // "unset" means here as well.
  ::_wputenv_s(Widen(name).c_str(), value ? Widen(*value).c_str() : L"");
}

// Restores the saved value, or removes the variable by setting it empty.
EnvVar::~EnvVar() {
  ::_wputenv_s(Widen(name_).c_str(), old_ ? Widen(*old_).c_str() : L"");
}

// mode is handed on to WriteFileAtomic; no chmod follows here.
void WriteFileOrDie(const std::string& path, const std::string& data, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(Widen(path)).parent_path(), ec);
  if (auto s = config_internal::WriteFileAtomic(path, data, mode); !s.ok()) {
    ADD_FAILURE() << s.error().message();
  }
}

bool Exists(const std::string& path) { return config_internal::PathExists(path); }

mode_t ModeOf(const std::string& /*path*/) { return 0; }  // no permission bits here

// Names are narrowed from their native wide form and sorted, as the POSIX ListDir returns them.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Widen(dir), ec)) {
    names.push_back(Narrow(e.path().filename().native()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Golden(const std::string& name) {
  return ReadFileOrDie(std::string(QELTO_CONFIG_TESTDATA) + "/" + name);
}

}  // namespace qelto::config_test
