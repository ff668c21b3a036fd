// The pairing control channel over a scripted XPC connection: envelopes, sequence numbers, the
// plain forms and the event payloads.
#include <deque>

#include <gtest/gtest.h>

#include "ios/tunnel/pairing_channel.h"

namespace ios::tunnel {
namespace {

using xpc::Dict;

// The scripted far end of the channel. Each receive pops the next queued reply, and each send is
// recorded together with its flags. Tests keep hold of it while the channel uses it, so they can
// switch failSends or look at sent between two calls.
class scriptedConn final : public xpcConn {
 public:
  ql::Result<std::optional<Dict>> ReceiveOnClientServerStream(const ql::Context&) override {
    // An empty queue is an error rather than a wait, so a read without a scripted reply ends at
    // once.
    if (replies.empty()) return ql::Fail("EOF");
    auto r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
  ql::Status Send(const ql::Context&, const std::optional<Dict>& body, uint32_t extraFlags) override {
    // Recorded before failSends is looked at, so a message whose send fails can still be compared
    // afterwards. The body must hold a dictionary.
    sent.push_back(*body);
    flags.push_back(extraFlags);
    if (failSends) return ql::Fail("broken pipe");
    return {};
  }
  std::deque<ql::Result<std::optional<Dict>>> replies;
  std::vector<Dict> sent;
  std::vector<uint32_t> flags;
  bool failSends = false;
};

// Lets nested messages be written as literals. The elements of an initializer_list are const, so
// values are copied into the dictionary, not moved.
Dict D(std::initializer_list<std::pair<std::string, xpc::Value>> e) {
  Dict d;
  for (const auto& [k, v] : e) d.Set(k, v);
  return d;
}

// A received envelope around message M.
Dict Envelope(Dict m) { return D({{"mangledTypeName", "x"}, {"value", D({{"message", std::move(m)}})}}); }
// Puts an event under plain, _0, event, _0. The same shape serves as the expected form of written
// events and, inside Envelope, as the input for readEvent.
Dict PlainEvent(Dict e) { return D({{"plain", D({{"_0", D({{"event", D({{"_0", std::move(e)}})}})}})}}); }

TEST(PairingChannel, EnvelopeAndSequenceNumbersEvenWhenASendFails) {
  scriptedConn c;
  controlChannelReadWriter ch(c);
  // The first message fails on purpose, to show that its number is used up all the same.
  c.failSends = true;
  auto st = ch.writeRequest(ql::Background(), D({{"handshake", D({})}}));
  ASSERT_FALSE(st);
  // Each layer puts its own prefix before the connection's text, so the whole chain is compared.
  EXPECT_EQ(st.error().Message(), "writeRequest: failed to write message: write: failed to send message: broken pipe");
  c.failSends = false;
  pairingData e;
  e.data = {6, 1, 1};
  e.kind = "verifyManualPairing";
  e.startNewSession = true;
  ASSERT_TRUE(ch.writeEvent(ql::Background(), e));
  ASSERT_EQ(c.sent.size(), 2u);
  EXPECT_EQ(c.flags, (std::vector<uint32_t>{0, 0}));
  Dict want1 = D({{"mangledTypeName", "RemotePairing.ControlChannelMessageEnvelope"},
                  {"value", D({{"message", D({{"plain", D({{"_0", D({{"request", D({{"_0", D({{"handshake", D({})}})}})}})}})}})},
                               {"originatedBy", "host"},
                               {"sequenceNumber", uint64_t(1)}})}});
  EXPECT_EQ(c.sent[0], want1);
  // sendingHost was never set on the record, yet it is written as an empty string and not left
  // out.
  Dict event = D({{"pairingData", D({{"_0", D({{"data", ql::Bytes{6, 1, 1}},
                                                {"kind", "verifyManualPairing"},
                                                {"sendingHost", ""},
                                                {"startNewSession", true}})}})}});
  EXPECT_EQ(*c.sent[1].Find("value")->As<Dict>()->Find("message"), xpc::Value(PlainEvent(event)));
  EXPECT_EQ(*c.sent[1].Find("value")->As<Dict>()->Find("sequenceNumber"), xpc::Value(uint64_t(2)));
  // seqNr is the number the next message will get: it starts at 1, the failed request took 1 and
  // the event took 2, which leaves 3.
  EXPECT_EQ(ch.seqNr, 3u);
  // An event without fields is an empty dictionary directly under its name, with no _0 level as
  // pairingData has.
  ASSERT_TRUE(ch.writeEvent(ql::Background(), pairVerifyFailed{}));
  EXPECT_EQ(*c.sent[2].Find("value")->As<Dict>()->Find("message"),
            xpc::Value(PlainEvent(D({{"pairVerifyFailed", D({})}}))));
}

TEST(PairingChannel, ReadEventFailures) {
  struct Case {
    ql::Result<std::optional<Dict>> reply;
    std::string err;
  };
  // The cases go from the outermost layer inwards. No body at all, and a 'value' that is text
  // instead of a dictionary, both give the same error as a missing 'value'.
  std::vector<Case> cases;
  cases.push_back({ql::Fail("EOF"), "readEvent: failed to read message: EOF"});
  cases.push_back({std::optional<Dict>{}, "readEvent: failed to read message: getChildMap: could not find entry for 'value'"});
  cases.push_back({D({{"value", "text"}}), "readEvent: failed to read message: getChildMap: could not find entry for 'value'"});
  cases.push_back({D({{"value", D({})}}), "readEvent: failed to read message: getChildMap: could not find entry for 'message'"});
  // The envelope is sound here but carries a request, so the error comes from the later step that
  // looks for the event.
  cases.push_back({Envelope(D({{"plain", D({{"_0", D({{"request", D({})}})}})}})),
                   "readEvent: failed to get event payload: getChildMap: could not find entry for 'event'"});
  // An event of another name gets past both steps of readEvent and fails in the record's own
  // decoding, hence no readEvent prefix.
  cases.push_back({Envelope(PlainEvent(D({{"other", D({})}}))), "getChildMap: could not find entry for 'pairingData'"});
  for (auto& c : cases) {
    scriptedConn conn;
    conn.replies.push_back(std::move(c.reply));
    controlChannelReadWriter ch(conn);
    pairingData e;
    auto st = ch.readEvent(ql::Background(), e);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.err);
  }
}

TEST(PairingChannel, EachEventDecodedIntoAFreshRecord) {
  scriptedConn conn;
  conn.replies.push_back(Envelope(PlainEvent(D({{"pairingData", D({{"_0", D({{"data", ql::Bytes{1, 2}},
                                                                            {"kind", "k"},
                                                                            {"sendingHost", "h"},
                                                                            {"startNewSession", true}})}})}}))));
  // second message: every field missing or of the wrong type
  conn.replies.push_back(Envelope(PlainEvent(D({{"pairingData", D({{"_0", D({{"data", "not bytes"},
                                                                            {"kind", int64_t(3)},
                                                                            {"startNewSession", "yes"}})}})}}))));
  controlChannelReadWriter ch(conn);
  pairingData e;
  ASSERT_TRUE(ch.readEvent(ql::Background(), e));
  EXPECT_EQ(e.data, (ql::Bytes{1, 2}));
  EXPECT_EQ(e.kind, "k");
  EXPECT_EQ(e.sendingHost, "h");
  EXPECT_TRUE(e.startNewSession);
  // The record still holds the first event's values, so the checks below fail if decoding leaves a
  // missing field untouched. A field of the wrong type is no error: the read succeeds and the
  // field gets its empty value.
  ASSERT_TRUE(ch.readEvent(ql::Background(), e));
  EXPECT_TRUE(e.data.empty());
  EXPECT_EQ(e.kind, "");
  EXPECT_EQ(e.sendingHost, "");
  EXPECT_FALSE(e.startNewSession);
  EXPECT_EQ(ch.seqNr, 1u);  // reading takes no number
}

TEST(PairingChannel, GetChildMapWithoutKeysIsTheDictionaryItself) {
  Dict d = D({{"a", D({{"b", int64_t(1)}})}});
  EXPECT_EQ(getChildMap(d, {}).value(), d);
  EXPECT_EQ(getChildMap(d, {"a"}).value(), D({{"b", int64_t(1)}}));
  // 'b' is present but holds an integer. Each step of the path must be a dictionary, so this is
  // reported just like a missing key.
  EXPECT_EQ(getChildMap(d, {"a", "b"}).error().Message(), "getChildMap: could not find entry for 'b'");
}

}  // namespace
}  // namespace ios::tunnel
