/*
 * Runs a fixed opening exchange over the two XPC streams of an HTTP/2 connection, then hands the
 * streams and the connection to xpc::New. Each step waits for its answer before the next is sent.
 */
#include "ios/remotexpc.h"

namespace ios {

namespace {

ql::Status initializeXpcConnection(const ql::Context& ctx, http::HttpConnection& h) {
  auto binding = h.Bind(ctx);
  auto cs = h.Stream(http::ClientServer);
  auto sc = h.Stream(http::ServerClient);
  // The suffix tells the steps apart in errors: a bad second answer reads "failed to decode
  // message 2: ".
  struct Step {
    http::HttpStreamReadWriter* stream;
    uint32_t flags;
    bool body;
    const char* suffix;
  };
  const Step steps[] = {
      {&cs, xpc::AlwaysSetFlag, true, ""},
      {&sc, xpc::InitHandshakeFlag | xpc::AlwaysSetFlag, false, " 2"},
      {&cs, 0x201, false, " 3"},
  };
  for (const Step& s : steps) {
    xpc::Message m{s.flags, s.body ? std::optional<xpc::Dict>(xpc::Dict{}) : std::nullopt, 0};
    if (auto st = xpc::EncodeMessage(*s.stream, m); !st) {
      ql::Error err = binding.Err(st.error());
      return ql::Fail(ql::Prefixf(err, "initializeXpcConnection: failed to encode message{}: ", s.suffix));
    }
    if (auto r = xpc::DecodeMessage(*s.stream); !r) {
      ql::Error err = binding.Err(r.error());
      return ql::Fail(ql::Prefixf(err, "initializeXpcConnection: failed to decode message{}: ", s.suffix));
    }
  }
  return {};
}

}  // namespace

ql::Result<xpc::Connection> CreateXpcConnection(const ql::Context& ctx, std::unique_ptr<http::HttpConnection> h) {
  if (auto st = initializeXpcConnection(ctx, *h); !st) {
    (void)h->Close();
    return ql::Fail(ql::Wrap(st.error(), "CreateXpcConnection: failed to initialize xpc connection"));
  }
  // Both streams are taken before the return statement, because std::move(h) there may leave h
  // empty.
  auto cs = h->Stream(http::ClientServer);
  auto sc = h->Stream(http::ServerClient);
  return xpc::New(cs, sc, std::move(h));
}

}  // namespace ios
