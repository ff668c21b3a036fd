/*
 * Checks the DTX message format from both directions, with frames built byte by byte instead of by
 * the encoder under test. Small helpers lay out headers, entries and archives; the tests compare
 * them with what Encode and BuildAckMessage write, feed them to the non-blocking decoder and to
 * the blocking reader, join fragments, and unpack LZ4 data. Error cases pin the message text and
 * whether an error means more bytes are needed or the stream is out of step. The last tests
 * exchange files with Python scripts, comparing both sides as JSON.
 */
#include "ios/dtx_codec/dtx.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ios/nskeyedarchiver/archiver.h"
#include "platform/base/log.h"
#include "tests/support/alloc_count.h"

namespace ios::dtx {
namespace {

namespace fs = std::filesystem;
namespace ka = ios::nskeyedarchiver;
using json = nlohmann::json;

// The wire is little-endian and a cast to uint8_t keeps the low byte: Le16(0x1234) gives 34 12.
Bytes Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Le64(uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Read as a little-endian number these bytes are 0x1F3D5B79.
const Bytes kMagic = {0x79, 0x5B, 0x3D, 0x1F};

// Always 32 bytes: the magic, the header length, two 16-bit fragment fields and five 32-bit
// fields. On the wire the fragment index comes before the count, though the count comes first
// among the parameters. headerLength changes the field, not the real size, for tests that announce
// a wrong one.
Bytes Header(uint32_t ml, uint32_t id, uint32_t conv, uint32_t chan, uint32_t expects, uint16_t fragments = 1,
             uint16_t index = 0, uint32_t headerLength = 32) {
  return Cat({kMagic, Le32(headerLength), Le16(index), Le16(fragments), Le32(ml), Le32(id), Le32(conv), Le32(chan),
              Le32(expects)});
}
// Sixteen bytes. aux includes the auxiliary header, total is aux plus the payload, and the last
// field, the flags, stays 0.
Bytes PayloadHdr(uint32_t type, uint32_t aux, uint32_t total) {
  return Cat({Le32(type), Le32(aux), Le32(total), Le32(0)});
}
// Here size counts the entries without this 16-byte header, whereas the payload header's aux
// length includes it: 12 bytes of entries are announced as 12 here and as 28 there.
Bytes AuxHdr(uint32_t size) { return Cat({Le32(496), Le32(0), Le32(size), Le32(0)}); }

// Not fatal on failure: the test is marked failed and goes on with empty bytes.
Bytes Archive(const Value& v) {
  auto b = ka::ArchiveBin(v);
  EXPECT_TRUE(b) << b.error().Message();
  return b ? *b : Bytes{};
}

// A method call with one uint32 argument and an archived selector, as raw bytes.
Bytes SampleCall(uint32_t id = 5) {
  Bytes payload = Archive(Value("run"));
  // One pair of 12 bytes: a null key (type 10), then type 3 and the value 42. With its header the
  // auxiliary takes al = 28 bytes, the total is 28 + payload, and the message length adds 16 for
  // the payload header.
  Bytes aux = Cat({Le32(10), Le32(3), Le32(42)});
  uint32_t al = 16 + aux.size();
  return Cat({Header(16 + al + payload.size(), id, 0, 2, 1), PayloadHdr(2, al, al + payload.size()),
              AuxHdr(aux.size()), aux, payload});
}

bool Logged(const std::vector<std::string>& writes, std::string_view text) {
  for (const auto& w : writes)
    if (w.find(text) != std::string::npos) return true;
  return false;
}

// ---------------------------------------------------------------- encoding

TEST(DtxEncode, MessageWithoutAuxiliary) {
  // Five payload bytes give a message length of 16 + 5 = 21. An empty dictionary writes no
  // auxiliary header, so the frame is 32 + 16 + 5 bytes.
  Bytes payload = {1, 2, 3, 4, 5};
  auto b = Encode(7, 2, 3, true, Methodinvocation, payload, NewPrimitiveDictionary());
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*b, Cat({Header(21, 7, 2, 3, 1), PayloadHdr(2, 0, 5), payload}));
  EXPECT_EQ(b->size(), 48u + 5);
}

TEST(DtxEncode, Int32ArgumentAndNegativeChannel) {
  PrimitiveDictionary aux;
  aux.AddInt32(-2);
  auto b = Encode(1, 0, -1, false, Methodinvocation, {}, aux);
  ASSERT_TRUE(b) << b.error().Message();
  // -2 is written as FE FF FF FF. The 12 bytes of entries make an auxiliary of 28 and a message
  // length of 44.
  Bytes entries = {0x0A, 0, 0, 0, 0x03, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(*b, Cat({Header(16 + 28, 1, 0, 0xFFFFFFFF, 0), PayloadHdr(2, 28, 28), AuxHdr(12), entries}));

  auto d = DecodeNonBlocking(*b);
  ASSERT_TRUE(d) << d.error().Message();
  // Decoding keeps 32-bit fields unsigned: channel -1 comes back as 4294967295 and the argument -2
  // as 0xFFFFFFFE.
  EXPECT_EQ(d->message.ChannelCode, 4294967295);
  EXPECT_EQ(d->message.AuxiliaryHeader, (AuxiliaryHeader{496, 0, 12, 0}));
  ASSERT_EQ(d->message.Auxiliary.GetArguments().size(), 1u);
  EXPECT_EQ(d->message.Auxiliary.GetArguments()[0], Value(uint64_t{0xFFFFFFFE}));
  EXPECT_EQ(d->message.Auxiliary.valueTypes, std::vector<uint32_t>{t_uint32});
}

TEST(DtxEncode, AuxiliaryErrors) {
  PrimitiveDictionary keyed;
  // Null is the key type the encoder accepts; a string key, type 1, is refused instead of dropped.
  keyed.keyValuePairs.push_back({t_string, Value("k"), t_uint32, Value(uint64_t{1})});
  auto a = Encode(1, 0, 0, false, Methodinvocation, {}, keyed);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "Encoding primitive dictionary keys is not supported. Unknown type: 1");

  PrimitiveDictionary odd;
  odd.keyValuePairs.push_back({t_null, Value(), t_int64, Value(uint64_t{1})});
  auto b = Encode(1, 0, 0, false, Methodinvocation, {}, odd);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "Unknown DtxPrimitiveDictionaryType: 6 ");

