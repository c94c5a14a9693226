#ifndef QELTO_SHELL_TESTING_XVFB_H_
#define QELTO_SHELL_TESTING_XVFB_H_

#include <memory>
#include <string>

#include "shell/testing/subprocess.h"
#include "util/result.h"

namespace qelto::testing {

// A private virtual X server for display tests: Xvfb on the first free
// display number (it reports the number itself), 1024x768, no TCP. The
// destructor stops it. Not thread-safe.
class Xvfb {
 public:
  static Result<std::unique_ptr<Xvfb>> Start();
  // ":<n>", for DISPLAY.
  const std::string& display() const { return display_; }
  // Saves the whole screen as a PNG file (ImageMagick's import).
  Status Screenshot(const std::string& path) const;
  // The top-level windows' "name WxH" lines as xwininfo prints them.
  Result<std::string> WindowTree() const;

 private:
  std::unique_ptr<Subprocess> server_;
  std::string display_;
};

// Where display tests keep their screenshots: $QELTO_TEST_ARTIFACTS or the
// build's default (created when missing).
std::string ArtifactsDir();

}  // namespace qelto::testing

#endif  // QELTO_SHELL_TESTING_XVFB_H_
