// Test program for the single-instance lock: takes it for the identifier in
// argv[1] and hands the remaining arguments over when another probe holds it.
// Prints "primary", then "handover <json>" for every later start (until
// killed); or "secondary" and exits 0; or "error: <text>" and exits 1.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/single_instance.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: single_instance_probe ID [ARGS...]\n");
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  // The lock's listener may serve a hand-over before Acquire returns: hold its
  // lines back until "primary" is out, so that line always comes first.
  static std::mutex output;
  std::unique_lock<std::mutex> first_line(output);
  auto outcome = qelto::SingleInstance::Acquire(argv[1], args, [](const auto& handover) {
    std::lock_guard<std::mutex> hold(output);
    nlohmann::json j = {{"args", handover.args}, {"cwd", handover.cwd}};
    std::printf("handover %s\n", j.dump().c_str());
    std::fflush(stdout);
  });
  if (!outcome.ok()) {
    std::printf("error: %s\n", outcome.error().message().c_str());
    return 1;
  }
  if (outcome->secondary()) {
    std::printf("secondary\n");
    return 0;
  }
  std::printf("primary\n");
  std::fflush(stdout);
  first_line.unlock();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
