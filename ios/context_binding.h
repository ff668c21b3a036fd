// Ties a blocking exchange on a stream to a Context: while the binding lives, the end of the
// context shuts the stream down, so a read or write stuck on a silent device returns, and the
// error that follows is reported as the context's own.
#pragma once

#include <memory>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/net.h"

namespace ios {

class ContextBinding {
 public:
  ContextBinding(const ql::Context& ctx, std::shared_ptr<ql::net::Stream> stream);
  ContextBinding(const ContextBinding&) = delete;
  ContextBinding& operator=(const ContextBinding&) = delete;

  // The context's error once it has ended (the stream's failure is only its consequence), else err.
  ql::Error Reason(ql::Error err) const;

 private:
  const ql::Context& ctx_;
  ql::SignalHook hook_;
};

}  // namespace ios
