#ifndef QELTO_UTIL_ERROR_H_
#define QELTO_UTIL_ERROR_H_

#include <memory>
#include <string>
#include <string_view>

namespace qelto {

// Error is the one error type of the agent: a one-line message text and, where
// the failure was caused by another, that cause. Immutable and cheap to copy,
// so it may be handed between threads freely.
//
// Messages are composed with Wrap: the format's "%w" is replaced by the cause's
// message and the cause is kept, so Cause() walks back to the original failure.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Builds an error whose text is `format` with its one "%w" replaced by the
  // message of `cause`; the cause is kept. A format without "%w" keeps the cause
  // but its text is `format` unchanged.
  static Error Wrap(const Error& cause, std::string_view format);

  const std::string& message() const { return message_; }
  // Returns the wrapped cause, or nullptr when there is none.
  const Error* cause() const { return cause_.get(); }

  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& Root() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace qelto

#endif  // QELTO_UTIL_ERROR_H_