  // An object the archiver cannot write fails and leaves the dictionary as it was.
  PrimitiveDictionary args;
  auto st = args.AddNsKeyedArchivedObject(Value(ka::Uid{3}));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("NSKeyedArchiver Unsupported object"), std::string::npos);
  EXPECT_TRUE(args.keyValuePairs.empty());
  EXPECT_TRUE(NewPrimitiveDictionary().ToBytes()->empty());
}

TEST(DtxEncode, Acknowledgement) {
  auto in = DecodeNonBlocking(Cat({Header(16, 7, 0, 3, 1), PayloadHdr(0, 0, 0)}));
  ASSERT_TRUE(in) << in.error().Message();
  // The answer keeps the Identifier and the channel, raises the conversation index by one and
  // clears the reply flag. It has no payload, so its length is the 16 bytes of the payload header.
  Bytes ack = BuildAckMessage(in->message);
  EXPECT_EQ(ack, Cat({Header(16, 7, 1, 3, 0), PayloadHdr(0, 0, 0)}));

  Message m;
  m.Identifier = 0x11223344;
  m.ConversationIndex = 4;
  m.ChannelCode = 4294967295;
  EXPECT_EQ(BuildAckMessage(m), Cat({Header(16, 0x11223344, 5, 0xFFFFFFFF, 0), PayloadHdr(0, 0, 0)}));
}

// ---------------------------------------------------------------- auxiliary entries

TEST(DtxAuxiliary, ReadEntry) {
  struct Case {
    const char* name;
    Bytes data;
    uint32_t type;
    Value value;
    size_t rest;
  };
  // Sizes used up: null 4 bytes, uint32 8, int64 12, and string or bytes 8 plus their length. rest
  // is what must remain, so the uint32 case with 9 bytes leaves 1.
  const Case ok[] = {
      {"null", Le32(10), t_null, Value(), 0},
      {"uint32", Cat({Le32(3), Le32(0xFFFFFFFF), {9}}), t_uint32, Value(uint64_t{0xFFFFFFFF}), 1},
      {"int64 read unsigned", Cat({Le32(6), Le64(uint64_t(-1))}), t_int64, Value(UINT64_MAX), 0},
      {"string", Cat({Le32(1), Le32(2), {'h', 'i'}, {1, 2}}), t_string, Value("hi"), 2},
      {"bytes", Cat({Le32(2), Le32(3), {7, 8, 9}}), t_bytearray, Value(Bytes{7, 8, 9}), 0},
      {"empty bytes", Cat({Le32(2), Le32(0)}), t_bytearray, Value(Bytes{}), 0},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.name);
    auto e = readEntry(c.data);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(e->type, c.type);
    EXPECT_EQ(e->value, c.value);
    EXPECT_EQ(e->rest.size(), c.rest);
  }

  struct Bad {
    Bytes data;
    std::string want;
  };
  // The need counts from the start of the entry: a string of length 5 needs 4 + 4 + 5 = 13 bytes.
  // For 0xFFFFFFFC the sum is 4294967300, which in 32 bits would be 4 and would pass the check.
  const Bad bad[] = {
      {{1, 0, 0}, "insufficient bytes: need at least 4, got 3"},
      {Cat({Le32(2), {1, 0}}), "insufficient bytes for length field: need 8, got 6"},
      {Cat({Le32(1), Le32(5), {1, 2}}), "insufficient bytes for data: need 13, got 10"},
      // The need is computed in 64 bits: a length near 2^32 must not wrap to a small number.
      {Cat({Le32(2), Le32(0xFFFFFFFC), {1, 2, 3, 4}}), "insufficient bytes for data: need 4294967300, got 12"},
      {Cat({Le32(3), {1, 2}}), "insufficient bytes for uint32: need 8, got 6"},
      {Cat({Le32(6), Le32(1)}), "insufficient bytes for int64: need 12, got 8"},
      {Cat({Le32(5), {0xAB, 0xCD}}), "unknown DtxPrimitiveDictionaryType: 5  rawbytes:abcd"},
      // The rest of a large auxiliary is cut short in the text.
      {Cat({Le32(5), Bytes(1 << 20, 0xAB)}),
       "unknown DtxPrimitiveDictionaryType: 5  rawbytes:" + fmt::format("{:02x}", fmt::join(Bytes(32, 0xAB), "")) +
           "... (1048576 bytes)"},
  };
  for (const auto& c : bad) {
    auto e = readEntry(c.data);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), c.want);
  }
}

