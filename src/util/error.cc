/*
 * Wrap copies the cause into a shared pointer and splices its message into the first "%w", so
 * "dial: %w" with cause "timeout" gives "dial: timeout"; Root follows that chain to its end.
 */
#include "util/error.h"

namespace qelto {

Error Error::Wrap(const Error& cause, std::string_view format) {
  Error e;
  const size_t at = format.find("%w");
  if (at == std::string_view::npos) {
    e.message_ = std::string(format);
  } else {
    e.message_.reserve(format.size() + cause.message().size());
    e.message_.append(format.substr(0, at));
    e.message_.append(cause.message());
    e.message_.append(format.substr(at + 2));
  }
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

}  // namespace qelto
