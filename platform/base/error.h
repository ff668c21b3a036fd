// Errors are values: a message, an optional cause, and optionally several joined errors.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ql {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message);
  // `message` is the whole text (callers put the cause's text where their format wants it);
  // the cause is kept so that Is() can look through it.
  Error(std::string message, Error cause);
  // `prefix` followed by the cause's text, keeping the cause. A chain of such errors stores each
  // prefix once and puts the whole text together when it is first asked for, so wrapping costs
  // the prefix, never a copy of the text so far.
  static Error Prefixed(std::string prefix, Error cause);

  Error(const Error& other);
  Error(Error&& other) noexcept;
  Error& operator=(const Error& other);
  Error& operator=(Error&& other) noexcept;
  ~Error();

  // Safe to call from several threads at once.
  const std::string& Message() const { return prefixed_ ? Composed() : text_; }
  const Error* Cause() const { return cause_.get(); }
  const std::vector<Error>& Joined() const { return joined_; }

  // A sentinel is an error with an identity; Is() compares identities, never texts.
  static Error NewSentinel(std::string message);

  // Several errors as one: the message holds one error per line.
  static Error Join(std::vector<Error> errors);

  friend bool Is(const Error& err, const Error& target);

 private:
  const std::string& Composed() const;

  // The whole text, or only the prefix when prefixed_.
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::vector<Error> joined_;
  const void* id_ = nullptr;
  bool prefixed_ = false;
  // The whole text of a prefixed error, made once on first use.
  mutable std::atomic<const std::string*> composed_{nullptr};
};

// True when err, one of its causes or one of the errors joined into it is the sentinel target.
bool Is(const Error& err, const Error& target);

// Sentinels shared by every layer.
const Error& ErrEndOfStream();     // "EOF"
const Error& ErrClosed();          // "use of closed network connection"
const Error& ErrCanceled();        // "context canceled"
const Error& ErrDeadlineExceeded();// "context deadline exceeded"

// A value or an error. [[nodiscard]]: an error nobody looks at is a fault that goes unseen; where
// dropping one is meant (a best-effort close in a destructor), say so with (void).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // The monadic members of std::expected return the base type; let it convert back.
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

// An error with a formatted message.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// An error with a formatted message that keeps `cause`; the format decides where the cause's text goes.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

// A formatted prefix, then the cause's text, keeping the cause (see Error::Prefixed).
template <typename... Args>
Error Prefixf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Prefixed(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

// "what: cause", keeping the cause (a prefixed error).
Error Wrap(Error cause, std::string_view what);

}  // namespace ql

template <>
struct fmt::formatter<ql::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const ql::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

// Propagation in the style of TRY(): evaluates to the value, or returns the error from the
// enclosing function (whose return type is any Result<U>).
#define TRY(expr)                                                   \
  ({                                                                \
    auto&& ql_try_result_ = (expr);                                 \
    if (!ql_try_result_.has_value()) [[unlikely]]                   \
      return ::std::unexpected<::ql::Error>(                        \
          ::std::move(ql_try_result_).error());                     \
    ::std::move(ql_try_result_).value();                            \
  })

// TRY, wrapping the error on its way out: "what: cause", the cause kept and its text never copied.
#define TRY_WRAP(expr, what)                                        \
  ({                                                                \
    auto&& ql_try_result_ = (expr);                                 \
    if (!ql_try_result_.has_value()) [[unlikely]]                   \
      return ::std::unexpected<::ql::Error>(::ql::Wrap(             \
          ::std::move(ql_try_result_).error(), (what)));            \
    ::std::move(ql_try_result_).value();                            \
  })

// TRY with a formatted prefix (the format writes its own separator): Prefixf on the way out.
#define TRY_PREFIXF(expr, ...)                                      \
  ({                                                                \
    auto&& ql_try_result_ = (expr);                                 \
    if (!ql_try_result_.has_value()) [[unlikely]]                   \
      return ::std::unexpected<::ql::Error>(::ql::Prefixf(          \
          ::std::move(ql_try_result_).error(), __VA_ARGS__));       \
    ::std::move(ql_try_result_).value();                            \
  })
