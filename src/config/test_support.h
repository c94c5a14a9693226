#ifndef QELTO_CONFIG_TEST_SUPPORT_H_
#define QELTO_CONFIG_TEST_SUPPORT_H_

#include <sys/types.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/config_manager.h"

namespace qelto {
// Readable test failure messages.
void PrintTo(const ForwardRule& rule, std::ostream* os);
void PrintTo(const Config& config, std::ostream* os);
}  // namespace qelto

namespace qelto::config_test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when the
// object goes. Not thread-safe.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the object's
// lifetime.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Whole-file helpers; they fail the running test on error.
std::string ReadFileOrDie(const std::string& path);
void WriteFileOrDie(const std::string& path, const std::string& data, mode_t mode = 0644);
bool Exists(const std::string& path);
mode_t ModeOf(const std::string& path);  // permission bits
// Names in `dir` (without "." and ".."), sorted.
std::vector<std::string> ListDir(const std::string& dir);

// A golden file of testdata/.
std::string Golden(const std::string& name);

}  // namespace qelto::config_test

#endif  // QELTO_CONFIG_TEST_SUPPORT_H_
