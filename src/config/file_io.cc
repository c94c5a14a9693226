/*
 * Provides the POSIX file helpers of the configuration store. Reads open the file first and check
 * its type, size and, for private files, owner and mode on that descriptor, then read with the
 * size bound enforced again. Writes go to a randomly named temporary file beside the target,
 * created exclusively and fsynced, which is then renamed over the file (WriteFileAtomic) or
 * hard-linked into place (CreateFileOnce), after which the directory is fsynced. RemoveStaleTemps
 * matches exactly the temporary names TempNameIn produces. The only shared state is a per-thread
 * random generator.
 */
#include "config/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

#include "util/format.h"
#include "util/unique_fd.h"

namespace qelto::config_internal {
namespace {

// write may take fewer bytes than asked, so the loop advances by what was written; EINTR is
// retried, any other error ends the write.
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
  // A directory that cannot be opened is skipped as silently as a refused fsync.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

std::string TempNameIn(const std::string& dir, const std::string& base) {
  // thread_local gives each thread its own generator, seeded once, so no lock is needed.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[24];
  // Always 16 lowercase hex digits, zero-padded: 0x1f becomes "000000000000001f", the form IsHex16
  // accepts.
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  return dir + "/." + base + ".tmp-" + suffix;
}

// "/a/b" gives "b", a name without a slash is returned whole, and a trailing slash gives "".
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes `data` to a new temporary file beside `path`, flushed to disk.
Result<std::string> WriteTemp(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary file sits in the target's directory so that the later rename or link stays
  // within one file system.
  const std::string dir = DirName(path);
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    tmp = TempNameIn(dir, BaseName(path));
    // O_EXCL turns a name clash into EEXIST, which tries a new name; any other open error ends the
    // call at once.
    fd.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) return Error(PathError("open", tmp, errno));
  }
  // All 16 names clashed; reported as EEXIST against the last name tried.
  if (!fd) return Error(PathError("open", tmp, EEXIST));
  Status s = WriteAll(fd.get(), data, tmp);
  if (s.ok() && ::fsync(fd.get()) != 0) s = Error(PathError("sync", tmp, errno));
  // Release hands the descriptor to close so its error is seen and UniqueFd does not close it
  // again.
  if (s.ok() && ::close(fd.Release()) != 0) s = Error(PathError("close", tmp, errno));
  // A failed write removes its temporary file, so only a crash leaves one behind.
  if (!s.ok()) {
    ::unlink(tmp.c_str());
    return s.error();
  }
  return tmp;
}

}  // namespace

// For example "open /x: " followed by strerror's text for ENOENT.
std::string PathError(std::string_view op, const std::string& path, int err) {
  return Format("%s %s: %s", op, path, std::strerror(err));
}

namespace {

// Keeps the permission and special bits as four octal digits: 0100600 becomes "0600".
std::string OctalMode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

Result<std::string> ReadBounded(const std::string& path, int* err, size_t maxSize,
                                bool privateFile) {
  // Every failure path goes through here or sets *err itself, so a caller's errno matches the
  // message.
  auto fail = [&](std::string_view op, int e) -> Error {
    if (err != nullptr) *err = e;
    return Error(PathError(op, path, e));
  };
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // O_NOFOLLOW makes open fail when the last component is a symbolic link.
  if (privateFile) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return fail("open", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("stat", errno);
  // Tested before the regular-file check so a directory reports EISDIR rather than EINVAL.
  if (S_ISDIR(st.st_mode)) return fail("read", EISDIR);
  if (!S_ISREG(st.st_mode)) {
    if (err != nullptr) *err = EINVAL;
    return Error(Format("read %s: not a regular file", path));
  }
  // Mode 0640 gives 0640 & 077 = 040 and is refused; 0600 gives 0 and passes, if the owner is the
  // effective user.
  if (privateFile && (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) {
    if (err != nullptr) *err = EPERM;
    return Error(Format("read %s: not a private file of this user (owner %d, mode %s)", path,
                        static_cast<long long>(st.st_uid), OctalMode(st.st_mode)));
  }
  auto tooLarge = [&](unsigned long long size) -> Error {
    if (err != nullptr) *err = EFBIG;
    return Error(Format("read %s: file too large (%d bytes, limit %d)", path,
                        static_cast<long long>(size), static_cast<long long>(maxSize)));
  };
  // The size from fstat rejects an oversized file before any byte is read; the loop below still
  // bounds a file that grows.
  if (static_cast<unsigned long long>(st.st_size) > maxSize) return tooLarge(st.st_size);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read", errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may grow while we read it.
    if (out.size() > maxSize) return tooLarge(out.size());
  }
  return out;
}

// Lowercase only, matching the %016llx output of TempNameIn.
bool IsHex16(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path, int* err, size_t maxSize) {
  return ReadBounded(path, err, maxSize, /*privateFile=*/false);
}

Result<std::string> ReadPrivateFile(const std::string& path, int* err, size_t maxSize) {
  return ReadBounded(path, err, maxSize, /*privateFile=*/true);
}

// realpath resolves links first, so the walk checks the directories actually used.
std::string ForeignWritableReason(const std::string& dir) {
  const uid_t me = ::geteuid();
  char* real = ::realpath(dir.c_str(), nullptr);
  // A folder that is not there holds nothing yet; writing into it fails on
  // its own.
  if (real == nullptr) return std::string();
  std::string path = real;
  std::free(real);
  bool first = true;
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Format("%s: %s", path, std::strerror(errno));
    const bool ownerOk = st.st_uid == me || st.st_uid == 0;
    // The directory itself must have no group or other write bit (022); an ancestor is only
    // checked for the other write bit (002).
    const mode_t writable = first ? (st.st_mode & 022) : (st.st_mode & 002);
    // A sticky ancestor such as /tmp (mode 1777) passes despite its 002 bit.
    const bool sticky = !first && (st.st_mode & S_ISVTX) != 0;
    if (!ownerOk) {
      return Format("%s 属于另一个用户 (uid %d)", path, static_cast<long long>(st.st_uid));
    }
    if (writable != 0 && !sticky) {
      return Format("%s 可被其他用户写入 (权限 %s)", path, OctalMode(st.st_mode));
    }
    // DirName of "/x" is "/", so the walk always ends here unless a check fails first.
    if (path == "/") return std::string();
    path = DirName(path);
    first = false;
  }
}

int RemoveStaleTemps(const std::string& path) {
  const std::string dir = DirName(path);
  const std::string prefix = "." + BaseName(path) + ".tmp-";
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return 0;
  // After a successful fdopendir the stream owns the descriptor, and closedir below closes it.
  DIR* d = ::fdopendir(dfd.Release());
  if (d == nullptr) return 0;
  int removed = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.substr(0, prefix.size()) != prefix || !IsHex16(name.substr(prefix.size()))) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link report itself, so the next check skips it rather than
    // looking at its target.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  if (removed > 0) SyncDir(dir);
  return removed;
}

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) : std::string();
}

