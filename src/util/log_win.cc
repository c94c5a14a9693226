#include <windows.h>
// After windows.h:
#include <shlobj.h>

#include <string>

#include "util/log_platform.h"

namespace qelto::log_internal {
namespace {

// A log file stays under this size; past it, it becomes qeltodesktop.log.1
// (replacing the one before) and a new file starts.
constexpr LONGLONG kMaxLogBytes = 1 << 20;

void WriteAll(HANDLE h, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD written = 0;
    const DWORD chunk = left > 65536 ? 65536 : static_cast<DWORD>(left);
    if (!::WriteFile(h, p, chunk, &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

// A program of the GUI subsystem has no console: nobody sees its standard
// error unless a parent redirected it.
bool GuiSubsystem() {
  const auto* base = reinterpret_cast<const unsigned char*>(::GetModuleHandleW(nullptr));
  if (base == nullptr) return false;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return false;
  return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI;
}

// "%LOCALAPPDATA%\QeLTO Desktop\logs", made if missing; empty when there is
// no such folder.
std::wstring LogDirectory() {
  std::wstring base;
  if (const wchar_t* env = ::_wgetenv(L"LOCALAPPDATA"); env != nullptr && env[0] != L'\0') {
    base = env;
  } else {
    wchar_t* known = nullptr;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known))) base = known;
    ::CoTaskMemFree(known);
  }
  if (base.empty()) return {};
  while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  std::wstring dir = base + L"\\QeLTO Desktop";
  ::CreateDirectoryW(dir.c_str(), nullptr);
  dir += L"\\logs";
  ::CreateDirectoryW(dir.c_str(), nullptr);
  const DWORD attrs = ::GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
  return dir;
}

// The log file of a GUI-subsystem program. Used under the logger's lock only.
class LogFile {
 public:
  void Write(std::string_view line) {
    if (!opened_) open();
    if (file_ == INVALID_HANDLE_VALUE) return;
    if (size_ > 0 && size_ + static_cast<LONGLONG>(line.size()) > kMaxLogBytes) rotate();
    if (file_ == INVALID_HANDLE_VALUE) return;
    WriteAll(file_, line);
    size_ += static_cast<LONGLONG>(line.size());
  }

 private:
  void open() {
    opened_ = true;
    if (!GuiSubsystem()) return;
    const std::wstring dir = LogDirectory();
    if (dir.empty()) return;
    path_ = dir + L"\\qeltodesktop.log";
    reopen(OPEN_ALWAYS);
  }

  void reopen(DWORD disposition) {
    // Appends only; other readers and a rotation by a second start may go on
    // while it is open.
    file_ = ::CreateFileW(path_.c_str(), FILE_APPEND_DATA,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size{};
    size_ = file_ != INVALID_HANDLE_VALUE && ::GetFileSizeEx(file_, &size) ? size.QuadPart : 0;
  }

  void rotate() {
    ::CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    const std::wstring old = path_ + L".1";
    ::MoveFileExW(path_.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING);
    // Should the move fail, start the file anew rather than grow it.
    reopen(CREATE_ALWAYS);
  }

  bool opened_ = false;
  std::wstring path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  LONGLONG size_ = 0;
};

}  // namespace

bool LocalTime(std::time_t t, std::tm* out) { return localtime_s(out, &t) == 0; }

void WriteLine(std::string_view line) {
  // The bytes as they are (UTF-8), not through the console's code page.
  const HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) WriteAll(h, line);
  // Leaked on purpose, like the logger's lock: threads may log at exit.
  static auto* file = new LogFile;
  file->Write(line);
}

}  // namespace qelto::log_internal
