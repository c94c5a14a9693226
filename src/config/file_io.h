#ifndef QELTO_CONFIG_FILE_IO_H_
#define QELTO_CONFIG_FILE_IO_H_

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qelto::config_internal {

// File helpers of the configuration store, one source file per platform
// (file_io.cc for POSIX, file_io_win.cc for Windows, where paths are UTF-8 and
// every call goes through the wide API). Thread-safe (no shared state).
// Errors read "<op> <path>: <system message>".

std::string PathError(std::string_view op, const std::string& path, int err);

// Files larger than this are refused by the readers below: far above any
// real configuration, and a bound on what a hostile file can make us hold.
inline constexpr size_t kMaxReadSize = size_t{16} << 20;

// Reads the whole file, which must be a regular file (a symbolic link is
// followed) of at most `maxSize` bytes. A directory fails with EISDIR, a FIFO
// or a device with EINVAL without blocking, a larger file with EFBIG. On
// failure *err (when given) receives the errno.
Result<std::string> ReadWholeFile(const std::string& path, int* err = nullptr,
                                  size_t maxSize = kMaxReadSize);

// Reads a file that holds a secret: the same as ReadWholeFile, except that a
// symbolic link is refused (ELOOP) and so is a file that is not owned by the
// effective user or that its group or others may access (EPERM).
Result<std::string> ReadPrivateFile(const std::string& path, int* err = nullptr,
                                    size_t maxSize = kMaxReadSize);

// Why another user could replace or plant files in `dir`, or "" when no one
// but the effective user (and root) can: `dir` must be owned by the user or
// root with no write access for group or others, and every directory above
// it owned by the user or root and not writable by others unless sticky
// (as /tmp is).
std::string ForeignWritableReason(const std::string& dir);

// Removes the temporary files that WriteFileAtomic and CreateFileOnce leave
// when the process dies mid-write (".<base>.tmp-<16 hex>" beside `path`).
// Only regular files of the effective user are removed. Returns how many.
// REQUIRES: no other writer of `path` runs (they would lose their file).
int RemoveStaleTemps(const std::string& path);

// The user's home directory: USERPROFILE on Windows, HOME elsewhere; "" when
// the variable is unset or empty.
std::string HomeDirectory();

// `base` joined with `parts` by the platform's separator, normalised.
std::string JoinPaths(const std::string& base, std::initializer_list<std::string_view> parts);

// Whether `path` names a regular file (links followed).
bool IsRegularFile(const std::string& path);

// Whether anything is at `path` (a dangling link counts).
bool PathExists(const std::string& path);

// Deletes the file at `path`; a failure is ignored.
void RemoveFile(const std::string& path);

// The directory part of `path`: "." for a bare file name.
std::string DirName(const std::string& path);

// The file that `path` names: a symbolic link (or a chain of them) resolved
// to the path it points to, whether that exists or not; any other path as it
// is.
std::string ResolveLink(const std::string& path);

// Creates `dir` and every missing parent with `mode` (less the umask). An
// existing directory is success; an existing non-directory is an error.
Status MakeDirs(const std::string& dir, mode_t mode);

// Replaces the file at `path` with `data` so that a crash leaves either the old
// or the new content, never a mix: the text goes to a temporary file in the
// same directory, is flushed to disk and renamed over the file, and the
// directory is flushed. A new file gets `newFileMode` (less the umask); an
// existing one keeps its mode. A symbolic link is followed, so the file it
// names is replaced (or made, when the link dangles) and the link stays. The
// directory must exist.
// `beforeRename`, when given, runs after the new text is safely on disk and
// just before it takes the file's place; its failure stops the write.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode,
                       const std::function<Status()>& beforeRename = nullptr);

// Makes the file at `path` holding `data` only if no file is there yet; the
// file appears complete or not at all. Sets *created to false when another
// file was there first (which is then left alone).
Status CreateFileOnce(const std::string& path, std::string_view data, mode_t mode,
                      bool* created);

// Renames `path` to "<path>.<tag>-<YYYYMMDD-HHMMSS>" (with "-<n>" added when
// that name is taken) and returns the new path.
Result<std::string> MoveAside(const std::string& path, std::string_view tag);

}  // namespace qelto::config_internal

#endif  // QELTO_CONFIG_FILE_IO_H_
