#include "ios/context_binding.h"

namespace ios {

ContextBinding::ContextBinding(const ql::Context& ctx, std::shared_ptr<ql::net::Stream> stream) : ctx_(ctx) {
  if (!stream) return;
  // Shutdown never blocks: it only wakes what waits on the socket.
  hook_ = ctx.OnDone([s = std::move(stream)] { (void)s->Shutdown(ql::net::ShutdownHow::kBoth); });
}

ql::Error ContextBinding::Reason(ql::Error err) const {
  if (auto st = ctx_.Err(); !st) return std::move(st).error();
  return err;
}

}  // namespace ios
