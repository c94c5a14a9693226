// Windows file helpers: UTF-8 paths turned into UTF-16 for the wide API, so
// that paths outside the ANSI code page (Chinese user names) work; the atomic
// replace is MoveFileExW with REPLACE_EXISTING and WRITE_THROUGH after
// FlushFileBuffers on the new file.
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

#include "config/file_io.h"
#include "util/format.h"
#include "util/win_text.h"

namespace qelto::config_internal {
namespace {

using win::Widen;

// Closes a file handle on every way out.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  bool Close() {
    if (!valid()) return true;
    const bool ok = ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

// The errno that callers test for (ENOENT: nothing there) of a Win32 error.
int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    default:
      return EIO;
  }
}

std::string WinPathError(std::string_view op, const std::string& path, DWORD code) {
  return Format("%s %s: %s", op, path, win::ErrorText(code));
}

// MoveFileExW, retried for about two seconds while another program (a virus
// scanner, an indexer, a backup tool) holds the target open for a moment.
bool MoveRetrying(const std::string& from, const std::string& to, DWORD flags, DWORD* error) {
  const std::wstring wfrom = Widen(from), wto = Widen(to);
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(wfrom.c_str(), wto.c_str(), flags)) return true;
    *error = ::GetLastError();
    const bool busy = *error == ERROR_ACCESS_DENIED || *error == ERROR_SHARING_VIOLATION ||
                      *error == ERROR_LOCK_VIOLATION;
    if (!busy || attempt >= 40) return false;
    ::Sleep(50);
  }
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

DWORD Attributes(const std::string& path) { return ::GetFileAttributesW(Widen(path).c_str()); }

bool IsDirectory(const std::string& path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string TempNameIn(const std::string& dir, const std::string& base) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  return dir + "\\." + base + ".tmp-" + suffix;
}

Status WriteAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const DWORD chunk = data.size() > (1u << 20) ? (1u << 20) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return Error(WinPathError("write", path, ::GetLastError()));
    }
    data.remove_prefix(written);
  }
  return OkStatus();
}

// Writes `data` to a new temporary file beside `path`, flushed to disk.
Result<std::string> WriteTemp(const std::string& path, std::string_view data) {
  const std::string dir = DirName(path);
  std::string tmp;
  DWORD lastError = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = TempNameIn(dir, BaseName(path));
    Handle h(::CreateFileW(Widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
      lastError = ::GetLastError();
      if (lastError == ERROR_FILE_EXISTS || lastError == ERROR_ALREADY_EXISTS) continue;
      return Error(WinPathError("open", tmp, lastError));
    }
    Status s = WriteAll(h.get(), data, tmp);
    if (s.ok() && !::FlushFileBuffers(h.get())) {
      s = Error(WinPathError("sync", tmp, ::GetLastError()));
    }
    if (s.ok() && !h.Close()) s = Error(WinPathError("close", tmp, ::GetLastError()));
    if (!s.ok()) {
      h.Close();
      ::DeleteFileW(Widen(tmp).c_str());
      return s.error();
    }
    return tmp;
  }
  return Error(WinPathError("open", tmp, lastError));
}

}  // namespace

std::string PathError(std::string_view op, const std::string& path, int err) {
  return Format("%s %s: %s", op, path, std::strerror(err));
}

std::string HomeDirectory() {
  const wchar_t* home = ::_wgetenv(L"USERPROFILE");
  return home != nullptr ? win::Narrow(home) : std::string();
}

std::string JoinPaths(const std::string& base, std::initializer_list<std::string_view> parts) {
  std::filesystem::path p(Widen(base));
  for (std::string_view part : parts) p /= Widen(part);
  return win::Narrow(p.lexically_normal().native());
}

bool IsRegularFile(const std::string& path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool PathExists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

void RemoveFile(const std::string& path) { (void)::DeleteFileW(Widen(path).c_str()); }

namespace {

bool IsHex16(std::wstring_view s) {
  if (s.size() != 16) return false;
  for (wchar_t c : s) {
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  }
  return true;
}

// The bounded read behind ReadWholeFile and ReadPrivateFile. The type and size
// come from the open handle, so what is checked is what is read: a folder
// fails with EISDIR, a device, pipe or console (not a disk file) with EINVAL
// before any read could block, a file above `maxSize` with EFBIG. With
// `refuseLink` a reparse point (a symbolic link, a junction) is opened as
// itself and refused with ELOOP.
Result<std::string> ReadBounded(const std::string& path, int* err, size_t maxSize,
                                bool refuseLink) {
  auto failErrno = [&](std::string_view op, int e) -> Error {
    if (err != nullptr) *err = e;
    return Error(PathError(op, path, e));
  };
  auto fail = [&](std::string_view op, DWORD code) -> Error {
    if (err != nullptr) *err = ErrnoOf(code);
    return Error(WinPathError(op, path, code));
  };
  // BACKUP_SEMANTICS lets a folder open, so that it is told apart below
  // rather than failing as "access denied".
  DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
  if (refuseLink) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  Handle h(::CreateFileW(Widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr));
  if (!h.valid()) return fail("open", ::GetLastError());
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return failErrno("read", EINVAL);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return fail("stat", ::GetLastError());
  if (refuseLink && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return failErrno("open", ELOOP);
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return failErrno("read", EISDIR);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.get(), &size)) return fail("stat", ::GetLastError());
  if (size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > maxSize) {
    return failErrno("read", EFBIG);
  }
  std::string out;
  out.reserve(static_cast<size_t>(size.QuadPart));
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return fail("read", ::GetLastError());
    if (n == 0) break;
    // The file may grow while it is read; the bound holds all the same.
    if (out.size() + n > maxSize) return failErrno("read", EFBIG);
    out.append(buf, n);
  }
  return out;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path, int* err, size_t maxSize) {
  return ReadBounded(path, err, maxSize, /*refuseLink=*/false);
}