TEST(DtxAuxiliary, DecodeKeepsPairsBeforeAFault) {
  const Bytes pair = Cat({Le32(10), Le32(3), Le32(77)});
  struct Case {
    const char* name;
    Bytes data;
    size_t pairs;
    const char* log;  // nullptr: nothing is logged
  };
  // Two or three stray bytes after a pair are dropped silently, as they cannot hold a type. From
  // four bytes on, an unreadable key or value ends the decoding with one warning, and the pairs
  // before it are kept. In the last case the value needs 8 + 50 = 58 bytes and has 8.
  const Case cases[] = {
      {"two stray bytes", Cat({pair, {1, 2}}), 1, nullptr},
      {"three stray bytes", Cat({pair, {1, 2, 3}}), 1, nullptr},
      {"key without value", Cat({pair, Le32(10)}), 1, "DecodeAuxiliary: insufficient bytes for value entry"},
      {"key of unknown type", Cat({pair, Le32(99), Le32(10)}), 1,
       "DecodeAuxiliary: error reading key entry: unknown DtxPrimitiveDictionaryType: 99  rawbytes:0a000000"},
      {"value cut", Cat({pair, pair, Le32(10), Le32(2), Le32(50)}), 2,
       "DecodeAuxiliary: error reading value entry: insufficient bytes for data: need 58, got 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ql::log::Capture cap(ql::log::Sink::kStderr);
    PrimitiveDictionary d = DecodeAuxiliary(c.data);
    EXPECT_EQ(d.keyValuePairs.size(), c.pairs);
    EXPECT_EQ(d.values.size(), c.pairs);
    EXPECT_EQ(d.values[0], Value(uint64_t{77}));
    if (c.log == nullptr) {
      EXPECT_TRUE(cap.Writes().empty());
    } else {
      ASSERT_EQ(cap.Writes().size(), 1u);
      EXPECT_TRUE(Logged(cap.Writes(), c.log)) << cap.Writes()[0];
      EXPECT_NE(cap.Writes()[0].find("level=warn"), std::string::npos) << cap.Writes()[0];
    }
  }
}

// ---------------------------------------------------------------- non-blocking decoder

TEST(DtxDecodeNonBlocking, EveryShortPrefixAsksForMore) {
  const Bytes msg = SampleCall();
  const size_t al = 28;
  // Names the first part that n bytes do not complete. The limits add up: header 32, payload
  // header 48, auxiliary header 64, entries 76, then the payload.
  auto want = [&](size_t n) -> std::string {
    if (n < 4) return "Less than 4 bytes";
    if (n < 32) return "Less than 32 bytes";
    if (n < 48) return "Payload Header missing";
    if (n < 64) return "Aux Header missing";
    if (n < 48 + al) return "Aux Payload missing";
    return "Payload missing";
  };
  // Every length from 0 to one byte short of the frame. A caller must be able to tell "wait for
  // more" from a broken stream, so IsIncomplete holds and OutOfSync does not.
  for (size_t n = 0; n < msg.size(); ++n) {
    auto d = DecodeNonBlocking(std::span(msg).first(n));
    ASSERT_FALSE(d) << n;
    EXPECT_EQ(d.error().Message(), want(n)) << n;
    EXPECT_TRUE(IsIncomplete(d.error())) << n;
    EXPECT_FALSE(OutOfSync(d.error())) << n;
  }
  Bytes two = Cat({msg, SampleCall(6)});
  auto d = DecodeNonBlocking(two);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->message.Identifier, 5);
  EXPECT_EQ(d->message.RawBytes, msg);
  EXPECT_EQ(d->message.Payload, std::vector<Value>{Value("run")});
  // The rest begins exactly at the second frame, which has the same size since the Identifier has
  // a fixed width.
  EXPECT_EQ(d->remaining.size(), msg.size());
  auto next = DecodeNonBlocking(d->remaining);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->message.Identifier, 6);
  EXPECT_TRUE(next->remaining.empty());
}

TEST(DtxDecodeNonBlocking, FramingErrors) {
  struct Case {
    const char* name;
    Bytes data;
    std::string want;
    bool outOfSync;
  };
  // Only the wrong magic counts as out of step; in the other cases the frame start was recognised.
  // The payload is total minus auxiliary, so 20 - 40 has to be refused before subtracting. A
  // message length of 16 leaves no room for 10 payload bytes, and lengths above 67108864, 64 MiB,
  // are refused without waiting for the bytes.
  const Case cases[] = {
      {"wrong magic", Cat({{0x00, 0x11, 0x22, 0x33}, Bytes(60)}), "Wrong Magic: 00112233", true},
      {"header length 16", Cat({Header(16, 1, 0, 0, 0, 1, 0, 16), PayloadHdr(0, 0, 0)}),
       "Incorrect Header length, should be 32: 10000000", false},
      {"total below aux", Cat({Header(16 + 40, 1, 0, 0, 0), PayloadHdr(2, 40, 20), Bytes(40)}),
       "Total payload length 20 is below the auxiliary length 40", false},
      {"aux below its header", Cat({Header(16 + 8, 1, 0, 0, 0), PayloadHdr(2, 8, 8), Bytes(8)}),
       "Auxiliary length 8 is below the 16-byte auxiliary header", false},
      {"payload past message", Cat({Header(16, 1, 0, 0, 0), PayloadHdr(2, 0, 10), Bytes(10)}),
       "Payload of 10 bytes runs past the message length 16", false},
      {"length beyond the cap", Cat({Header(0xFFFFFFFF, 1, 0, 0, 0), PayloadHdr(2, 0, 10)}),
       "DTX message too long: 4294967295 bytes announced, the limit is 67108864", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecodeNonBlocking(c.data);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), c.want);
    EXPECT_EQ(OutOfSync(d.error()), c.outOfSync);
    EXPECT_FALSE(IsIncomplete(d.error()));
  }
}

TEST(DtxDecodeNonBlocking, PayloadByType) {
  Bytes raw = {0xDE, 0xAD};
  // Type 1 is handed over as raw bytes here; the blocking reader would try to unarchive it.
  auto one = DecodeNonBlocking(Cat({Header(18, 1, 0, 0, 0), PayloadHdr(1, 0, 2), raw}));
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->message.Payload, std::vector<Value>{Value(raw)});

  // LZ4 data that does not decompress is kept as received and logged at info level.
  Bytes junk = Cat({Le32(5), {'b', 'v', '4', '1'}, Le32(5), Le32(1), {0xFF}, {'b', 'v', '4', '$'}});
  ql::log::Capture cap(ql::log::Sink::kStderr);
  // junk is 21 bytes: the uncompressed size, one block whose 12-byte header claims 5 bytes from 1,
  // that byte, and the end tag. The failed decompression does not fail the message.
  auto lz = DecodeNonBlocking(Cat({Header(16 + junk.size(), 1, 0, 0, 0), PayloadHdr(0x707, 0, junk.size()), junk}));
  ASSERT_TRUE(lz) << lz.error().Message();
  EXPECT_EQ(lz->message.Payload, std::vector<Value>{Value(junk)});
  ASSERT_EQ(cap.Writes().size(), 1u);
  EXPECT_TRUE(Logged(cap.Writes(), "skipping lz4 compressed msg with 21 bytes, decompression error lz4: block 0"));
  EXPECT_NE(cap.Writes()[0].find("level=info"), std::string::npos);

  auto bad = DecodeNonBlocking(Cat({Header(19, 1, 0, 0, 0), PayloadHdr(3, 0, 3), {1, 2, 3}}));
  EXPECT_FALSE(bad) << "a reply payload must be an archive";
}

