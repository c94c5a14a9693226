#ifndef QELTO_SHELL_SINGLE_INSTANCE_MESSAGE_H_
#define QELTO_SHELL_SINGLE_INSTANCE_MESSAGE_H_

// What both platforms' single-instance locks send over their channel: the
// second start's arguments and working directory as one JSON object, answered
// by kHandoverAck. Internal to single_instance_*.cc. Thread-safe (pure).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/single_instance.h"

namespace qelto::single_instance_internal {

constexpr size_t kMaxMessage = 1 << 20;
constexpr char kHandoverAck[] = "ok\n";
// How long the primary gives one second start to send its message: far more
// than a real start needs, short enough that silent clients cannot hold up
// the next real one for long.
constexpr std::chrono::milliseconds kClientTimeout{2000};
// Clients served at once; more are closed at once.
constexpr int kMaxClients = 16;
// Pause between two attempts while the primary is still setting up.
constexpr std::chrono::milliseconds kRetryPause{20};
constexpr char kNoAnswer[] = "已有实例在运行, 但它没有应答";

inline std::string HandoverMessage(const std::vector<std::string>& args) {
  std::error_code ec;
  // u8string: the working directory in UTF-8 on every platform.
  const std::u8string cwd = std::filesystem::current_path(ec).u8string();
  nlohmann::json message = {{"args", args}, {"cwd", std::string(cwd.begin(), cwd.end())}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Anything that is not the expected object gives an empty hand-over.
inline SingleInstance::Handover ParseHandover(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  SingleInstance::Handover handover;
  if (!j.is_object()) return handover;
  if (auto a = j.find("args"); a != j.end() && a->is_array()) {
    for (const auto& v : *a) {
      if (v.is_string()) handover.args.push_back(v.get<std::string>());
    }
  }
  if (auto c = j.find("cwd"); c != j.end() && c->is_string()) handover.cwd = c->get<std::string>();
  return handover;
}

}  // namespace qelto::single_instance_internal

#endif  // QELTO_SHELL_SINGLE_INSTANCE_MESSAGE_H_
