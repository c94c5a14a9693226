// "Start at login" on Windows: a value of the user's Run key that starts the
// program with --hidden. `dir` is the key's path below HKEY_CURRENT_USER,
// the value is named "QeLTO Desktop".
#include <windows.h>

#include "shell/autostart.h"
#include "util/format.h"
#include "util/win_text.h"

namespace qelto {
namespace {

constexpr wchar_t kValueName[] = L"QeLTO Desktop";

}  // namespace

Autostart::Autostart(std::string dir, std::string program)
    : dir_(std::move(dir)), program_(std::move(program)) {}

std::string Autostart::DefaultDir() { return "Software\\Microsoft\\Windows\\CurrentVersion\\Run"; }

std::string Autostart::ProgramPath() {
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return "";
  buf.resize(n);
  return win::Narrow(buf);
}

std::string Autostart::EntryPath() const { return "HKCU\\" + dir_ + "\\" + win::Narrow(kValueName); }

bool Autostart::Enabled() const {
  if (dir_.empty()) return false;
  DWORD bytes = 0;
  const LSTATUS rc = ::RegGetValueW(HKEY_CURRENT_USER, win::Widen(dir_).c_str(), kValueName,
                                    RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
  return rc == ERROR_SUCCESS && bytes > sizeof(wchar_t);
}

Status Autostart::SetEnabled(bool on) const {
  if (dir_.empty()) return Error("没有自动启动的位置");
  const std::wstring key = win::Widen(dir_);
  if (!on) {
    const LSTATUS rc = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, key.c_str(), kValueName);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
      return Error(Format("删除自动启动项失败: %s", win::ErrorText(static_cast<DWORD>(rc))));
    }
    return OkStatus();
  }
  if (program_.empty()) return Error("找不到程序的路径");
  // Quoted whole: a path may hold spaces, never a quote.
  const std::wstring command = L"\"" + win::Widen(program_) + L"\" --hidden";
  const LSTATUS rc = ::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), kValueName, REG_SZ,
                                       command.c_str(),
                                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) {
    return Error(Format("写入自动启动项失败: %s", win::ErrorText(static_cast<DWORD>(rc))));
  }
  return OkStatus();
}

}  // namespace qelto