// ---------------------------------------------------------------- blocking reader

TEST(DtxReadMessage, ReadsOneMessageAtATime) {
  Bytes stream = Cat({SampleCall(5), Header(16, 5, 1, 2, 0), PayloadHdr(0, 0, 0),
                      // header length 16 is not checked here
                      Header(16, 8, 0, 0xFFFFFFFF, 7, 1, 0, 16), PayloadHdr(0, 0, 0)});
  BytesReader r(stream);
  auto a = ReadMessage(r);
  ASSERT_TRUE(a) << a.error().Message();
  // The text gives Identifier and conversation index, then e when a reply is expected. mlen leaves
  // out the 32-byte header; paylen also leaves out 16 bytes of payload header and 28 of auxiliary,
  // 76 in all.
  EXPECT_EQ(a->String(), "i5.0e c2 t:Methodinvocation mlen:" + std::to_string(SampleCall().size() - 32) +
                             " aux_len28 paylen" + std::to_string(SampleCall().size() - 76));
  EXPECT_EQ(a->Payload, std::vector<Value>{Value("run")});
  EXPECT_EQ(a->Auxiliary.GetArguments(), std::vector<Value>{Value(uint64_t{42})});
  // Unlike the non-blocking decoder, the blocking one does not keep the frame's bytes.
  EXPECT_TRUE(a->RawBytes.empty());
  auto b = ReadMessage(r);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->String(), "i5.1 c2 t:Ack mlen:16 aux_len0 paylen0");
  EXPECT_FALSE(b->HasPayload());
  EXPECT_FALSE(b->HasAuxiliary());
  auto c = ReadMessage(r);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->ChannelCode, 4294967295);
  EXPECT_FALSE(c->ExpectsReply) << "only the value 1 expects a reply";
  // A stream that ends between two messages gives the end-of-stream error; one that ends inside a
  // header gives "unexpected EOF", as in the next test.
  auto end = ReadMessage(r);
  ASSERT_FALSE(end);
  EXPECT_TRUE(ql::Is(end.error(), ql::ErrEndOfStream()));
}