Result<std::string> ReadPrivateFile(const std::string& path, int* err, size_t maxSize) {
  // The profile folder's ACL already keeps other users out; ownership and
  // mode bits have no counterpart worth checking here.
  return ReadBounded(path, err, maxSize, /*refuseLink=*/true);
}

std::string ForeignWritableReason(const std::string& /*dir*/) {
  // The configuration lives in the user's profile, whose ACL gives the user,
  // SYSTEM and Administrators access and no one else; the folders inside
  // inherit it. Telling a loosened ACL apart would mean walking every ACE of
  // every folder up to the drive, so no folder is reported.
  return std::string();
}

int RemoveStaleTemps(const std::string& path) {
  const std::string dir = DirName(path);
  const std::wstring prefix = Widen("." + BaseName(path) + ".tmp-");
  const std::wstring wdir = Widen(dir);
  WIN32_FIND_DATAW found{};
  HANDLE find = ::FindFirstFileW((wdir + L"\\" + prefix + L"*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return 0;
  int removed = 0;
  do {
    const std::wstring_view name = found.cFileName;
    if (name.substr(0, prefix.size()) != prefix || !IsHex16(name.substr(prefix.size()))) continue;
    // Files only: a folder or a link of that name is not ours.
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      continue;
    }
    if (::DeleteFileW((wdir + L"\\" + std::wstring(name)).c_str())) ++removed;
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  return removed;
}

std::string DirName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) {
    // "C:name" is relative to the drive's current folder.
    if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
    return ".";
  }
  // Keep the root's separator: "\", "C:\".
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

std::string ResolveLink(const std::string& path) {
  // Reparse points are left alone: MoveFileExW replaces the entry itself.
  return path;
}

Status MakeDirs(const std::string& dir, mode_t /*mode*/) {
  const DWORD a = Attributes(dir);
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return OkStatus();
    return Error(PathError("mkdir", dir, ENOTDIR));
  }
  std::string trimmed = dir;
  while (trimmed.size() > 1 && IsSeparator(trimmed.back()) &&
         !(trimmed.size() == 3 && trimmed[1] == ':')) {
    trimmed.pop_back();
  }
  const std::string parent = DirName(trimmed);
  if (parent != "." && parent != trimmed) {
    if (Status s = MakeDirs(parent, 0); !s.ok()) return s;
  }
  if (!::CreateDirectoryW(Widen(trimmed).c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    // Someone else may have made it meanwhile.
    if (IsDirectory(trimmed)) return OkStatus();
    return Error(WinPathError("mkdir", dir, code));
  }
  return OkStatus();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t /*newFileMode*/,
                       const std::function<Status()>& beforeRename) {
  if (IsDirectory(path)) return Error(PathError("open", path, EISDIR));
  Result<std::string> tmp = WriteTemp(path, data);
  if (!tmp.ok()) return tmp.error();
  auto fail = [&](Status s) {
    ::DeleteFileW(Widen(*tmp).c_str());
    return s;
  };
  if (beforeRename) {
    if (Status s = beforeRename(); !s.ok()) return fail(s);
  }
  DWORD code = 0;
  if (!MoveRetrying(*tmp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, &code)) {
    return fail(Error(WinPathError("rename", path, code)));
  }
  return OkStatus();
}

Status CreateFileOnce(const std::string& path, std::string_view data, mode_t /*mode*/,
                      bool* created) {
  *created = false;
  Result<std::string> tmp = WriteTemp(path, data);
  if (!tmp.ok()) return tmp.error();
  // Without REPLACE_EXISTING the move fails rather than replace, so a file
  // made by another process at the same moment wins and ours is dropped.
  if (!::MoveFileExW(Widen(*tmp).c_str(), Widen(path).c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    ::DeleteFileW(Widen(*tmp).c_str());
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return OkStatus();
    return Error(WinPathError("link", path, code));
  }
  *created = true;
  return OkStatus();
}

Result<std::string> MoveAside(const std::string& path, std::string_view tag) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = Format("%s.%s-%s", path, tag, stamp);
  for (int n = 1; n < 1000; ++n) {
    const std::string candidate = n == 1 ? base : Format("%s-%d", base, n);
    if (PathExists(candidate)) continue;
    DWORD code = 0;
    if (!MoveRetrying(path, candidate, MOVEFILE_WRITE_THROUGH, &code)) {
      return Error(WinPathError("rename", path, code));
    }
    return candidate;
  }
  return Error(PathError("rename", path, EEXIST));
}

}  // namespace qelto::config_internal
