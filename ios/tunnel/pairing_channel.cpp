/*
 * Wraps pairing messages in numbered envelopes, sends them over an XPC connection, and unwraps the
 * replies. Outgoing data gains one layer per call: the event encodes itself, writeEvent adds the
 * "plain" and "event" levels, and write adds the envelope. Reading strips the same levels in
 * reverse through getChildMap. The sequence number is the state kept between calls and has no
 * lock.
 */
#include "ios/tunnel/pairing_channel.h"

namespace ios::tunnel {

namespace {

xpc::Dict one(std::string_view key, xpc::Value v) {
  xpc::Dict d;
  d.Set(std::string(key), std::move(v));
  return d;
}

// key -> _0 -> inner
xpc::Dict nested(std::string_view key, xpc::Dict inner) { return one(key, one("_0", std::move(inner))); }

}  // namespace

// Returns a copy of the dictionary found. A missing key and a value that is not a dictionary give
// the same error, naming the key where the walk stopped.
ql::Result<xpc::Dict> getChildMap(const xpc::Dict& m, std::initializer_list<std::string_view> keys) {
  const xpc::Dict* cur = &m;
  for (std::string_view k : keys) {
    const xpc::Value* v = cur->Find(k);
    const xpc::Dict* d = v ? v->As<xpc::Dict>() : nullptr;
    if (!d) return ql::Fail(ql::Errorf("getChildMap: could not find entry for '{}'", k));
    cur = d;
  }
  return *cur;
}

// Only a missing "pairingData" or "_0" level is an error. A field that is absent or of another
// type keeps its default, such as false for startNewSession.
ql::Status pairingData::Decode(const xpc::Dict& d) {
  *this = pairingData{};
  auto m = TRY(getChildMap(d, {"pairingData", "_0"}));
  if (auto* v = m.Find("data"); v && v->Holds<ql::Bytes>()) data = *v->As<ql::Bytes>();
  if (auto* v = m.Find("kind"); v && v->Holds<std::string>()) kind = *v->As<std::string>();
  if (auto* v = m.Find("startNewSession"); v && v->Holds<bool>()) startNewSession = *v->As<bool>();
  if (auto* v = m.Find("sendingHost"); v && v->Holds<std::string>()) sendingHost = *v->As<std::string>();
  return {};
}

xpc::Dict pairingData::Encode() const {
  xpc::Dict inner;
  inner.Set("data", data);
  inner.Set("kind", kind);
  inner.Set("sendingHost", sendingHost);
  inner.Set("startNewSession", startNewSession);
  return nested("pairingData", std::move(inner));
}

// Unlike pairingData, this event has no "_0" level: its value is an empty dictionary.
xpc::Dict pairVerifyFailed::Encode() const { return one("pairVerifyFailed", xpc::Dict{}); }

ql::Status controlChannelReadWriter::write(const ql::Context& ctx, xpc::Dict message) {
  xpc::Dict value;
  value.Set("message", std::move(message));
  value.Set("originatedBy", "host");
  value.Set("sequenceNumber", seqNr);
  // If message 1 fails to send, the next one goes out as 2.
  ++seqNr;  // used up even when the send fails
  xpc::Dict envelope;
  envelope.Set("mangledTypeName", "RemotePairing.ControlChannelMessageEnvelope");
  envelope.Set("value", std::move(value));
  TRY_PREFIXF(conn->Send(ctx, envelope), "write: failed to send message: ");
  return {};
}

ql::Result<xpc::Dict> controlChannelReadWriter::read(const ql::Context& ctx) {
  auto body = TRY(conn->ReceiveOnClientServerStream(ctx));
  // Yields the usual getChildMap error for 'value', so callers handle one kind of failure.
  if (!body) return getChildMap(xpc::Dict{}, {"value"});  // no body: no "value" either
  return getChildMap(*body, {"value", "message"});
}

ql::Status controlChannelReadWriter::writeRequest(const ql::Context& ctx, xpc::Dict request) {
  TRY_PREFIXF(write(ctx, nested("plain", nested("request", std::move(request)))),
              "writeRequest: failed to write message: ");
  return {};
}

ql::Status controlChannelReadWriter::writeEvent(const ql::Context& ctx, const eventCodec& e) {
  return write(ctx, nested("plain", nested("event", e.Encode())));
}

// If the read or the unwrapping fails, e keeps its earlier contents, because Decode has not run.
ql::Status controlChannelReadWriter::readEvent(const ql::Context& ctx, eventCodec& e) {
  auto m = TRY_PREFIXF(read(ctx), "readEvent: failed to read message: ");
  auto payload = TRY_PREFIXF(getChildMap(m, {"plain", "_0", "event", "_0"}), "readEvent: failed to get event payload: ");
  return e.Decode(payload);
}

}  // namespace ios::tunnel
