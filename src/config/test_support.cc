/*
 * POSIX helpers for the configuration tests: a scratch directory made with mkdtemp and removed
 * recursively, an environment variable set for a scope and restored afterwards, and whole-file
 * write, existence, mode and listing helpers. Failures go through ADD_FAILURE, so a test keeps
 * running and is marked failed rather than aborted.
 */
#include "config/test_support.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "config/config_file.h"
#include "config/file_io.h"

namespace qelto::config_test {

ScratchDir::ScratchDir() {
  // An unset or empty TMPDIR falls back to /tmp.
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                     "/qelto-config-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so tmpl holds the made path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Give back permissions a test took away, so that removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Owner rwx is added only to real directories, so remove_all can enter and empty them;
    // symlinks are skipped so nothing outside the scratch directory is changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

EnvVar::EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
  // Remembers whether the variable existed, so the destructor can unset one that did not instead
  // of setting it empty.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

EnvVar::~EnvVar() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Parent directories are made first; after the write, chmod sets mode exactly, whatever the umask.
void WriteFileOrDie(const std::string& path, const std::string& data, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  ::unlink(path.c_str());
  if (auto s = config_internal::WriteFileAtomic(path, data, mode); !s.ok()) {
    ADD_FAILURE() << s.error().message();
  }
  ::chmod(path.c_str(), mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Keeps permission plus setuid, setgid and sticky bits; a path that cannot be stat'ed gives 0.
  return st.st_mode & 07777;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // An unreadable directory sets ec and yields an empty list.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Golden(const std::string& name) {
  return ReadFileOrDie(std::string(QELTO_CONFIG_TESTDATA) + "/" + name);
}

}  // namespace qelto::config_test
