// Runs the loader's fuzz target over the given files and the files of the
// given directories (not recursively), for builds without libFuzzer.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "config/file_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int RunOne(const std::string& path) {
  auto text = qelto::config_internal::ReadWholeFile(path);
  if (!text.ok()) {
    std::fprintf(stderr, "%s\n", text.error().message().c_str());
    return 1;
  }
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(text->data()), text->size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (std::filesystem::is_directory(argv[i], ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
        if (!entry.is_regular_file()) continue;
        if (RunOne(entry.path().string()) != 0) return 1;
        ++runs;
      }
    } else {
      if (RunOne(argv[i]) != 0) return 1;
      ++runs;
    }
  }
  std::printf("ran %d inputs\n", runs);
  return runs > 0 ? 0 : 1;
}
