// Fuzz target for the configuration loader.
//
// For every input written as the configuration file it checks that:
//  - decoding never crashes, and what decodes encodes to a text that decodes
//    to the same record;
//  - ConfigManager::Load never crashes; when it succeeds, a save followed by a
//    fresh load gives the same record; when it fails, the next save succeeds
//    and keeps the input, byte for byte, beside the new file.
// A broken rule aborts, which the fuzzer reports as a crash.
//
// libFuzzer (clang only): configure with -DAGENT_BUILD_FUZZERS=ON as shown in
// src/config/CMakeLists.txt and run build/<dir>/src/config/config_fuzz.
// Any compiler builds config_fuzz_replay, which runs the same checks over the
// files and directories it is given (ctest runs it over testdata/).

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config_file.h"
#include "config/config_manager.h"
#include "config/file_io.h"
#include "config/file_secret_protector.h"
#include "util/log.h"

namespace {

using qelto::Config;
using qelto::ConfigManager;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "config_fuzz: %s\n", what);
  std::abort();
}

struct Env {
  std::string root;
  std::string configDir;
  std::string configPath;
  std::string secretPath;
};

const Env& Setup() {
  static const Env env = [] {
    Env e;
    // tmpfs when there is one: every save flushes to disk.
    std::string base = "/tmp";
    struct stat st {};
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) base = "/dev/shm";
    std::string tmpl = base + "/qelto-config-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp");
    e.root = tmpl;
    // The old location must never be found: HOME is the empty scratch root.
    ::setenv("HOME", e.root.c_str(), 1);
    e.configDir = e.root + "/conf";
    e.configPath = e.configDir + "/config.json";
    e.secretPath = e.root + "/secret";
    qelto::SetLogSinkForTesting([](const std::string&) {});
    return e;
  }();
  return env;
}

std::unique_ptr<qelto::SecretProtector> Protector(const Env& env) {
  return std::make_unique<qelto::FileSecretProtector>(
      qelto::FileSecretProtector::Options{env.secretPath, [] { return std::string("fuzz"); }});
}

void CheckCodec(const std::string& text) {
  Config c;
  std::optional<std::string> seed;
  if (!qelto::DecodeConfigFile(text, &c, &seed).ok()) return;
  const std::string encoded = qelto::EncodeConfigFile(c, seed.value_or(""));
  Config back;
  std::optional<std::string> seedBack;
  if (!qelto::DecodeConfigFile(encoded, &back, &seedBack).ok()) Fail("encoded text does not decode");
  // Absent and empty maps both leave "ruleSets" out of the file.
  if (!c.RuleSets || c.RuleSets->empty()) c.RuleSets.reset();
  if (!(back == c)) Fail("decode(encode(x)) differs from x");
  if (seedBack.value_or("") != seed.value_or("")) Fail("key seed changed");
  if (qelto::EncodeConfigFile(back, seedBack.value_or("")) != encoded) Fail("encoding not stable");
}

void CheckManager(const Env& env, const std::string& text) {
  std::error_code ec;
  std::filesystem::remove_all(env.configDir, ec);
  std::filesystem::create_directories(env.configDir, ec);
  if (ec) Fail("cannot make the config directory");
  if (!qelto::config_internal::WriteFileAtomic(env.configPath, text, 0644).ok()) Fail("write input");

  ConfigManager m(env.configPath, Protector(env));
  if (m.Load().ok()) {
    const Config before = m.GetConfig();
    if (!m.Save().ok()) Fail("save after a good load failed");
    ConfigManager again(env.configPath, Protector(env));
    if (!again.Load().ok()) Fail("the saved file does not load");
    if (!(again.GetConfig() == before)) Fail("the saved file loads to another record");
    return;
  }
  if (!m.Save().ok()) Fail("save after a failed load failed");
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(env.configDir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("config.json.broken-", 0) != 0) continue;
    auto keptText = qelto::config_internal::ReadWholeFile(entry.path().string());
    if (keptText.ok() && *keptText == text) kept = true;
  }
  if (!kept) Fail("a file that failed to load was not kept");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Env& env = Setup();
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckCodec(text);
  CheckManager(env, text);
  return 0;
}
