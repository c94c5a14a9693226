/*
 * Turns a named call with a JSON argument array into typed arguments and runs the registered
 * function, either on the calling thread (Invoke) or on a detached thread (CallAsync). Both paths
 * go through Decode, so nothing runs unless the name, the argument count and every argument's kind
 * check out. Detached calls are counted in the shared InFlight block, which the destructor and
 * WaitIdle wait on.
 */
#include "shell/bridge.h"

#include <thread>

#include "model/json_fields.h"
#include "util/format.h"

namespace qelto {
namespace {

using nlohmann::json;

using json_fields::TypeName;

// Null decodes to each kind's empty value, and a rule's fields are checked by ReadForwardRule. The
// JSON type name fills the message: 5 given for a text gives "cannot unmarshal number into value
// of type string".
Result<Arg> DecodeOne(ParamKind kind, const json& v) {
  switch (kind) {
    case ParamKind::kText:
      if (v.is_null()) return Arg{std::string()};
      if (!v.is_string()) {
        return Error(Format("json: cannot unmarshal %s into value of type string", TypeName(v)));
      }
      return Arg{v.get<std::string>()};
    case ParamKind::kRule: {
      ForwardRule rule;
      if (Status s = ReadForwardRule(v, &rule); !s.ok()) return s.error();
      return Arg{std::move(rule)};
    }
    case ParamKind::kBool:
      if (v.is_null()) return Arg{false};
      if (!v.is_boolean()) {
        return Error(Format("json: cannot unmarshal %s into value of type bool", TypeName(v)));
      }
      return Arg{v.get<bool>()};
  }
  return Error("unknown parameter kind");
}

// Whether arrays and objects in the JSON text nest at most `maxDepth` deep.
// A plain scan, no recursion: it must not fall to the depth it checks.
bool NestingWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The check runs on entry, so the outermost container is level 1. With a limit of 32, the
      // 33rd opening bracket returns false before the rest of the text is read.
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

json ParseCallRequest(std::string_view text) {
  // The text is scanned first because json::parse recurses once per level. With exceptions off,
  // text that is not JSON comes back discarded too, so both are refused the same way.
  if (!NestingWithin(text, kMaxCallDepth)) return json(json::value_t::discarded);
  return json::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::string DumpJson(const json& value) {
  // Indent -1 gives compact text, and ensure_ascii false keeps non-ASCII as UTF-8. The replace
  // handler writes U+FFFD for invalid bytes rather than throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

OperationTable::~OperationTable() {
  // A moved-from table has a null inFlight_ and skips the wait.
  if (inFlight_) WaitIdle();
}

OperationTable::OperationTable(OperationTable&& other) noexcept
    : ops_(std::move(other.ops_)), inFlight_(std::move(other.inFlight_)) {}

void OperationTable::Add(std::string name, std::vector<ParamKind> params, OperationFn run) {
  ops_[std::move(name)] = Entry{std::move(params), std::move(run)};
}

bool OperationTable::Has(const std::string& name) const { return ops_.count(name) > 0; }

std::vector<std::string> OperationTable::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, entry] : ops_) names.push_back(name);
  return names;
}

Result<Args> OperationTable::Decode(const std::string& name, const json& args) const {
  auto it = ops_.find(name);
  if (it == ops_.end()) return Error(Format("未知的操作: %s", name));
  const std::vector<ParamKind>& params = it->second.params;
  // A call without arguments may come as null as well as [].
  const json empty = json::array();
  const json& list = args.is_null() ? empty : args;
  if (!list.is_array()) {
    return Error(Format("%s: 参数必须是数组, 收到 %s", name, TypeName(list)));
  }
  // The count is checked before any argument is decoded, so a wrong count is reported as a count
  // and never as a bad argument.
  if (list.size() != params.size()) {
    return Error(Format("%s: 需要 %d 个参数, 收到 %d 个", name, params.size(), list.size()));
  }
  Args out;
  out.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    Result<Arg> arg = DecodeOne(params[i], list[i]);
    if (!arg.ok()) {
      // Format turns %%w into %w, which Wrap fills with the argument's own message. Positions
      // count from 1.
      return Error::Wrap(arg.error(), Format("%s: 第 %d 个参数: %%w", name, i + 1));
    }
    out.push_back(std::move(arg).value());
  }
  return out;
}

Result<json> OperationTable::Invoke(const std::string& name, const json& args) const {
  Result<Args> decoded = Decode(name, args);
  if (!decoded.ok()) return decoded.error();
  // at() finds the entry because Decode has just found it.
  return ops_.at(name).run(decoded.value());
}

void OperationTable::CallAsync(std::string name, json args,
                               std::function<void(Result<json>)> done) const {
  Result<Args> decoded = Decode(name, args);
  if (!decoded.ok()) {
    done(decoded.error());
    return;
  }
  // std::map nodes never move and Add must come before any call, so this pointer stays valid. The
  // destructor waits until the thread is done with it.
  const OperationFn* run = &ops_.at(name).run;
  InFlight* flight = inFlight_.get();
  {
    std::lock_guard<std::mutex> lock(flight->mu);
    // The call is counted before its thread starts, so a WaitIdle right after CallAsync cannot see
    // zero.
    ++flight->running;
  }
  std::thread([run, flight, a = std::move(decoded).value(), done = std::move(done)]() mutable {
    Result<json> result = [&]() -> Result<json> {
      // An operation that throws still answers its call.
      try {
        return (*run)(a);
      } catch (const std::exception& e) {
        return Error(e.what());
      } catch (...) {
        return Error("unknown exception");
      }
    }();
    done(std::move(result));
    // The count drops only after done returns, so waiters also wait for the answer callback.
    std::lock_guard<std::mutex> lock(flight->mu);
    if (--flight->running == 0) flight->idle.notify_all();
  }).detach();
}

void OperationTable::WaitIdle() const {
  std::unique_lock<std::mutex> lock(inFlight_->mu);
  inFlight_->idle.wait(lock, [&] { return inFlight_->running == 0; });
}

}  // namespace qelto