TEST(DtxReadMessage, Errors) {
  struct Case {
    const char* name;
    Bytes data;
    std::string want;
  };
  // The cap covers auxiliary entries plus payload, summed in 64 bits: 0xFFFFFFF0 entry bytes and
  // 40 - 32 = 8 payload bytes give 4294967288. The lying lengths of 50 and 40 MiB are below the
  // cap, so reading starts and ends where the data does.
  const Case cases[] = {
      {"wrong magic", Bytes(32, 0x41), "Wrong Magic: 41414141"},
      {"cut header", Bytes(kMagic), "unexpected EOF"},
      {"no payload header", Header(16, 1, 0, 0, 0), "EOF"},
      {"total below aux", Cat({Header(16, 1, 0, 0, 0), PayloadHdr(2, 40, 20)}),
       "Total payload length 20 is below the auxiliary length 40"},
      {"aux size beyond the cap", Cat({Header(16, 1, 0, 0, 0), PayloadHdr(2, 32, 40), Cat({Le32(496), Le32(0), Le32(0xFFFFFFF0), Le32(0)})}),
       "DTX message too long: 4294967288 bytes announced, the limit is 67108864"},
      {"payload beyond the cap", Cat({Header(16, 1, 0, 0, 0), PayloadHdr(2, 0, 0xFFFFFFFF)}),
       "DTX message too long: 4294967295 bytes announced, the limit is 67108864"},
      {"lying payload length", Cat({Header(16, 1, 0, 0, 0), PayloadHdr(2, 0, 50 << 20), {1, 2, 3}}), "unexpected EOF"},
      {"lying fragment length", Cat({Header(40 << 20, 1, 0, 0, 0, 2, 1), {1}}), "unexpected EOF"},
      {"fragment beyond the cap", Header(0x7FFFFFFF, 1, 0, 0, 0, 2, 1),
       "DTX message too long: 2147483647 bytes announced, the limit is 67108864"},
      {"payload no archive", Cat({Header(19, 1, 0, 0, 0), PayloadHdr(1, 0, 3), {1, 2, 3}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader r(c.data);
    auto m = ReadMessage(r);
    ASSERT_FALSE(m);
    // An empty want checks just that the read fails; the text then belongs to the archiver.
    if (!c.want.empty()) {
      EXPECT_EQ(m.error().Message(), c.want);
    }
    EXPECT_EQ(OutOfSync(m.error()), std::string_view(c.name) == "wrong magic");
  }
}

// ---------------------------------------------------------------- fragments

TEST(DtxFragments, ReassembledFromAStream) {
  // An unfragmented type-1 message with raw bytes, then the same message in three fragments.
  Bytes raw = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  Bytes body = Cat({PayloadHdr(1, 0, raw.size()), raw});
  Bytes whole = Cat({Header(body.size(), 9, 0, 4, 1), body});
  // The first fragment announces the length of the joined message, 26, with count 3 and index 0.
  // The later ones announce their own 12 and 14 bytes; the first cut falls inside the 16-byte
  // payload header, so no piece can be parsed alone.
  Bytes first = Header(body.size(), 9, 0, 4, 1, 3, 0);
  Bytes f1 = Cat({Header(12, 9, 0, 4, 1, 3, 1), Bytes(body.begin(), body.begin() + 12)});
  Bytes f2 = Cat({Header(body.size() - 12, 9, 0, 4, 1, 3, 2), Bytes(body.begin() + 12, body.end())});

  BytesReader plain(whole);
  EXPECT_FALSE(ReadMessage(plain)) << "a blocking read unarchives every payload";

  Bytes stream = Cat({first, f1, f2});
  BytesReader r(stream);
  auto m0 = ReadMessage(r);
  ASSERT_TRUE(m0) << m0.error().Message();
  EXPECT_EQ(r.Remaining(), stream.size() - 32) << "a first fragment is its header alone";
  EXPECT_TRUE(m0->IsFirstFragment());
  EXPECT_FALSE(m0->IsLastFragment());
  // For the first fragment the fragment bytes are its header, for later ones their data without
  // the header.
  EXPECT_EQ(m0->FragmentBytes(), first);
  auto m1 = ReadMessage(r);
  auto m2 = ReadMessage(r);
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(r.Remaining(), 0u);
  EXPECT_TRUE(m0->MessageIsFirstFragmentFor(*m1));
  EXPECT_FALSE(m1->MessageIsFirstFragmentFor(*m2));
  EXPECT_TRUE(m2->IsLastFragment());

  FragmentDecoder dec = NewFragmentDecoder(*m0);
  // Same slot but another Identifier: it must not be counted as part of this message.
  Message stranger = *m1;
  stranger.Identifier = 10;
  dec.AddFragment(stranger);
  dec.AddFragment(*m1);
  EXPECT_FALSE(dec.finished());
  dec.AddFragment(*m2);
  EXPECT_TRUE(dec.finished());
  auto joined = dec.Extract();
  ASSERT_TRUE(joined) << joined.error().Message();
  // Extract rewrites the fragment fields to index 0 and count 1, so the result equals the
  // unfragmented message and can go through the ordinary decoder.
  EXPECT_EQ(*joined, whole);
  auto d = DecodeNonBlocking(*joined);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->message.Payload, std::vector<Value>{Value(raw)}) << "reassembled, type 1 keeps its raw bytes";
}

TEST(DtxFragments, NonBlockingFragmentsAndOddSlots) {
  Bytes first = Header(30, 3, 0, 1, 0, 3, 0);
  // The announced 30 bytes belong to the joined message, so this frame ends after its 32-byte
  // header and the extra byte is left over.
  auto a = DecodeNonBlocking(Cat({first, {0xEE}}));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->message.FragmentBytes(), first);
  EXPECT_EQ(a->remaining.size(), 1u);

  Bytes later = Cat({Header(4, 3, 0, 1, 0, 3, 2), {1, 2, 3, 4}});
  auto cut = DecodeNonBlocking(std::span(later).first(35));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "Fragment lacks bytes");
  EXPECT_TRUE(IsIncomplete(cut.error()));
  auto b = DecodeNonBlocking(later);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->message.FragmentBytes(), (Bytes{1, 2, 3, 4}));

  // The last fragment finishes the decoder even with a slot still empty; the empty slot adds
  // nothing, and the result holds what arrived, short of the announced 30 bytes, so decoding it
  // reports the missing payload. An index past the slots is ignored.
  FragmentDecoder dec(a->message);
  Message outside = b->message;
  // Slots run from 0 to 2 here, so index 7 must neither finish the decoder nor write outside its
  // slots.
  outside.FragmentIndex = 7;
  dec.AddFragment(outside);
  EXPECT_FALSE(dec.finished());
  dec.AddFragment(b->message);
  EXPECT_TRUE(dec.finished());
  auto joined = dec.Extract();
  ASSERT_TRUE(joined);
  ASSERT_EQ(joined->size(), 36u);
  // Bytes 8 to 11 are the fragment fields, now index 0 and count 1, little-endian.
  EXPECT_EQ(Bytes(joined->begin() + 8, joined->begin() + 12), (Bytes{0, 0, 1, 0}));
  EXPECT_EQ(Bytes(joined->begin() + 32, joined->end()), (Bytes{1, 2, 3, 4}));
  auto short_ = DecodeNonBlocking(*joined);
  ASSERT_FALSE(short_);
  EXPECT_TRUE(IsIncomplete(short_.error())) << short_.error().Message();

  // A later fragment longer than announced is cut at the buffer's end.
  Bytes longFirst = Header(2, 4, 0, 1, 0, 2, 0);
  // Two bytes are announced and four arrive: 32 + 2 = 34 remain, the last being 6.
  FragmentDecoder small(DecodeNonBlocking(longFirst)->message);
  small.AddFragment(DecodeNonBlocking(Cat({Header(4, 4, 0, 1, 0, 2, 1), {5, 6, 7, 8}}))->message);
  auto s = small.Extract();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 34u);
  EXPECT_EQ(s->back(), 6);
}

