#include "config/file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "util/format.h"
#include "util/unique_fd.h"

namespace qelto::config_internal {
namespace {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

// Flushes a directory so that a rename or link in it survives a crash. Some
// file systems refuse fsync on directories; that is not an error.
void SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

std::string TempNameIn(const std::string& dir, const std::string& base) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  return dir + "/." + base + ".tmp-" + suffix;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes `data` to a new temporary file beside `path`, flushed to disk.
Result<std::string> WriteTemp(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = DirName(path);
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    tmp = TempNameIn(dir, BaseName(path));
    fd.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) return Error(PathError("open", tmp, errno));
  }
  if (!fd) return Error(PathError("open", tmp, EEXIST));
  Status s = WriteAll(fd.get(), data, tmp);
  if (s.ok() && ::fsync(fd.get()) != 0) s = Error(PathError("sync", tmp, errno));
  if (s.ok() && ::close(fd.Release()) != 0) s = Error(PathError("close", tmp, errno));
  if (!s.ok()) {
    ::unlink(tmp.c_str());
    return s.error();
  }
  return tmp;
}

}  // namespace

std::string PathError(std::string_view op, const std::string& path, int err) {
  return Format("%s %s: %s", op, path, std::strerror(err));
}

Result<std::string> ReadWholeFile(const std::string& path, int* err) {
  auto fail = [&](std::string_view op, int e) -> Error {
    if (err != nullptr) *err = e;
    return Error(PathError(op, path, e));
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("open", errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read", errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string DirName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ResolveLink(const std::string& path) {
  // Followed link by link rather than with realpath(), which fails for a link
  // whose target does not exist yet: a write must create that target, as a
  // plain open() through the link would.
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(current.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return current;
    std::string target(buf, static_cast<size_t>(n));
    if (target[0] != '/') target = DirName(current) + "/" + target;
    current = std::move(target);
  }
  return current;
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return Error(PathError("mkdir", dir, ENOTDIR));
  }
  // Create the parent first, then this one.
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MakeDirs(trimmed.substr(0, slash), mode); !s.ok()) return s;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    const int e = errno;
    // Someone else may have made it meanwhile.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return Error(PathError("mkdir", dir, e));
  }
  return OkStatus();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode,
                       const std::function<Status()>& beforeRename) {
  const std::string target = ResolveLink(path);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Error(PathError("open", path, EISDIR));
  }

  Result<std::string> tmp = WriteTemp(target, data, newFileMode);
  if (!tmp.ok()) return tmp.error();
  auto fail = [&](Status s) {
    ::unlink(tmp->c_str());
    return s;
  };
  if (beforeRename) {
    if (Status s = beforeRename(); !s.ok()) return fail(s);
  }
  // The file being replaced keeps its mode (read only now: beforeRename may
  // have moved it away, and then the new file is a new one).
  if (::stat(target.c_str(), &st) == 0 && ::chmod(tmp->c_str(), st.st_mode & 07777) != 0) {
    return fail(Error(PathError("chmod", *tmp, errno)));
  }
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    return fail(Error(PathError("rename", target, errno)));
  }
  SyncDir(DirName(target));
  return OkStatus();
}

Status CreateFileOnce(const std::string& path, std::string_view data, mode_t mode,
                      bool* created) {
  *created = false;
  Result<std::string> tmp = WriteTemp(path, data, mode);
  if (!tmp.ok()) return tmp.error();
  // link() fails rather than replace, so a file made by another process at the
  // same moment wins and ours is dropped.
  const int rc = ::link(tmp->c_str(), path.c_str());
  const int e = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) {
    if (e == EEXIST) return OkStatus();
    return Error(PathError("link", path, e));
  }
  *created = true;
  SyncDir(DirName(path));
  return OkStatus();
}

Result<std::string> MoveAside(const std::string& path, std::string_view tag) {
  const std::time_t now = std::time(nullptr);
  std::tm local {};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = Format("%s.%s-%s", path, tag, stamp);
  for (int n = 1; n < 1000; ++n) {
    const std::string candidate = n == 1 ? base : Format("%s-%d", base, n);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), candidate.c_str()) != 0) {
      return Error(PathError("rename", path, errno));
    }
    SyncDir(DirName(path));
    return candidate;
  }
  return Error(PathError("rename", path, EEXIST));
}

}  // namespace qelto::config_internal
