// The test helpers of test_support.h that are the same on every platform.
#include <gtest/gtest.h>

#include <ostream>

#include "config/config_file.h"
#include "config/file_io.h"
#include "config/test_support.h"

namespace qelto {

void PrintTo(const ForwardRule& rule, std::ostream* os) {
  std::string text;
  AppendJsonString(&text, rule.ID);
  *os << "{" << text << " " << rule.LocalPort << " -> ";
  text.clear();
  AppendJsonString(&text, rule.TargetDevice);
  *os << text << ":" << rule.TargetPort << (rule.Running ? " running}" : "}");
}

void PrintTo(const Config& config, std::ostream* os) {
  // The file's own form, with the key seed in plain; the file does not tell an
  // absent map from an empty one, so say which.
  *os << "\n" << EncodeConfigFile(config, config.KeySeed)
      << (config.RuleSets ? (config.RuleSets->empty() ? " (ruleSets empty)" : "")
                          : " (ruleSets absent)");
}

}  // namespace qelto

namespace qelto::config_test {

std::string ReadFileOrDie(const std::string& path) {
  auto text = config_internal::ReadWholeFile(path);
  if (!text.ok()) {
    ADD_FAILURE() << text.error().message();
    return {};
  }
  return *text;
}

}  // namespace qelto::config_test
