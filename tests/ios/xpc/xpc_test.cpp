/*
 * Checks the XPC message encoder and decoder against bytes put together by hand. Small helpers
 * build little-endian words and join them into a dictionary object, a body and a wrapper, and the
 * tests compare these with what EncodeMessage writes or feed them to DecodeMessage. Expected bytes
 * mostly come from these helpers and not from the encoder, so a mistake made alike in both
 * directions still shows. Failures are compared by their full text, which names each decoding step
 * on the way to the fault. Reader and writer doubles supply short reads, broken streams and
 * failing writes, and further tests hold the limits on length, nesting and error size.
 */
#include "ios/xpc/xpc.h"

#include <gtest/gtest.h>

#include "platform/base/format.h"
#include "tests/support/alloc_count.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace ios::xpc {
namespace {

using B = std::vector<uint8_t>;

// Least significant byte first, whatever the host's own order: 0x29B00B92 becomes 92 0B B0 29,
// which is why the short magic case further down starts with 92 0B.
B Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Signed values come in through a cast and keep their two's complement bits: uint64_t(-2) gives FE
// followed by seven FF bytes.
B Le64(uint64_t v) {
  B b;
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}
// Each braced part is a list of bytes, so {0, 0} adds two zero bytes; it is not read as a count
// and a fill value.
B Cat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Adds neither the ending NUL nor padding. Callers append both, and leave them out where a test
// needs a cut string.
B Str(std::string_view s) { return B(s.begin(), s.end()); }

// Always 24 bytes: two 32-bit words and two 64-bit words. The length field counts what follows the
// wrapper, not the wrapper itself, so 0 means that no body follows.
B Wrapper(uint32_t flags, uint64_t bodyLen, uint64_t msgId) {
  return Cat({Le32(0x29B00B92), Le32(flags), Le64(bodyLen), Le64(msgId)});
}
// A whole message around one encoded dictionary object.
B MessageWith(const B& dictObject, uint32_t flags = 0) {
  // The 8 extra bytes are the magic and version words in front of the object, which the wrapper's
  // length includes. A 12-byte empty dictionary therefore gives a body length of 20, and an empty
  // object still gives 8.
  return Cat({Wrapper(flags, dictObject.size() + 8, 0), Le32(0x42133742), Le32(5), dictObject});
}
// The dictionary object {"k": <value object>}: key "k" takes 4 bytes.
B DictK(const B& valueObject) {
  // The length counts the entry count (4), the padded key (4) and the value, but not the type word
  // or the length word itself. A 12-byte int64 object gives 20.
  return Cat({Le32(0xF000), Le32(4 + 4 + valueObject.size()), Le32(1), {'k', 0, 0, 0}, valueObject});
}

// Uses EXPECT because ASSERT cannot return from a function that yields a value. After a failed
// encoding the caller still gets whatever bytes were written, so its own comparison may fail as
// well.
B Encode(const Message& m) {
  BytesWriter w;
  auto st = EncodeMessage(w, m);
  EXPECT_TRUE(st) << st.error().Message();
  return w.bytes;
}

// Hands the result back unchecked so that tests can look at the error. The reader ends with the
// call, so bytes left unread cannot be noticed through this helper.
ql::Result<Message> Decode(const B& bytes) {
  BytesReader r(bytes);
  return DecodeMessage(r);
}

// Gives one byte per read, so every field crosses read boundaries.
class TrickleReader : public Reader {
 public:
  explicit TrickleReader(B d) : d_(std::move(d)) {}
  // The end is reported as an error, not as a read of zero bytes. Before the end, the buffer must
  // have room for at least one byte, since buf[0] is written without looking at the size.
  ql::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == d_.size()) return ql::Fail(ql::ErrEndOfStream());
    buf[0] = d_[pos_++];
    return size_t{1};
  }

 private:
  B d_;
  size_t pos_ = 0;
};

// Accepts a set number of writes and then fails each later one, so a test can choose which write
// of a message breaks.
class FailingWriter : public Writer {
 public:
  explicit FailingWriter(int okWrites) : ok_(okWrites) {}
  ql::Status WriteAll(std::span<const uint8_t> data) override {
    // The old count is compared before it drops: with 1, the first write passes and the second
    // fails. A refused write adds nothing to the byte total.
    if (ok_-- <= 0) return ql::Fail(ql::Error("broken pipe"));
    written += data.size();
    return {};
  }
  size_t written = 0;

