/*
 * Builds error values whose full message is put together only when it is asked for. Wrap stores
 * just a prefix and a shared cause; Composed later walks the causes, concatenates the prefixes and
 * caches the result in an atomic pointer that each object owns. Is follows the same causes, and
 * joined errors too, but compares identities, not texts.
 */
#include "platform/base/error.h"

namespace ql {

Error::Error(std::string message) : text_(std::move(message)) {}

// The message counts as whole here: Composed never appends the cause's text, which only Prefixed
// asks for.
Error::Error(std::string message, Error cause)
    : text_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::Prefixed(std::string prefix, Error cause) {
  Error e(std::move(prefix), std::move(cause));
  e.prefixed_ = true;
  return e;
}

// The cached text is left behind because each object deletes its own; a copy composes again on
// demand.
Error::Error(const Error& o)
    : text_(o.text_), cause_(o.cause_), joined_(o.joined_), id_(o.id_), prefixed_(o.prefixed_) {}

Error::Error(Error&& o) noexcept
    : text_(std::move(o.text_)),
      cause_(std::move(o.cause_)),
      joined_(std::move(o.joined_)),
      id_(o.id_),
      prefixed_(o.prefixed_),
      composed_(o.composed_.exchange(nullptr)) {
  // The cause has moved away, so a flag left set would send Composed through a null pointer.
  o.prefixed_ = false;
}

Error& Error::operator=(const Error& o) {
  if (this != &o) *this = Error(o);
  return *this;
}

Error& Error::operator=(Error&& o) noexcept {
  if (this != &o) {
    text_ = std::move(o.text_);
    cause_ = std::move(o.cause_);
    joined_ = std::move(o.joined_);
    id_ = o.id_;
    prefixed_ = o.prefixed_;
    o.prefixed_ = false;
    // Takes over the other's cache and frees the one that belonged to the old text.
    delete composed_.exchange(o.composed_.exchange(nullptr));
  }
  return *this;
}

Error::~Error() { delete composed_.load(); }

// Wrapping "EOF" with "read" and then "open" gives "open: read: EOF": two prefixes of 6 characters
// plus a tail of 3.
const std::string& Error::Composed() const {
  if (const std::string* done = composed_.load(std::memory_order_acquire)) return *done;
  // The prefixes down the chain, then the first text that is whole: a plain error's, or one that
  // is already composed.
  size_t n = 0;
  const Error* end = this;
  const std::string* tail = nullptr;
  while (true) {
    if (!end->prefixed_) {
      tail = &end->text_;
      break;
    }
    if (end != this) {
      if (const std::string* done = end->composed_.load(std::memory_order_acquire)) {
        tail = done;
        break;
      }
    }
    n += end->text_.size();
    end = end->cause_.get();
  }
  auto* whole = new std::string;
  whole->reserve(n + tail->size());
  for (const Error* e = this; e != end; e = e->cause_.get()) *whole += e->text_;
  *whole += *tail;
  const std::string* expected = nullptr;
  // On failure, expected receives the winner's pointer, so racing callers all return the same
  // string.
  if (composed_.compare_exchange_strong(expected, whole, std::memory_order_acq_rel)) return *whole;
  delete whole;  // another thread was first
  return *expected;
}

Error Error::NewSentinel(std::string message) {
  Error e(std::move(message));
  // The identity is a heap address unique for the process lifetime.
  e.id_ = new char;
  return e;
}

Error Error::Join(std::vector<Error> errors) {
  Error e;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) e.text_ += '\n';
    e.text_ += errors[i].Message();
  }
  // Moved only after the loop has read the messages.
  e.joined_ = std::move(errors);
  return e;
}

bool Is(const Error& err, const Error& target) {
  // Without this, two null identities would match.
  if (target.id_ == nullptr) return false;
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->id_ == target.id_) return true;
    for (const Error& j : e->Joined())
      if (Is(j, target)) return true;
  }
  return false;
}

Error Wrap(Error cause, std::string_view what) {
  std::string prefix;
  prefix.reserve(what.size() + 2);
  prefix += what;
  prefix += ": ";
  return Error::Prefixed(std::move(prefix), std::move(cause));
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
