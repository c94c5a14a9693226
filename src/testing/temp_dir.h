#ifndef QELTO_TESTING_TEMP_DIR_H_
#define QELTO_TESTING_TEMP_DIR_H_

#include <string>

#include "util/result.h"

namespace qelto::testing {

// A private directory under $TMPDIR (or /tmp), mode 0700, removed with all its
// contents by the destructor. Not thread-safe.
class TempDir {
 public:
  // Creates "<tmp>/<prefix>XXXXXX". Fails when mkdtemp fails.
  static Result<TempDir> Create(const std::string& prefix = "qelto-test-");

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // Absolute path, without a trailing slash.
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  // Writes `contents` to File(name) (replacing it atomically) with `mode`.
  Status WriteFile(const std::string& name, const std::string& contents, int mode = 0600) const;

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace qelto::testing

#endif  // QELTO_TESTING_TEMP_DIR_H_
