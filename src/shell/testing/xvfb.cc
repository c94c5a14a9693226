/*
 * Starts a private Xvfb server as a Subprocess and learns its display from the first line the
 * server prints. Screenshots and window trees come from external tools run against that display.
 */
#include "shell/testing/xvfb.h"

#include <cstdlib>
#include <filesystem>

#include "testing/process.h"

namespace qelto::testing {

Result<std::unique_ptr<Xvfb>> Xvfb::Start() {
  Subprocess::Options o;
  // -displayfd 1: Xvfb picks a free display and writes its number to stdout.
  o.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
  auto server = Subprocess::Start(std::move(o));
  if (!server.ok()) return server.error();
  // With -displayfd 1 the first output line is the display number; for example "99" gives ":99".
  auto line = (*server)->ReadLine(std::chrono::seconds(30));
  // On failure `server` still owns the process, so returning kills it; Xvfb's standard error tells
  // why.
  if (!line.ok()) return Error("Xvfb did not start: " + (*server)->Stderr());
  std::unique_ptr<Xvfb> x(new Xvfb);
  x->server_ = std::move(server).value();
  x->display_ = ":" + *line;
  return x;
}

Status Xvfb::Screenshot(const std::string& path) const {
  auto r = RunCommand({"/usr/bin/import", "-display", display_, "-window", "root", path});
  if (!r.ok()) return r.error();
  return OkStatus();
}

Result<std::string> Xvfb::WindowTree() const {
  return RunCommand({"/usr/bin/xwininfo", "-display", display_, "-root", "-tree"});
}

std::string ArtifactsDir() {
  std::string dir = EnvOr("QELTO_TEST_ARTIFACTS", QELTO_DEFAULT_ARTIFACTS_DIR);
  std::error_code ec;
  // A failure to create the directory is ignored, and the path is returned anyway.
  std::filesystem::create_directories(dir, ec);
  return dir;
}

}  // namespace qelto::testing
