/*
 * Creates a uniquely named directory under $TMPDIR, or under /tmp when that is unset or empty, and
 * owns it: the destructor removes it recursively, and a move hands ownership over by clearing the
 * source's path. WriteFile replaces a file inside it through a temporary name and a rename.
 */
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "util/format.h"
#include "util/unique_fd.h"

namespace qelto::testing {

Result<TempDir> TempDir::Create(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    return Error(Format("mkdtemp %s: %s", tmpl, std::strerror(errno)));
  }
  std::error_code ec;
  // Resolving symlinks in the base, e.g. a /tmp that links elsewhere, gives the real path; if that
  // fails, mkdtemp's path is kept.
  std::string path = std::filesystem::canonical(buf.data(), ec).string();
  if (ec) path = buf.data();
  return TempDir(path);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The directory this object owned is removed before the other's path is taken.
    this->~TempDir();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

Status TempDir::WriteFile(const std::string& name, const std::string& contents, int mode) const {
  // For "info.out" the data goes to ".info.out.tmp" first; the rename then swaps the whole file
  // in, so a reader sees the old or the new contents, never a partial write.
  std::string tmp = File("." + name + ".tmp");
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Error(Format("open %s: %s", tmp, std::strerror(errno)));
  size_t off = 0;
  while (off < contents.size()) {
    ssize_t n = ::write(fd.get(), contents.data() + off, contents.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(Format("write %s: %s", tmp, std::strerror(errno)));
    }
    off += size_t(n);
  }
  ::fchmod(fd.get(), mode_t(mode));
  fd.Reset();
  if (::rename(tmp.c_str(), File(name).c_str()) != 0) {
    return Error(Format("rename to %s: %s", File(name), std::strerror(errno)));
  }
  return OkStatus();
}

}  // namespace qelto::testing
