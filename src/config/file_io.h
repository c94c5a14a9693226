#ifndef QELTO_CONFIG_FILE_IO_H_
#define QELTO_CONFIG_FILE_IO_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qelto::config_internal {

// File helpers of the configuration store. POSIX only; thread-safe (no shared
// state). Errors read "<op> <path>: <system message>".

std::string PathError(std::string_view op, const std::string& path, int err);

// Reads the whole file. On failure *err (when given) receives errno.
Result<std::string> ReadWholeFile(const std::string& path, int* err = nullptr);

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