 private:
  int ok_;
};

TEST(XpcMessage, WithoutBodyIsTheWrapperAlone) {
  Message m{.Flags = AlwaysSetFlag | HeartbeatRequestFlag, .Body = std::nullopt, .Id = 9};
  BytesWriter w;
  ASSERT_TRUE(EncodeMessage(w, m));
  EXPECT_EQ(w.bytes, Wrapper(0x10001, 0, 9));
  // The wrapper goes out in one write of 24 bytes, with no empty second write for the missing
  // body.
  EXPECT_EQ(w.writeSizes, std::vector<size_t>{24});

  // A body length of 0 reads back as no body at all. An empty dictionary has a body length of 20
  // and reads back as a body without entries, so the two stay distinct.
  auto d = Decode(w.bytes);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Flags, 0x10001u);
  EXPECT_FALSE(d->Body.has_value());
  EXPECT_EQ(d->Id, 0u);
}

// The 44 bytes are the 24-byte wrapper, the 8-byte body header and the 12-byte empty dictionary.
TEST(XpcMessage, EmptyDictionaryBodyIs44BytesInTwoWrites) {
  Message m{.Flags = AlwaysSetFlag | DataFlag, .Body = Dict{}, .Id = 0x1122334455667788};
  BytesWriter w;
  ASSERT_TRUE(EncodeMessage(w, m));
  B want = Cat({Wrapper(0x101, 20, 0x1122334455667788), Le32(0x42133742), Le32(5), Le32(0xF000), Le32(4), Le32(0)});
  ASSERT_EQ(want.size(), 44u);
  EXPECT_EQ(w.bytes, want);
  // Wrapper and body header share the first write (24 + 8), and the object is the second. The
  // wrapper carries the body length, so the object's size has to be known before anything is sent.
  EXPECT_EQ(w.writeSizes, (std::vector<size_t>{32, 12}));

  auto d = Decode(want);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(d->Body.has_value());
  EXPECT_TRUE(d->Body->empty());
  EXPECT_EQ(d->Id, 0u) << "the wire id is dropped";
}