// Purely lexical: "/home/u" with {"..", "x"} gives "/home/x" without touching the disk, and an
// absolute part replaces what came before.
std::string JoinPaths(const std::string& base, std::initializer_list<std::string_view> parts) {
  std::filesystem::path p(base);
  for (std::string_view part : parts) p /= part;
  return p.lexically_normal().string();
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st {};
  // lstat, unlike stat in IsRegularFile, succeeds on a dangling link.
  return ::lstat(path.c_str(), &st) == 0;
}

void RemoveFile(const std::string& path) { (void)::unlink(path.c_str()); }

// "/a/b" gives "/a", "/a" gives "/", and "/a/" gives "/a".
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
  // The 40-hop cap stops a link loop; the last path reached is returned.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(current.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return current;
    std::string target(buf, static_cast<size_t>(n));
    // A relative target is relative to the link's directory: link "/etc/cfg" to "../x" gives
    // "/etc/../x", not normalised.
    if (target[0] != '/') target = DirName(current) + "/" + target;
    current = std::move(target);
  }
  return current;
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as an existing directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return Error(PathError("mkdir", dir, ENOTDIR));
  }
  // Create the parent first, then this one.
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.find_last_of('/');
  // The slash > 0 test stops the recursion at the root: for "/a" nothing above is created. Each
  // created parent gets the same mode.
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MakeDirs(trimmed.substr(0, slash), mode); !s.ok()) return s;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    // Saved before stat can overwrite errno.
    const int e = errno;
    // Someone else may have made it meanwhile.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return Error(PathError("mkdir", dir, e));
  }
  return OkStatus();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode,
                       const std::function<Status()>& beforeRename) {
  // The temporary file goes beside the resolved file and the rename replaces that file, not the
  // link.
  const std::string target = ResolveLink(path);
  struct stat st {};
  // A failed stat means nothing is there yet, and the write goes on to create the file.
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // Never rename over a directory, a FIFO or a device that stands (or that
    // a link points) where the file belongs.
    if (S_ISDIR(st.st_mode)) return Error(PathError("open", path, EISDIR));
    return Error(Format("write %s: not a regular file", path));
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
    // The temporary file was created with newFileMode; this copies the existing file's bits over
    // it.
    return fail(Error(PathError("chmod", *tmp, errno)));
  }
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    return fail(Error(PathError("rename", target, errno)));
  }
  // Without this flush the rename itself could be lost in a crash.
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
  // Taken before unlink can change errno.
  const int e = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) {
    // Another file was there first: success with *created left false.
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
  // Candidates are "<path>.<tag>-<stamp>", then the same with "-2", "-3" up to "-999".
  const std::string base = Format("%s.%s-%s", path, tag, stamp);
  for (int n = 1; n < 1000; ++n) {
    const std::string candidate = n == 1 ? base : Format("%s-%d", base, n);
    struct stat st {};
    // lstat so that a dangling link also counts as a taken name.
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), candidate.c_str()) != 0) {
      return Error(PathError("rename", path, errno));
    }
    SyncDir(DirName(path));
    return candidate;
  }
  // All 999 names were taken.
  return Error(PathError("rename", path, EEXIST));
}

}  // namespace qelto::config_internal
