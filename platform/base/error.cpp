#include "platform/base/error.h"

namespace ql {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::NewSentinel(std::string message) {
  Error e(std::move(message));
  // The identity is a heap address unique for the process lifetime.
  e.id_ = new char;
  return e;
}

Error Error::Join(std::vector<Error> errors) {
  Error e;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) e.message_ += '\n';
    e.message_ += errors[i].Message();
  }
  e.joined_ = std::move(errors);
  return e;
}

bool Is(const Error& err, const Error& target) {
  if (target.id_ == nullptr) return false;
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->id_ == target.id_) return true;
    for (const Error& j : e->Joined())
      if (Is(j, target)) return true;
  }
  return false;
}

Error Wrap(Error cause, std::string_view what) {
  std::string msg = fmt::format("{}: {}", what, cause.Message());
  return Error(std::move(msg), std::move(cause));
}

const Error& ErrEndOfStream() {
  static const Error e = Error::NewSentinel("EOF");
  return e;
}
const Error& ErrClosed() {
  static const Error e = Error::NewSentinel("use of closed network connection");
  return e;
}
const Error& ErrCanceled() {
  static const Error e = Error::NewSentinel("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::NewSentinel("context deadline exceeded");
  return e;
}

}  // namespace ql