// Every value kind as exact bytes, in both directions: {"k": value} encodes to DictK(bytes) and
// DictK(bytes) decodes to {"k": value}.
TEST(XpcValues, ExactBytesBothWays) {
  // The bytes run from F0 to FF, all different, so a swapped or reordered byte would show. On the
  // wire they follow the type word with no length.
  Uuid u;
  for (int i = 0; i < 16; ++i) u.bytes[i] = uint8_t(0xF0 + i);
  // The object field holds the value's encoding alone, from its type word on; the loop below adds
  // the dictionary, header and wrapper.
  struct Case {
    const char* name;
    Value value;
    B object;
  };
  // Strings and data are zero-padded to a multiple of 4, and the length leaves the padding out. A
  // string's length includes its NUL: "abcd" has length 5 and takes 8 bytes. A dictionary's length
  // includes its 4-byte entry count, an array's does not: the empty ones have 4 and 0. In the
  // nested case the string object takes 12 bytes, so the inner array has length 12 and takes 24,
  // the dictionary has 4 + 4 + 24 = 32 and takes 40, and 40 is the outer array's length.
  const Case cases[] = {
      {"null", Null{}, Le32(0x1000)},
      {"true", true, {0x00, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {"false", false, {0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"int64 1", int64_t{1}, {0x00, 0x30, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"int64 -2", int64_t{-2}, Cat({Le32(0x3000), Le64(uint64_t(-2))})},
      {"uint64 max", UINT64_MAX, Cat({Le32(0x4000), Le64(UINT64_MAX)})},
      {"double 1.5", 1.5, Cat({Le32(0x5000), Le64(0x3FF8000000000000)})},
      {"date", Time(std::chrono::nanoseconds(1700000000123456789)), Cat({Le32(0x7000), Le64(1700000000123456789)})},
      {"date before 1970", Time(std::chrono::nanoseconds(-5)), Cat({Le32(0x7000), Le64(uint64_t(-5))})},
      {"data 5", B{1, 2, 3, 4, 5}, Cat({Le32(0x8000), Le32(5), {1, 2, 3, 4, 5, 0, 0, 0}})},
      {"data empty", B{}, Cat({Le32(0x8000), Le32(0)})},
      {"data 4", B{9, 9, 9, 9}, Cat({Le32(0x8000), Le32(4), {9, 9, 9, 9}})},
      {"string abc", "abc", Cat({Le32(0x9000), Le32(4), Str("abc"), {0}})},
      {"string abcd", "abcd", Cat({Le32(0x9000), Le32(5), Str("abcd"), {0, 0, 0, 0}})},
      {"string empty", "", Cat({Le32(0x9000), Le32(1), {0, 0, 0, 0}})},
      {"uuid", u, Cat({Le32(0xA000), B(u.bytes.begin(), u.bytes.end())})},
      {"array of two int64", Array{int64_t{1}, int64_t{2}},
       Cat({Le32(0xE000), Le32(24), Le32(2), Le32(0x3000), Le64(1), Le32(0x3000), Le64(2)})},
      {"empty array", Array{}, Cat({Le32(0xE000), Le32(0), Le32(0)})},
      {"dictionary a->int64", Dict{{"a", int64_t{7}}},
       Cat({Le32(0xF000), Le32(20), Le32(1), {'a', 0, 0, 0}, Le32(0x3000), Le64(7)})},
      {"keys ab abc abcd", Dict{{"ab", Null{}}, {"abc", Null{}}, {"abcd", Null{}}},
       Cat({Le32(0xF000), Le32(4 + 8 + 8 + 12), Le32(3), Str("ab"), {0, 0}, Le32(0x1000), Str("abc"), {0},
            Le32(0x1000), Str("abcd"), {0, 0, 0, 0}, Le32(0x1000)})},
      {"nested", Array{Dict{{"x", Array{"y"}}}},
       Cat({Le32(0xE000), Le32(40), Le32(1), Le32(0xF000), Le32(32), Le32(1), {'x', 0, 0, 0}, Le32(0xE000),
            Le32(12), Le32(1), Le32(0x9000), Le32(2), {'y', 0, 0, 0}})},
  };
  // Encoding and decoding are each held against the same fixed bytes instead of being run one
  // after the other. A failed ASSERT ends the whole test, so later cases then do not run; a failed
  // EXPECT lets them go on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m{.Flags = 0, .Body = Dict{{"k", c.value}}, .Id = 0};
    EXPECT_EQ(Encode(m), MessageWith(DictK(c.object)));
    auto d = Decode(MessageWith(DictK(c.object)));
    ASSERT_TRUE(d) << d.error().Message();
    ASSERT_TRUE(d->Body.has_value());
    const Value* got = d->Body->Find("k");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, c.value) << ToString(*got);
  }
}

TEST(XpcDecode, LenientReadings) {
  // Strings lose NULs at both ends; any nonzero bool byte is true; a repeated key keeps its last
  // value; data at the very end may lack its padding; bytes after the body object are ignored.
  B body = Cat({Le32(0xF000), Le32(0), Le32(5),                                  //
                {'s', 0, 0, 0}, Le32(0x9000), Le32(8), {0, 0, 'h', 'i', 0, 0, 0, 0},  //
                {'b', 0, 0, 0}, Le32(0x2000), {0x7F, 0, 0, 0},                  //
                {'r', 0, 0, 0}, Le32(0x3000), Le64(1),                          //
                {'r', 0, 0, 0}, Le32(0x3000), Le64(2),                          //
                {'d', 0, 0, 0}, Le32(0x8000), Le32(1), {0xAB}});
  // The dictionary above declares a length of 0 but holds five entries, and they are still read:
  // the entry count decides how far decoding goes, not the dictionary's own length.
  auto d = Decode(MessageWith(body));
  ASSERT_TRUE(d) << d.error().Message();
  // Five entries give four keys, because "r" comes twice and its second value, 2, wins.
  EXPECT_EQ(*d->Body, (Dict{{"s", "hi"}, {"b", true}, {"r", int64_t{2}}, {"d", B{0xAB}}}));

  // The five extra bytes lie inside the declared body length, since MessageWith counts them: 12 +
  // 5 + 8 = 25. They are leftovers of this body, not the start of another message.
  B trailing = Cat({Le32(0xF000), Le32(4), Le32(0), {1, 2, 3, 4, 5}});
  auto t = Decode(MessageWith(trailing));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_TRUE(t->Body->empty());
}

TEST(XpcDecode, FileTransfer) {
  // The object is a type word, a 64-bit number and then a complete dictionary object whose key "s"
  // holds the transfer length as uint64.
  B ft = Cat({Le32(0x1A000), Le64(77), Le32(0xF000), Le32(20), Le32(1), {'s', 0, 0, 0}, Le32(0x4000), Le64(4096)});
  auto d = Decode(MessageWith(DictK(ft)));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(*d->Body->Find("k"), Value(FileTransfer{77, 4096}));

  struct Case {
    B object;
    std::string want;
  };
  // Each faulty object sits under key "k" of the body dictionary, so the errors share this path
  // and the cases list just their own ending.
  const std::string pre = "DecodeMessage: failed to decode wrapper: decodeWrapper: failed to decode body: "
                          "decodeBody: failed to decode body: decodeDictionary: failed to decode object for key 'k': ";
  // The length must be a uint64: the same 4096 sent as int64 is refused, not converted, and a
  // missing "s" gives the same text as one of the wrong type. The last two cases differ in where
  // the stream is cut: inside the 8-byte number, or right after it.
  const Case bad[] = {
      {Cat({Le32(0x1A000), Le64(1), Le32(0x9000), Le32(2), {'x', 0, 0, 0}}),
       "decodeFileTransfer: expected a dictionary but got string"},
      {Cat({Le32(0x1A000), Le64(1), Le32(0xF000), Le32(20), Le32(1), {'s', 0, 0, 0}, Le32(0x3000), Le64(4096)}),
       "decodeFileTransfer: expected uint64 for transfer length"},
      {Cat({Le32(0x1A000), Le64(1), Le32(0xF000), Le32(4), Le32(0)}),
       "decodeFileTransfer: expected uint64 for transfer length"},
      {Cat({Le32(0x1A000), {1, 2, 3}}), "decodeFileTransfer: failed to read data: unexpected EOF"},
      {Cat({Le32(0x1A000), Le64(1)}),
       "decodeFileTransfer: failed to decode object: decodeObject: could not read type: EOF"},
  };
  for (const auto& c : bad) {
    auto r = Decode(MessageWith(DictK(c.object)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), pre + c.want);
  }
}

// The body mixes text, numbers, data and nested containers so that many kinds of field arrive in
// pieces. The id 3 is not compared, because decoding leaves it at 0.
TEST(XpcDecode, PiecewiseReaderGivesTheSameMessage) {
  Dict body{{"a", "text"}, {"b", Array{int64_t{1}, UINT64_C(2), B{1, 2, 3}}}, {"c", Dict{{"d", 0.25}}}};
  B bytes = Encode(Message{.Flags = 0x101, .Body = body, .Id = 3});
  TrickleReader r(bytes);
  auto d = DecodeMessage(r);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Flags, 0x101u);
  EXPECT_EQ(*d->Body, body);
}

TEST(XpcDecode, ErrorsCarryTheirWholePath) {
  // Each prefix extends the one before by one decoding step, outermost first. A case begins its
  // expected text with the prefix of the step where its bytes go wrong.
  const std::string wrap = "DecodeMessage: failed to decode wrapper: ";
  const std::string body = wrap + "decodeWrapper: failed to decode body: ";
  const std::string obj = body + "decodeBody: failed to decode body: ";
  const std::string inK = obj + "decodeDictionary: failed to decode object for key 'k': ";
  struct Case {
    const char* name;
    B bytes;
    std::string want;
  };
  // The stream ending before a field's first byte gives "EOF", and ending inside the field gives
  // "unexpected EOF". A short body object has a text of its own: a body length of 20 less the
  // 8-byte header promises 12 bytes, and 8 arrive. The huge counts have to end at the first
  // missing entry: the array claims 0x40000000 elements, index 0 is a complete null, and the bool
  // at index 1 has no data.
  const Case cases[] = {
      {"empty stream", {}, "DecodeMessage: failed to read magic number: EOF"},
      {"short magic", {0x92, 0x0B}, "DecodeMessage: failed to read magic number: unexpected EOF"},
      {"wrong magic", Le32(0xDEADBEEF), "DecodeMessage: wrong magic number 0xdeadbeef"},
      {"short wrapper", Cat({Le32(0x29B00B92), Le32(1)}),
       wrap + "decodeWrapper: failed to decode header wrapper: unexpected EOF"},
      {"no body header", Wrapper(0, 20, 0), body + "decodeBody: failed to decode header: EOF"},
      {"body magic", Cat({Wrapper(0, 20, 0), Le32(0x11223344), Le32(5)}),
       body + "decodeBody: invalid object magic number 0x11223344"},
      {"body version", Cat({Wrapper(0, 20, 0), Le32(0x42133742), Le32(6)}),
       body + "decodeBody: expected version 0x5 but got 0x6"},
      {"short body", Cat({Wrapper(0, 20, 0), Le32(0x42133742), Le32(5), Le32(0xF000), Le32(4)}),
       body + "decodeBody: could not read full body. only 8 instead of 12 were read"},
      {"body length below 8", Wrapper(0, 7, 0), body + "decodeBody: body length 7 is shorter than the 8-byte body header"},
      {"unknown type", MessageWith(Le32(0x6000)), obj + "decodeObject: can't handle unknown type 0x00006000"},
      {"top object no dictionary", MessageWith(Cat({Le32(0xE000), Le32(0), Le32(0)})),
       body + "decodeBody: expected a dictionary as body object but got array"},
      {"empty body object", MessageWith({}), obj + "decodeObject: could not read type: EOF"},
      {"dict without length", MessageWith(Le32(0xF000)), obj + "decodeDictionary: failed to read data: EOF"},
      {"dict without count", MessageWith(Cat({Le32(0xF000), Le32(4)})),
       obj + "decodeDictionary: failed to read number of entries: EOF"},
      {"key without NUL", MessageWith(Cat({Le32(0xF000), Le32(4), Le32(1), {'a', 'b'}})),
       obj + "decodeDictionary: failed to read dictionary key: readDictionaryKey: failed to read character: EOF"},
      {"key without padding", MessageWith(Cat({Le32(0xF000), Le32(4), Le32(1), {'a', 0}})),
       obj + "decodeDictionary: failed to read dictionary key: readDictionaryKey: failed to discard padding: EOF"},
      {"value missing", MessageWith(Cat({Le32(0xF000), Le32(4), Le32(1), {'k', 0, 0, 0}})),
       inK + "decodeObject: could not read type: EOF"},
      {"huge count", MessageWith(Cat({Le32(0xF000), Le32(4), Le32(0xFFFFFFFF)})),
       obj + "decodeDictionary: failed to read dictionary key: readDictionaryKey: failed to read character: EOF"},
      {"array count", MessageWith(DictK(Cat({Le32(0xE000), Le32(0)}))),
       inK + "decodeArray: failed to read number of entries: EOF"},
      {"array length", MessageWith(DictK(Le32(0xE000))), inK + "decodeArray: failed to read payload length: EOF"},
      {"array element", MessageWith(DictK(Cat({Le32(0xE000), Le32(0), Le32(0x40000000), Le32(0x1000), Le32(0x2000)}))),
       inK + "decodeArray: failed to decode object at index 1: decodeBool: failed to read data: EOF"},
      {"string length", MessageWith(DictK(Le32(0x9000))), inK + "decodeString: failed to read string length: EOF"},
      {"string past end", MessageWith(DictK(Cat({Le32(0x9000), Le32(0xFFFFFFF0), Str("ab")}))),
       inK + "decodeString: failed to read string: unexpected EOF"},
      {"string padding", MessageWith(DictK(Cat({Le32(0x9000), Le32(2), Str("a"), {0}}))),
       inK + "decodeString: faile to skip padding bytes: EOF"},
      {"data length", MessageWith(DictK(Le32(0x8000))), inK + "decodeData: failed to read payload length: EOF"},
      {"data past end", MessageWith(DictK(Cat({Le32(0x8000), Le32(9), {1, 2}}))),
       inK + "decodeData: failed to read payload: unexpected EOF"},
      {"uuid", MessageWith(DictK(Cat({Le32(0xA000), {1, 2, 3}}))), inK + "decodeUuid: failed to read data: unexpected EOF"},
      {"int64", MessageWith(DictK(Cat({Le32(0x3000), {1}}))), inK + "decodeInt64: failed to read data: unexpected EOF"},
      {"uint64", MessageWith(DictK(Le32(0x4000))), inK + "decodeUint64: failed to read data: EOF"},
      {"double", MessageWith(DictK(Le32(0x5000))), inK + "decodeDouble: failed to read data: EOF"},
      {"date", MessageWith(DictK(Le32(0x7000))), inK + "decodeDate: failed to read date payload: EOF"},
      {"bool", MessageWith(DictK(Cat({Le32(0x2000), {1, 0}}))), inK + "decodeBool: failed to read data: unexpected EOF"},
      {"other unknown codes", MessageWith(DictK(Le32(0x10000))), inK + "decodeObject: can't handle unknown type 0x00010000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(XpcDecode, ReadErrorsAreKeptAsCauses) {
  // Fails on the first read with a closed connection instead of reaching an end, so the two kinds
  // of failure can be told apart.
  class BrokenReader : public Reader {
   public:
    ql::Result<size_t> Read(std::span<uint8_t>) override { return ql::Fail(ql::ErrClosed()); }
  };
  BrokenReader r;
  auto d = DecodeMessage(r);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "DecodeMessage: failed to read magic number: use of closed network connection");
  // The added text must not hide the cause: a caller can still ask for the original error without
  // comparing strings.
  EXPECT_TRUE(ql::Is(d.error(), ql::ErrClosed()));

  // A stream cut inside a field is still an end of stream for the caller.
  auto cut = Decode(Cat({Le32(0x29B00B92), {1}}));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(ql::Is(cut.error(), ql::ErrEndOfStream()));
}

TEST(XpcDecode, PeerLengthsAreBounded) {
  const std::string body = "DecodeMessage: failed to decode wrapper: decodeWrapper: failed to decode body: ";
  // Lengths beyond the cap are refused before reading; a lie within the cap ends in the short read.
  auto huge = Decode(Cat({Wrapper(0, UINT64_MAX, 0), Le32(0x42133742), Le32(5)}));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(),
            body + "decodeBody: body length 18446744073709551615 exceeds the limit of 67108864 bytes");
  // One byte over the limit is the smallest length refused. The case below uses the limit itself,
  // which passes this check and fails later for want of data.
  auto over = Decode(Cat({Wrapper(0, kMaxBodyLength + 1, 0), Le32(0x42133742), Le32(5)}));
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().Message().find("exceeds the limit"), std::string::npos);

  auto lie = Decode(Cat({Wrapper(0, kMaxBodyLength, 0), Le32(0x42133742), Le32(5), Le32(0xF000)}));
  ASSERT_FALSE(lie);
  // The missing count leaves out the 8 header bytes already read: 67108864 - 8 = 67108856, of
  // which the 4-byte type word is all that came.
  EXPECT_EQ(lie.error().Message(), body + "decodeBody: could not read full body. only 4 instead of 67108856 were read");
}

