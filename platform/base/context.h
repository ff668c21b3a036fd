// Cancellation and deadlines that travel with a call: a Context is done once it is canceled, its
// deadline passes or its parent is done. Waiting uses signals (Done()), never polling.
//
//   auto [ctx, cancel] = ql::WithTimeout(parent, std::chrono::seconds(5));
//   auto hook = ctx.OnDone([&] { socket->Shutdown(); });   // unblocks a read on cancel/deadline
//   ...
//   TRY(ctx.Err());
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/base/error.h"
#include "platform/base/signal.h"

namespace ql {

namespace detail {
struct ContextState;
}

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never done, no deadline. A default-made Context is the root too.
  Context();
  static Context Background();

  // Fires when the context is done. Pass it to WaitAny together with other signals.
  Signal Done() const;
  bool IsDone() const;
  // Ok while the context is live; ErrCanceled() or ErrDeadlineExceeded() once it is done.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs `hook` once when the context is done (on the thread that ends it), or at once on this
  // thread when it is done already. Drop or Remove() the handle to take the hook off: after that
  // it is not running and will never run. Hooks must be quick (shut a socket down, fire a signal).
  SignalHook OnDone(std::function<void()> hook) const;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// The root context, for callers that have none.
inline Context Background() { return Context::Background(); }

// Ends the context it came with (ErrCanceled) and every context derived from it. Idempotent, safe
// from any thread. Copies cancel the same context.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct ContextAccess;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

// A child that ends when canceled or when its parent ends (then with the parent's error).
CancelableContext WithCancel(const Context& parent);
// A child that also ends with ErrDeadlineExceeded at the deadline (or the parent's, if earlier).
CancelableContext WithDeadline(const Context& parent, Context::Clock::time_point deadline);
CancelableContext WithTimeout(const Context& parent, Context::Clock::duration timeout);

}  // namespace ql