// A peer's announced lengths cost nothing until bytes arrive: a first fragment announcing 60 MiB
// and one later fragment with one byte (65 bytes in all) allocated 60 MiB in the old decoder;
// a later fragment without data (64 bytes in all) was copied from a null pointer.
TEST(DtxFragments, AllocationFollowsWhatArrives) {
  struct Case {
    const char* name;
    Bytes later;
    size_t joined;
  } cases[] = {
      {"one byte of 60 MiB", Cat({Header(1, 9, 0, 1, 0, 2, 1), {0x42}}), 33},
      {"empty later fragment", Header(0, 9, 0, 1, 0, 2, 1), 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input = Cat({Header(60u << 20, 9, 0, 1, 0, 2, 0), c.later});
    // Started after the input is built, so that its bytes do not count. Everything up to Extract
    // must stay below 16 KiB, while the header announces 62914560 bytes.
    ql::test::AllocationMeter meter;
    auto first = DecodeNonBlocking(input);
    ASSERT_TRUE(first) << first.error().Message();
    FragmentDecoder dec(first->message);
    auto later = DecodeNonBlocking(first->remaining);
    ASSERT_TRUE(later) << later.error().Message();
    dec.AddFragment(later->message);
    ASSERT_TRUE(dec.finished());
    auto joined = dec.Extract();
    ASSERT_TRUE(joined) << joined.error().Message();
    EXPECT_EQ(joined->size(), c.joined);
    EXPECT_LT(meter.Bytes(), 16u << 10);
    auto d = DecodeNonBlocking(*joined);
    // The joined header still announces 60 MiB and the data is shorter, so decoding asks for more
    // instead of accepting it.
    ASSERT_FALSE(d);
    EXPECT_TRUE(IsIncomplete(d.error())) << d.error().Message();
  }

  // A first fragment that announces 65535 fragments reserves nothing for them.
  ql::test::AllocationMeter meter;
  // 0xFFFE is the index of the last of 0xFFFF fragments; its arrival finishes the decoder though
  // the 65533 slots in between are empty.
  FragmentDecoder many(DecodeNonBlocking(Header(8, 9, 0, 1, 0, 0xFFFF, 0))->message);
  many.AddFragment(DecodeNonBlocking(Cat({Header(2, 9, 0, 1, 0, 0xFFFF, 0xFFFE), {7, 8}}))->message);
  EXPECT_TRUE(many.finished());
  EXPECT_LT(meter.Bytes(), 16u << 10);
  auto j = many.Extract();
  ASSERT_TRUE(j);
  EXPECT_EQ(Bytes(j->begin() + 32, j->end()), (Bytes{7, 8}));
}

// ---------------------------------------------------------------- text forms

TEST(DtxText, Forms) {
  const std::pair<uint32_t, const char*> types[] = {
      {0, "Ack"}, {1, "UnknownType1"}, {2, "Methodinvocation"}, {3, "ResponseWithReturnValueInPayload"},
      {4, "Error"}, {0x707, "LZ4Compressed"}, {5, "unknown type 5"},
  };
  for (auto [t, text] : types) EXPECT_EQ(String(MessageType(t)), text);
  const std::pair<uint32_t, const char*> codes[] = {{1, "string"}, {2, "binary"}, {3, "uint32"},
                                                    {6, "int64"},  {10, "null"},  {4, "unknown"}};
  for (auto [c, text] : codes) EXPECT_EQ(toString(c), text);
  EXPECT_TRUE(hasLength(1));
  EXPECT_TRUE(hasLength(2));
  // Strings and bytes carry a length field; the other types have a fixed size.
  EXPECT_FALSE(hasLength(3) || hasLength(6) || hasLength(10));

  EXPECT_EQ((PayloadHeader{3, 28, 100, 0xAB}).String(),
            "[PayloadHeader MessageType: ResponseWithReturnValueInPayload AuxilaryLength: 28, TotalPayloadLength: 100, "
            "Flags 0xAB]");
  EXPECT_EQ((AuxiliaryHeader{496, 1, 12, 2}).String(), "BufSiz:496 Unknown:1 AuxSiz:12 Unknown2:2");

  Message m;
  m.Identifier = 3;
  m.ConversationIndex = 1;
  m.ChannelCode = 4294967295;
  m.MessageLength = 99;
  m.PayloadHeader = PayloadHeader{9, 28, 83, 0};
  // paylen is 83 - 28 = 55. An unlisted type reads "Unknown:9" here but "unknown type 5" from
  // String.
  EXPECT_EQ(m.String(), "i3.1 c4294967295 t:Unknown:9 mlen:99 aux_len28 paylen55");

  Bytes entries = Cat({Le32(10), Le32(3), Le32(42),                        //
                       Le32(10), Le32(1), Le32(2), {'h', 'i'},             //
                       Le32(10), Le32(6), Le64(5),                         //
                       Le32(10), Le32(10),                                 //
                       Le32(10), Le32(2), Le32(2), {0xAB, 0xCD}});
  Bytes archived = Archive(Value("sel"));
  // This entry holds a real archive, so it is shown as its unarchived text "sel"; the bytes AB CD
  // are not one and appear as hex, with a log line. The string entry puts its bare text before the
  // braces.
  entries = Cat({entries, Le32(10), Le32(2), Le32(archived.size()), archived});
  ql::log::Capture cap(ql::log::Sink::kStderr);
  EXPECT_EQ(DecodeAuxiliary(entries).String(),
            "[{t:uint32, v:42},hi{t:string, v:hi},{t:int64, v:5},{t:null, v:<nil>},{t:binary, v:abcd},"
            "{t:binary, v:\"sel\"},]");
  EXPECT_TRUE(Logged(cap.Writes(), "failed decoding with")) << "bytes that are no archive are logged";
}

// ---------------------------------------------------------------- LZ4

Bytes ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

const std::string kScripts = std::string(QL_SOURCE_DIR) + "/tests/ios/dtx_codec/";
// The space at the end separates the interpreter from the script path, as commands are joined as
// plain text.
const std::string kPython = "/usr/bin/python3 ";

#ifdef _WIN32
// Under Wine the test cannot start the Python writers: the Windows build runs them on the Linux
// side before the test (lz4_blocks.py, then dtx_frames.py write into want.json) and names their
// folder in QL_DTX_FRAMES.
class FramesDir {
 public:
  FramesDir() {
    const char* dir = std::getenv("QL_DTX_FRAMES");
    // A constructor cannot return early through ASSERT, so this records a failure and goes on with
    // an empty path.
    if (dir == nullptr) ADD_FAILURE() << "QL_DTX_FRAMES names no folder of the Python writers' files";
    path_ = dir != nullptr ? dir : "";
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void WriteLz4Blocks(const FramesDir&) {}
#else
// Owns a fresh folder for one test and removes it with its contents at the end, so the object has
// to outlive the reads from it.
class FramesDir {
 public:
  FramesDir() {
    std::string tmpl = (fs::temp_directory_path() / "dtx-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~FramesDir() {
    // With an error code remove_all reports instead of throwing, which must not happen out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return fs::path(path_) / name; }
  const std::string& str() const { return path_; }

 private:
  std::string path_;
};

std::string RunScript(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command. A non-zero exit marks the test failed, but the output read so
  // far is still returned.
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

void WriteLz4Blocks(const FramesDir& dir) { RunScript(kPython + kScripts + "lz4_blocks.py " + dir.str()); }
#endif

TEST(DtxDecompress, BlocksMadeByLz4) {
  FramesDir dir;
  WriteLz4Blocks(dir);
  for (const char* name : {"one", "two", "empty", "zeros"}) {
    SCOPED_TRACE(name);
    Bytes packed = ReadFile(dir / (std::string(name) + ".bv41"));
    Bytes plain = ReadFile(dir / (std::string(name) + ".bv41.plain"));
    // The least a valid stream can hold: 4 bytes of uncompressed size and a 4-byte end tag.
    ASSERT_GE(packed.size(), 8u);
    auto got = Decompress(packed);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, plain);
  }
}

TEST(DtxDecompress, Errors) {
  FramesDir dir;
  WriteLz4Blocks(dir);
  const Bytes two = ReadFile(dir / "two.bv41");
  ASSERT_GT(two.size(), 100u);
  // Layout used below: bytes 0 to 3 hold the whole uncompressed size, 4 to 7 the block tag, 8 to
  // 11 the block's decoded size, 12 to 15 its compressed size, and its data starts at 16.
  const uint32_t size = uint32_t(two[0]) | uint32_t(two[1]) << 8 | uint32_t(two[2]) << 16 | uint32_t(two[3]) << 24;
  const uint32_t firstDecoded = uint32_t(two[8]) | uint32_t(two[9]) << 8 | uint32_t(two[10]) << 16;

  // Gives a copy with one 32-bit field overwritten, little-endian, leaving two intact for the next
  // case.
  auto patched = [&](size_t at, uint32_t v) {
    Bytes b = two;
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    return b;
  };
  Bytes corrupt = two;
  for (size_t i = 16; i < 200; ++i) corrupt[i] = 0xFF;  // literal lengths beyond the block
  struct Case {
    const char* name;
    Bytes data;
    std::string want;
  };
  // Dropping the last 4 bytes removes just the end tag. 100 bytes less the 16 before the data
  // leave 84 for a block that needs more. With the total set to the first block's decoded size,
  // the first block fits and the second goes over.
  const Case cases[] = {
      {"nothing", {}, "lz4: missing uncompressed size"},
      {"no end tag", Le32(0), "lz4: data ends at byte 4 before an end tag"},
      {"cut inside the blocks", Bytes(two.begin(), two.end() - 4), "lz4: data ends at byte " +
                                                                       std::to_string(two.size() - 4) +
                                                                       " before an end tag"},
      {"cut block header", Cat({Le32(1), {'b', 'v', '4', '1'}, Le32(1)}), "lz4: block 0 header is cut at byte 12"},
      {"cut block data", Bytes(two.begin(), two.begin() + 100),
       "lz4: block 0 needs " + std::to_string(uint32_t(two[12]) | uint32_t(two[13]) << 8 | uint32_t(two[14]) << 16) +
           " bytes, only 84 remain"},
      {"total short of the size", patched(0, size + 1),
       "lz4: blocks decode to " + std::to_string(size) + " bytes, the uncompressed size is " +
           std::to_string(size + 1)},
      {"blocks beyond the size", patched(0, firstDecoded), "lz4: blocks decode to more than the uncompressed size " +
                                                               std::to_string(firstDecoded)},
      {"size beyond the cap", Cat({Le32(0xFFFFFFFF), {'b', 'v', '4', '$'}}),
       "lz4: uncompressed size 4294967295 exceeds the limit of 67108864 bytes"},
      {"corrupt data", corrupt, "lz4: block 0 is corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decompress(c.data);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // A block may announce at most 255 times its compressed bytes (what LZ4 can expand to), and is
  // refused before anything is allocated for it: 24 bytes announcing 60 MiB cost 60 MiB before.
  {
    Bytes bomb = Cat({Le32(60u << 20), {'b', 'v', '4', '1'}, Le32(60u << 20), Le32(4), Le32(0xFFFFFFFF),
                      {'b', 'v', '4', '$'}});
    ASSERT_EQ(bomb.size(), 24u);
    ql::test::AllocationMeter meter;
    // Four compressed bytes can give at most 4 * 255 = 1020, far below the announced 62914560.
    auto r = Decompress(bomb);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "lz4: block 0 announces 62914560 bytes from 4 compressed bytes, more than LZ4 expands to");
    EXPECT_LT(meter.Bytes(), 4u << 10);
    // At the bound the block is decoded (and here found corrupt).
    Bytes edge = Cat({Le32(1020), {'b', 'v', '4', '1'}, Le32(1020), Le32(4), Le32(0xFFFFFFFF), {'b', 'v', '4', '$'}});
    auto e = Decompress(edge);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), "lz4: block 0 is corrupt");
  }
  // A block whose header claims more than its data gives: the first block says one byte more,
  // the total says the same, so only the block check can catch it.
  Bytes lying = patched(8, firstDecoded + 1);
  for (int i = 0; i < 4; ++i) lying[i] = uint8_t((size + 1) >> (8 * i));
  auto got = Decompress(lying);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), fmt::format("lz4: block 0 decoded to {} bytes, its header says {}", firstDecoded,
                                               firstDecoded + 1));
}

// ---------------------------------------------------------------- an independent peer

json Describe(const Message& m) {
  json aux = json::array();
  for (size_t i = 0; i < m.Auxiliary.values.size(); ++i) {
    const Value& v = m.Auxiliary.values[i];
    json jv;
    // Bytes become an object with a hex member, so they cannot be taken for a string with the same
    // text; null values stay JSON null.
    if (const Bytes* b = v.AsBytes()) jv = {{"hex", fmt::format("{:02x}", fmt::join(*b, ""))}};
    else if (const uint64_t* u = v.AsUint64()) jv = *u;
    else if (const std::string* s = v.AsString()) jv = *s;
    // Gives [type, value]. The first element is a number, so the library makes an array and not a
    // key with its value.
    aux.push_back({m.Auxiliary.valueTypes[i], jv});
  }
  json payload = json::array();
  for (const Value& v : m.Payload) {
    if (const Bytes* b = v.AsBytes()) payload.push_back({{"hex", fmt::format("{:02x}", fmt::join(*b, ""))}});
    else if (const std::string* s = v.AsString()) payload.push_back(*s);
    else payload.push_back(ka::ToText(v));
  }
  return {{"identifier", m.Identifier},
          {"conversation_index", m.ConversationIndex},
          {"channel_code", m.ChannelCode},
          {"expects_reply", m.ExpectsReply},
          {"type", m.PayloadHeader.MessageType},
          {"aux_length", m.PayloadHeader.AuxiliaryLength},
          {"total_payload_length", m.PayloadHeader.TotalPayloadLength},
          {"flags", m.PayloadHeader.Flags},
          {"aux", aux},
          {"payload", payload}};
}

TEST(DtxPeer, FramesWrittenByThePeerDecode) {
  FramesDir dir;
#ifdef _WIN32
  std::ifstream wantFile(dir / "want.json");
  json want = json::parse(wantFile);
#else
  // two.bv41 must exist first: dtx_frames.py gets its path as an argument.
  WriteLz4Blocks(dir);
  json want = json::parse(RunScript(kPython + kScripts + "dtx_frames.py write " + (dir / "stream").string() + " " +
                              (dir / "nb").string() + " " + (dir / "two.bv41").string()));
#endif

  // Blocking reads, fragments joined as the connection would.
  Bytes stream = ReadFile(dir / "stream");
  BytesReader r(stream);
  std::vector<json> got;
  // Holds one message in progress; a new first fragment replaces it. The joined message is
  // recorded where its last fragment arrives, which sets its place in the list.
  std::optional<FragmentDecoder> frag;
  while (r.Remaining() > 0) {
    auto m = ReadMessage(r);
    ASSERT_TRUE(m) << m.error().Message();
    if (m->IsFirstFragment()) {
      frag.emplace(*m);
      continue;
    }
    if (m->IsFragment()) {
      ASSERT_TRUE(frag.has_value());
      frag->AddFragment(*m);
      if (frag->finished()) {
        auto joined = frag->Extract();
        ASSERT_TRUE(joined) << joined.error().Message();
        auto d = DecodeNonBlocking(*joined);
        ASSERT_TRUE(d) << d.error().Message();
        got.push_back(Describe(d->message));
      }
      continue;
    }
    got.push_back(Describe(*m));
  }
  EXPECT_EQ(json(got), want["stream"]);

  // Non-blocking decoding of raw and LZ4 payloads, one buffer holding all frames.
  Bytes nb = ReadFile(dir / "nb");
  std::span<const uint8_t> rest(nb);
  std::vector<json> got2;
  // Ends because a successful decode takes at least one frame off the front.
  while (!rest.empty()) {
    auto d = DecodeNonBlocking(rest);
    ASSERT_TRUE(d) << d.error().Message();
    got2.push_back(Describe(d->message));
    rest = d->remaining;
  }
  EXPECT_EQ(json(got2), want["nonblocking"]);
}

#ifndef _WIN32
// Python reads back what we write: Linux only (see FramesDir).
TEST(DtxPeer, FramesWeWriteParse) {
  FramesDir dir;
  Bytes out;
  std::vector<json> want;
  // Appends one frame to out and the description Python should give of it to want, so the two
  // lists stay in step. A null payload stands for no payload bytes.
  auto add = [&](int64_t id, int64_t conv, int64_t chan, bool expects, MessageType type, const Value* payload,
                 const PrimitiveDictionary& aux, json payloadDesc) {
    Bytes p = payload ? Archive(*payload) : Bytes{};
    auto b = Encode(id, conv, chan, expects, type, p, aux);
    ASSERT_TRUE(b) << b.error().Message();
    out.insert(out.end(), b->begin(), b->end());
    json auxDesc = json::array();
    for (const auto& kv : aux.keyValuePairs) {
      if (const Bytes* bb = kv.value.AsBytes())
        auxDesc.push_back({kv.valueType, {{"hex", fmt::format("{:02x}", fmt::join(*bb, ""))}}});
      else
        auxDesc.push_back({kv.valueType, *kv.value.AsUint64()});
    }
    Bytes a = *aux.ToBytes();
    uint32_t al = a.empty() ? 0 : 16 + a.size();
    want.push_back({{"identifier", id},
                    {"conversation_index", conv},
                    {"channel_code", uint32_t(chan)},
                    {"expects_reply", expects},
                    {"type", uint32_t(type)},
                    {"aux_length", al},
                    {"total_payload_length", al + p.size()},
                    {"flags", 0},
                    {"aux", auxDesc},
                    {"payload", payloadDesc},
                    {"problems", json::array()}});
  };
  PrimitiveDictionary args;
  args.AddInt32(31);
  args.AddBytes({1, 2, 3});
  ASSERT_TRUE(args.AddNsKeyedArchivedObject(Value("bundle.id")));
  args.AddInt32(-1);
  Value selector("_IDE_startExecutingTestPlanWithProtocolVersion:");
  add(1, 0, 1, true, Methodinvocation, &selector, args, {selector.AsString()->c_str()});
  Value reply("ok");
  // Channel -3 is described in its unsigned form, 4294967293.
  add(2, 1, -3, false, ResponseWithReturnValueInPayload, &reply, NewPrimitiveDictionary(), {"ok"});
  add(3, 0, 0, false, Methodinvocation, nullptr, args, json::array());

  // Cuts out the first frame: 48 bytes of headers, 16 of auxiliary header, the entries and the
  // selector's archive. Its acknowledgement is then the fourth frame, with conversation index 1.
  auto in = DecodeNonBlocking(std::span(out).first(48 + 16 + args.ToBytes()->size() + Archive(selector).size()));
  ASSERT_TRUE(in) << in.error().Message();
  Bytes ack = BuildAckMessage(in->message);
  out.insert(out.end(), ack.begin(), ack.end());
  want.push_back({{"identifier", 1},         {"conversation_index", 1}, {"channel_code", 1},
                  {"expects_reply", false},  {"type", 0},               {"aux_length", 0},
                  {"total_payload_length", 0}, {"flags", 0},            {"aux", json::array()},
                  {"payload", json::array()}, {"problems", json::array()}});

  {
    // The inner scope closes the file, so its contents are written out before the script opens it.
    std::ofstream f(dir / "ours", std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  }
  json parsed = json::parse(RunScript(kPython + kScripts + "dtx_frames.py parse " + (dir / "ours").string()));
  EXPECT_EQ(parsed, json(want));
}
#endif

}  // namespace
}  // namespace ios::dtx