TEST(XpcDecode, NestingIsBounded) {
  // Builds the given number of arrays inside each other, from the innermost out. The loop starts
  // at 1 because the empty array is already one level. A level costs just 12 bytes, so the body
  // length limit alone would let through over five million of them.
  auto nested = [](int levels) {
    B inner = Cat({Le32(0xE000), Le32(0), Le32(0)});
    for (int i = 1; i < levels; ++i) inner = Cat({Le32(0xE000), Le32(inner.size()), Le32(1), inner});
    return MessageWith(DictK(inner));
  };
  // The body dictionary is level 1, so kMaxDepth - 1 arrays fit inside it.
  auto ok = Decode(nested(kMaxDepth - 1));
  ASSERT_TRUE(ok) << ok.error().Message();
  // One array more makes 65 levels with the body dictionary, the first depth refused. The expected
  // text has 64 written out, so a change of kMaxDepth needs a change here too.
  auto deep = Decode(nested(kMaxDepth));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().Message().find("nested deeper than 64 levels"), std::string::npos) << deep.error().Message();
}

// A hostile message cannot turn into a huge error text: 40 dictionaries inside each other, each
// under a 1 KiB key, around a value of an unknown type (42 KiB in all). Keys are cut short in the
// text, and every level adds only its own prefix; the old decoder made a 41 KiB text and copied
// the text so far at every level (over 800 KiB).
TEST(XpcDecode, ErrorTextsStaySmall) {
  const std::string key(1023, 'k');  // with its NUL, 1024 bytes: no padding
  B obj = Le32(0x6000);
  // Wraps from the inside out: the unknown type is the innermost value, so the decoder must pass
  // through all 40 keys before it fails.
  for (int i = 0; i < 40; ++i) obj = Cat({Le32(0xF000), Le32(uint32_t(8 + key.size() + 1 + obj.size())), Le32(1), Str(key), {0}, obj});
  const B msg = MessageWith(obj);
  // Started after the message is built and read before the assertions, so that neither the setup
  // nor the checks count towards the decoder's figure.
  ql::test::AllocationMeter meter;
  auto r = Decode(msg);
  const uint64_t allocated = meter.Bytes();
  ASSERT_FALSE(r);
  const std::string& text = r.error().Message();
  // 8 KiB over 40 levels leaves about 200 bytes a level, far less than one uncut key.
  EXPECT_LT(text.size(), 8u << 10) << text.size();
  // A shortened key keeps its beginning and states its full length, 1023 without the NUL.
  EXPECT_NE(text.find("for key '" + key.substr(0, ql::kMaxTextInError) + "... (1023 bytes)': "), std::string::npos);
  // The reason at the innermost level must survive whole, as it is what tells the reader what went
  // wrong.
  EXPECT_TRUE(text.ends_with("decodeObject: can't handle unknown type 0x00006000")) << text.substr(text.size() - 100);
  // The body buffer, the keys read on the way and the error chain.
  EXPECT_LT(allocated, 4 * msg.size()) << allocated;
}

