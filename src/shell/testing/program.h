/*
 * Helpers that start the program under test with an environment kept under a test's own home
 * directory.
 */
#ifndef QELTO_SHELL_TESTING_PROGRAM_H_
#define QELTO_SHELL_TESTING_PROGRAM_H_

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "shell/testing/subprocess.h"

namespace qelto::testing {

// The environment of one start of qeltodesktop: everything under a private
// home (configuration, web storage, the single-instance lock).
inline std::map<std::string, std::optional<std::string>> ProgramEnv(const std::string& home) {
  // Entries set to nullopt are removed from the inherited environment by Subprocess::Start; the
  // others override it.
  return {
      {"HOME", home},
      {"XDG_RUNTIME_DIR", home},
      {"XDG_CONFIG_HOME", std::nullopt},
      {"XDG_DATA_HOME", std::nullopt},
      {"XDG_CACHE_HOME", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"QELTO_BRAND_EDITION", std::nullopt},
  };
}

inline std::unique_ptr<Subprocess> StartProgram(
    const std::string& program, std::map<std::string, std::optional<std::string>> env) {
  Subprocess::Options o;
  o.argv = {program};
  o.env = std::move(env);
  auto p = Subprocess::Start(std::move(o));
  // A non-fatal expectation: the test goes on, and the caller gets nullptr and must check for it.
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  return p.ok() ? std::move(p).value() : nullptr;
}

}  // namespace qelto::testing

#endif  // QELTO_SHELL_TESTING_PROGRAM_H_
