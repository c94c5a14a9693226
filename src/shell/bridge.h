#ifndef QELTO_SHELL_BRIDGE_H_
#define QELTO_SHELL_BRIDGE_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/types.h"
#include "util/mutex.h"
#include "util/result.h"

namespace qelto {

// The operations that the page may call, by name, with their parameter kinds.
// Both hosts of the page (the desktop window and the browser host) carry calls
// through one OperationTable, so decoding, threading and error texts are the
// same in both.
//
// Wire form of a call: the operation's name and a JSON array of positional
// arguments. A result is any JSON value (null for an operation without one);
// a failure is the error's message text.
//
// Thread-safe once built: Add() before the first call, then any number of
// threads may call Decode/Invoke/CallAsync at once.

// The kind of one parameter.
enum class ParamKind {
  kText,  // a JSON string; null gives ""
  kRule,  // a ForwardRule object; null gives the empty rule
  kBool,  // a JSON truth value; null gives false
};

// One decoded argument: a text, a rule or a truth value, after its ParamKind.
using Arg = std::variant<std::string, ForwardRule, bool>;
using Args = std::vector<Arg>;

// Runs an operation with decoded arguments (exactly as many as it declared,
// of the declared kinds). Returns the result's JSON, or the error to answer.
using OperationFn = std::function<Result<nlohmann::json>(Args& args)>;

class OperationTable {
 public:
  OperationTable() = default;
  // Waits for calls started by CallAsync that are still running.
  ~OperationTable();
  OperationTable(OperationTable&& other) noexcept;
  OperationTable(const OperationTable&) = delete;
  OperationTable& operator=(const OperationTable&) = delete;

  // Registers `name`. REQUIRES: no call has started yet.
  void Add(std::string name, std::vector<ParamKind> params, OperationFn run);

  bool Has(const std::string& name) const;
  std::vector<std::string> Names() const;

  // Decodes `args` (a JSON array) for `name`. Fails, without running
  // anything, for an unknown name, a number of arguments other than the
  // operation's, or an argument that does not decode into its kind (a number
  // where a text belongs, a port outside 0..65535, a text where a number
  // belongs inside a rule). Unknown members of a rule are ignored and missing
  // ones keep their empty value.
  Result<Args> Decode(const std::string& name, const nlohmann::json& args) const;

  // Decodes and runs the operation on the calling thread.
  Result<nlohmann::json> Invoke(const std::string& name, const nlohmann::json& args) const;

  // Decodes, then runs the operation on a thread of its own and calls `done`
  // on that thread with the result, so a slow call holds up no other. When
  // the arguments do not decode, `done` runs at once on the calling thread
  // and the operation never runs. A change event that the operation emits
  // happens on its thread before `done` is called.
  void CallAsync(std::string name, nlohmann::json args,
                 std::function<void(Result<nlohmann::json>)> done) const;

  // Waits until no CallAsync call is running (tests).
  void WaitIdle() const;

 private:
  struct Entry {
    std::vector<ParamKind> params;
    OperationFn run;
  };
  std::map<std::string, Entry> ops_;

  // Calls in flight, so the destructor never leaves a thread running against
  // a destroyed table.
  struct InFlight {
    mutable std::mutex mu;
    mutable std::condition_variable idle;
    mutable int running = 0;
  };
  std::unique_ptr<InFlight> inFlight_ = std::make_unique<InFlight>();
};

// JSON text of a value for the page: compact, and invalid UTF-8 in a text
// (a device name from the relay, say) replaced rather than failing.
std::string DumpJson(const nlohmann::json& value);

// Deepest nesting of arrays and objects that a call may have. A real call is
// {"method", "args": [rule]}, three levels; far deeper ones only serve to
// exhaust the stack of code that walks a value recursively.
inline constexpr int kMaxCallDepth = 32;

// Parses the text of a call. A value that is not JSON, or that nests deeper
// than kMaxCallDepth, gives a discarded value (is_discarded()), so that both
// are refused alike, as an invalid call.
nlohmann::json ParseCallRequest(std::string_view text);

}  // namespace qelto

#endif  // QELTO_SHELL_BRIDGE_H_