// Signedness picks the stored type: a plain 5 is held as int64 and 5u as uint64. As gives null for
// a type that is not held, so these checks also show which of the two was chosen.
TEST(XpcValue, IntegersOfEveryWidthBecome64Bit) {
  EXPECT_NE(Value(5).As<int64_t>(), nullptr);
  EXPECT_NE(Value(int32_t{-5}).As<int64_t>(), nullptr);
  EXPECT_NE(Value(5u).As<uint64_t>(), nullptr);
  EXPECT_NE(Value(uint32_t{5}).As<uint64_t>(), nullptr);
  EXPECT_EQ(Encode(Message{.Flags = 0, .Body = Dict{{"a", 1}}, .Id = 0}),
            Encode(Message{.Flags = 0, .Body = Dict{{"a", int64_t{1}}}, .Id = 0}));
}

TEST(XpcEncode, UnencodableValuesFailBeforeAnyWrite) {
  struct Case {
    Dict body;
    std::string want;
  };
  // A file transfer can be decoded but not encoded. The second case puts an encodable int64 before
  // the bad value, so an encoder that wrote as it went would already have sent something. The
  // third gives its lengths, 3 and 121, because a string built from a bare literal would stop at
  // the NUL.
  const Case cases[] = {
      {Dict{{"ft", FileTransfer{1, 2}}},
       "EncodeMessage: failed to encode dictionary: encodeDictionary: failed to encode object: can not encode type {1 2}"},
      {Dict{{"a", Dict{{"b", Array{int64_t{1}, FileTransfer{3, 4}}}}}},
       "EncodeMessage: failed to encode dictionary: encodeDictionary: failed to encode object: "
       "encodeDictionary: failed to encode object: encodeArray: failed to encode array object at index 1: "
       "can not encode type {3 4}"},
      // The key ends at its first NUL on the wire, so such a key would come back as another key.
      {Dict{{std::string("a\0b", 3), true}},
       std::string("EncodeMessage: failed to encode dictionary: encodeDictionary: failed to encode dictionary key 'a\0b': "
                   "key holds a NUL byte", 121)},
  };
  for (const auto& c : cases) {
    // With 100 writes allowed the writer does not get in the way, so the error has to come from
    // the encoding itself.
    FailingWriter w(100);
    auto st = EncodeMessage(w, Message{.Flags = 0, .Body = c.body, .Id = 0});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    // Zero bytes matter as much as the error: part of a message on the stream would make the other
    // side take the next message for the rest of it.
    EXPECT_EQ(w.written, 0u);
  }
}

TEST(XpcEncode, WriteFailures) {
  struct Case {
    std::optional<Dict> body;
    int okWrites;
    std::string want;
  };
  // The number of allowed writes picks the one that fails: the single write of a message without a
  // body, the first write with the wrapper, or the second with the object.
  const Case cases[] = {
      {std::nullopt, 0, "EncodeMessage: failed to write empty message: broken pipe"},
      {Dict{}, 0, "EncodeMessage: failed to write xpc wrapper: broken pipe"},
      {Dict{{"a", "b"}}, 1, "EncodeMessage: failed to write message body: broken pipe"},
  };
  for (const auto& c : cases) {
    FailingWriter w(c.okWrites);
    auto st = EncodeMessage(w, Message{.Flags = 0, .Body = c.body, .Id = 0});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST(XpcDict, ManyKeysStayInOrderAndReplaceInPlace) {
  Dict d;
  for (int i = 0; i < 100; ++i) d.Set(fmt::format("k{}", i), int64_t{i});
  d.Set("k3", "three");
  d.Set("k50", "fifty");
  ASSERT_EQ(d.size(), 100u);
  // Looked up by position, not by key: a replacement that removed the key and added it at the end
  // would leave k4 here.
  EXPECT_EQ(d.Entries()[3].second, Value("three"));
  EXPECT_EQ(d.Entries()[50].second, Value("fifty"));
  EXPECT_EQ(*d.Find("k99"), Value(int64_t{99}));
  EXPECT_EQ(d.Find("k100"), nullptr);
  // The entry lists are compared after a trip through the wire format, so the replaced values have
  // to come back in their places.
  auto back = Decode(Encode(Message{.Flags = 0, .Body = d, .Id = 0}));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Body->Entries(), d.Entries());
}

// Decoding is linear in the number of keys, a repeated key included: one body of 16n keys costs
// about as much as 16 bodies of n keys (16 times as much if keys were searched one by one). The
// fastest of a few runs is taken; the bound leaves room for caches and a loaded machine.
// A large body with a repeated key decodes whole: the repeated key keeps its first place and takes
// the last value. How the cost grows with the key count is measured by the benchmarks, not here.
TEST(XpcDecode, ManyKeysWithARepeatedKeyDecode) {
  // The loop makes k000000 to k079999 and the extra key k080000 makes 80001 entries. Six digits
  // keep the keys the same length, so one can be overwritten by another without touching any
  // length or padding.
  const int n = 80000;
  Dict d;
  for (int i = 0; i < n; ++i) d.Set(fmt::format("k{:06}", i), int64_t{i});
  d.Set(fmt::format("k{:06}", n), int64_t{-1});
  B bytes = Encode(Message{.Flags = 0, .Body = d, .Id = 0});
  // Rename the last key to the first one: the body then repeats a key.
  const std::string last = fmt::format("k{:06}", n), first = "k000000";
  // The search stops at the first match, which is the last key itself, as no earlier key has that
  // text and the values are small binary numbers. Its value, -1, stays behind it.
  std::copy(first.begin(), first.end(), std::search(bytes.begin(), bytes.end(), last.begin(), last.end()));
  auto m = Decode(bytes);
  ASSERT_TRUE(m);
  // 80001 entries on the wire become 80000 keys, since the renamed one falls together with the
  // first.
  EXPECT_EQ(m->Body->size(), size_t(n));
  EXPECT_EQ(*m->Body->Find("k000000"), Value(-1));
  EXPECT_EQ(*m->Body->Find("k079999"), Value(int64_t{79999}));
}

}  // namespace
}  // namespace ios::xpc
