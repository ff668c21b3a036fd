/*
 * Converts XPC messages between Value trees and their little-endian wire form, and renders values
 * as text. Encoding builds the whole body in a scratch buffer first, because the header in front
 * of it carries its length, and then writes header and body together. Decoding goes the other way:
 * magic, wrapper and body header come from the Reader, the rest of the body is loaded into
 * scratch, and a Cursor walks it recursively from memory. Payloads are padded with zeros to
 * multiples of 4 bytes, and encoder and decoder must agree on that. Callers may lend a scratch
 * buffer to reuse its storage between messages; it comes back empty.
 */
#include "ios/xpc/xpc.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/bytes.h"
#include "platform/base/format.h"

namespace ios::xpc {

// ---------------------------------------------------------------- values

namespace {

// Merges several lambdas into one callable, so that std::visit picks the branch by the type the
// variant holds. The bool, integer and double branches match their types exactly, so no numeric
// conversion decides between them.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

void AppendText(std::string& out, const Value& v);

// Appends to one string through all nesting levels. A dictionary with key a and the array 1, true
// gives "map[a:[1 true]]". Strings are neither quoted nor escaped, so the text is for reading and
// cannot be parsed back.
void AppendText(std::string& out, const Value& v) {
  std::visit(Overloaded{
                 [&](const Null&) { out += "<nil>"; },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](int64_t i) { out += fmt::format("{}", i); },
                 [&](uint64_t u) { out += fmt::format("{}", u); },
                 [&](double d) { out += fmt::format("{}", d); },
                 [&](const Time& t) { out += fmt::format("{}", t.time_since_epoch().count()); },
                 [&](const Bytes& b) {
                   // Bytes print as decimal numbers: 0x01 0xff gives "[1 255]", an empty value
                   // "[]".
                   out += '[';
                   for (size_t i = 0; i < b.size(); ++i) {
                     if (i) out += ' ';
                     out += fmt::format("{}", b[i]);
                   }
                   out += ']';
                 },
                 [&](const std::string& s) { out += s; },
                 [&](const Uuid& u) {
                   const auto& b = u.bytes;
                   // The usual 8-4-4-4-12 grouping: the first ten bytes and all four dashes here,
                   // the last six bytes in the loop below.
                   out += fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-", b[0],
                                      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9]);
                   for (size_t i = 10; i < 16; ++i) out += fmt::format("{:02x}", b[i]);
                 },
                 [&](const Array& a) {
                   out += '[';
                   for (size_t i = 0; i < a.size(); ++i) {
                     if (i) out += ' ';
                     AppendText(out, a[i]);
                   }
                   out += ']';
                 },
                 [&](const Dict& d) {
                   out += "map[";
                   bool first = true;
                   for (const auto& [k, val] : d) {
                     if (!first) out += ' ';
                     first = false;
                     out += k;
                     out += ':';
                     AppendText(out, val);
                   }
                   out += ']';
                 },
                 [&](const FileTransfer& f) { out += fmt::format("{{{} {}}}", f.MsgId, f.TransferSize); },
             },
             v.variant());
}

}  // namespace

std::string ToString(const Value& v) {
  std::string out;
  AppendText(out, v);
  return out;
}

std::string_view TypeName(const Value& v) {
  // Indexed by the variant's alternative number, so the names must stay in the order of the
  // variant's types; a new alternative needs its name at the same position.
  static constexpr std::string_view kNames[] = {"null",   "bool", "int64",  "uint64", "double",     "date",
                                                "data",   "string", "uuid", "array",  "dictionary", "FileTransfer"};
  return kNames[v.variant().index()];
}

// ---------------------------------------------------------------- encoding

namespace {

// Zero bytes needed to bring l up to a multiple of 4: 5 gives 3, 8 gives 0. The outer modulo turns
// the 4 that an already aligned length would yield into 0.
uint32_t calcPadding(uint64_t l) { return uint32_t((4 - l % 4) % 4); }

// Appends wire data to a byte vector it refers to but does not own. Positions are kept as offsets,
// since growth may move the storage and leave pointers dangling.
class Buffer {
 public:
  explicit Buffer(Bytes& bytes) : b(bytes) {}
  Bytes& b;
  void U32(uint32_t v) { ql::io::AppendLE32(b, v); }
  void U64(uint64_t v) { ql::io::AppendLE64(b, v); }
  // p must not point into b itself: inserting a vector's own range into it is undefined.
  void Raw(const void* p, size_t n) {
    auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
  }
  void Zeros(size_t n) { b.insert(b.end(), n, 0); }
  // Overwrites four bytes that were already appended; at + 4 must not pass the end of b.
  void PatchU32(size_t at, uint32_t v) { ql::io::PutLE32(&b[at], v); }
};

ql::Status encodeObject(Buffer& out, const Value& v);

// Takes the length as 64 bits so that the test comes before the narrowing cast: 4294967295 passes,
// 4294967296 fails.
ql::Status LengthFits(uint64_t n, std::string_view what) {
  if (n > UINT32_MAX) return ql::Fail(ql::Errorf("{}: length {} does not fit in 32 bits", what, n));
  return {};
}

// A key has no length word; its NUL ends it and counts towards the padding. "name" takes 4 + 1 + 3
// = 8 bytes, "abc" takes 4 with no padding.
ql::Status encodeDictionaryKey(Buffer& out, const std::string& key) {
  out.Raw(key.data(), key.size());
  out.b.push_back(0);
  out.Zeros(calcPadding(uint64_t(key.size()) + 1));
  return {};
}

// The nested encoders write into one buffer and fill in each length word once its contents are
// known; the bytes are those of encoding every level into its own buffer.
ql::Status encodeDictionary(Buffer& out, const Dict& d) {
  TRY(LengthFits(d.size(), "encodeDictionary"));
  out.U32(dictionaryType);
  size_t lengthAt = out.b.size();
  // Placeholder for the length, patched once the entries are written and their size is known.
  out.U32(0);
  out.U32(uint32_t(d.size()));
  for (const auto& [key, value] : d) {
    // The decoder ends a key at its first NUL, so a key with one inside would be cut short and its
    // tail read as padding or a type code.
    if (key.find('\0') != std::string::npos)
      return ql::Fail(
          ql::Errorf("encodeDictionary: failed to encode dictionary key '{}': key holds a NUL byte", ql::CutText(key)));
    TRY(encodeDictionaryKey(out, key));
    if (auto st = encodeObject(out, value); !st)
      return ql::Fail(ql::Prefixf(std::move(st.error()), "encodeDictionary: failed to encode object: "));
  }
  // Counted from just after the length word, so the entry count is included: an empty dictionary
  // has length 4.
  uint64_t length = out.b.size() - (lengthAt + 4);
  TRY(LengthFits(length, "encodeDictionary"));
  out.PatchU32(lengthAt, uint32_t(length));
  return {};
}

ql::Status encodeArray(Buffer& out, const Array& a) {
  TRY(LengthFits(a.size(), "encodeArray"));
  out.U32(arrayType);
  size_t lengthAt = out.b.size();
  out.U32(0);
  out.U32(uint32_t(a.size()));
  for (size_t i = 0; i < a.size(); ++i) {
    if (auto st = encodeObject(out, a[i]); !st)
      return ql::Fail(ql::Prefixf(std::move(st.error()), "encodeArray: failed to encode array object at index {}: ", i));
  }
  // Unlike the dictionary's, this length starts after the element count: an empty array has length
  // 0, an array of one null has 4.
  uint64_t length = out.b.size() - (lengthAt + 8);
  TRY(LengthFits(length, "encodeArray"));
  out.PatchU32(lengthAt, uint32_t(length));
  return {};
}

ql::Status encodeString(Buffer& out, const std::string& s) {
  // The stored length includes the NUL but not the padding: "abc" stores 4 and needs no padding,
  // an empty string stores 1 and gets three more zeros.
  uint64_t n = uint64_t(s.size()) + 1;
  TRY(LengthFits(n, "encodeString"));
  out.U32(stringType);
  out.U32(uint32_t(n));
  out.Raw(s.data(), s.size());
  out.b.push_back(0);
  out.Zeros(calcPadding(n));
  return {};
}

// Stores the exact byte count with no terminator. Five bytes become type, length 5, the data and
// three zeros, 16 bytes in all.
ql::Status encodeData(Buffer& out, const Bytes& d) {
  TRY(LengthFits(d.size(), "encodeData"));
  out.U32(dataType);
  out.U32(uint32_t(d.size()));
  out.Raw(d.data(), d.size());
  out.Zeros(calcPadding(d.size()));
  return {};
}

// Writes a type code and then the payload for the type held, recursing through arrays and
// dictionaries. On failure the bytes appended so far stay in the buffer, so the caller must not
// send it.
ql::Status encodeObject(Buffer& out, const Value& v) {
  return std::visit(
      Overloaded{
          [&](const Null&) -> ql::Status {
            out.U32(nullType);
            return {};
          },
          [&](bool b) -> ql::Status {
            out.U32(boolType);
            // The flag sits in the first byte; three zeros fill the word, and decodeObject skips
            // them.
            uint8_t t[4] = {uint8_t(b ? 1 : 0), 0, 0, 0};
            out.Raw(t, 4);
            return {};
          },
          [&](int64_t i) -> ql::Status {
            out.U32(int64Type);
            // The cast keeps the two's complement bits, so -1 goes out as eight 0xff bytes and the
            // decoder's cast back restores it.
            out.U64(uint64_t(i));
            return {};
          },
          [&](uint64_t u) -> ql::Status {
            out.U32(uint64Type);
            out.U64(u);
            return {};
          },
          [&](double d) -> ql::Status {
            out.U32(doubleType);
            // Copies the bit pattern rather than converting the number, so NaNs and signed zeros
            // keep their bits.
            out.U64(std::bit_cast<uint64_t>(d));
            return {};
          },
          [&](const Time& t) -> ql::Status {
            out.U32(dateType);
            // The tick count is signed; a time before the epoch travels as two's complement.
            out.U64(uint64_t(int64_t(t.time_since_epoch().count())));
            return {};
          },
          [&](const Bytes& b) { return encodeData(out, b); },
          [&](const std::string& s) { return encodeString(out, s); },
          [&](const Uuid& u) -> ql::Status {
            out.U32(uuidType);
            out.Raw(u.bytes.data(), 16);
            return {};
          },
          [&](const Array& a) { return encodeArray(out, a); },
          [&](const Dict& d) { return encodeDictionary(out, d); },
          [&](const FileTransfer&) -> ql::Status {
            // File transfers can be decoded but not encoded. One at any depth fails the message
            // before a byte of it is written.
            return ql::Fail(ql::Errorf("can not encode type {}", ToString(v)));
          },
      },
      v.variant());
}

using ql::io::PutLE32;
using ql::io::PutLE64;

// Empty for the next message, and no larger than a kept buffer may stay.
void release(Bytes& scratch) {
  // clear() keeps the capacity for reuse, while swapping with a temporary gives an oversized block
  // back.
  if (scratch.capacity() > kKeptBuffer)
    Bytes().swap(scratch);
  else
    scratch.clear();
}

ql::Status encodeMessage(Writer& w, uint32_t flags, const Dict* body, uint64_t id, Bytes& scratch) {
  // Bytes 0 to 23 are the wrapper: magic, flags, 64-bit body length, id. Bytes 24 to 31 are the
  // body's own magic and version, filled in and sent just when there is a body.
  uint8_t head[32];
  PutLE32(head, wrapperMagic);
  PutLE32(head + 4, flags);
  PutLE64(head + 16, id);
  if (body == nullptr) {
    // Length 0 is how decodeWrapper recognises a message without a body; an empty dictionary is
    // sent as a real body instead.
    PutLE64(head + 8, 0);
    if (auto st = w.WriteAll(std::span<const uint8_t>(head, 24)); !st)
      return ql::Fail(ql::Prefixf(std::move(st.error()), "EncodeMessage: failed to write empty message: "));
    return {};
  }
  scratch.clear();
  Buffer out(scratch);
  // Encoding finishes before the first write, so a value that cannot be encoded leaves nothing
  // half sent on the stream.
  if (auto st = encodeDictionary(out, *body); !st)
    return ql::Fail(ql::Prefixf(std::move(st.error()), "EncodeMessage: failed to encode dictionary: "));
  // The length covers the 8 bytes of object magic and version but not the wrapper. An empty
  // dictionary encodes to 12 bytes (type, length, count), so 20 is stored.
  PutLE64(head + 8, uint64_t(scratch.size()) + 8);
  PutLE32(head + 24, objectMagic);
  PutLE32(head + 28, bodyVersion);
  // Two pieces as two writes would give them; a framing writer sends both at once.
  const std::span<const uint8_t> pieces[] = {std::span<const uint8_t>(head, 32), scratch};
  // Starts at 0, so a failure is put down to the wrapper unless WritePieces reports a later piece.
  size_t failed = 0;
  if (auto st = w.WritePieces(pieces, &failed); !st) {
    if (failed == 0) return ql::Fail(ql::Prefixf(std::move(st.error()), "EncodeMessage: failed to write xpc wrapper: "));
    return ql::Fail(ql::Prefixf(std::move(st.error()), "EncodeMessage: failed to write message body: "));
  }
  return {};
}

}  // namespace

// The scratch here is local and freed on return, so it needs no release.
ql::Status EncodeMessage(Writer& w, const Message& m) {
  Bytes scratch;
  return encodeMessage(w, m.Flags, m.Body ? &*m.Body : nullptr, m.Id, scratch);
}

// The status is held back so that the buffer is released after failure as well as success, and not
// before the write that reads from it has returned.
ql::Status EncodeMessage(Writer& w, uint32_t flags, const Dict* body, uint64_t id, Bytes& scratch) {
  auto st = encodeMessage(w, flags, body, id, scratch);
  release(scratch);
  return st;
}

// ---------------------------------------------------------------- decoding

namespace {

using ql::io::ReadFull;

using ql::io::GetLE32;
using ql::io::GetLE64;

// The decoded body, read from memory.
class Cursor {
 public:
  // Holds a view, not a copy: the bytes must outlive the cursor and stay unchanged while it reads.
  explicit Cursor(std::span<const uint8_t> d) : d_(d) {}
  size_t Remaining() const { return d_.size() - pos_; }
  std::span<const uint8_t> Peek() const { return d_.subspan(pos_); }

  ql::Result<std::span<const uint8_t>> Take(size_t n) {
    // Comparing with what remains avoids the overflow that pos_ + n could have. With nothing left
    // the error is end of stream, with too little it is unexpected EOF; a failed Take does not
    // move the position. Taking 0 bytes succeeds even at the end.
    if (Remaining() < n) return ql::Fail(Remaining() == 0 && n > 0 ? ql::ErrEndOfStream() : ql::io::ErrUnexpectedEOF());
    auto s = d_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  ql::Result<uint32_t> U32() { return GetLE32(TRY(Take(4)).data()); }
  ql::Result<uint64_t> U64() { return GetLE64(TRY(Take(8)).data()); }
  // Skips up to n bytes; fails only when none of them are there.
  ql::Status Skip(size_t n) {
    if (n > 0 && Remaining() == 0) return ql::Fail(ql::ErrEndOfStream());
    if (Remaining() < n) {
      // A short skip uses up what is left before it fails, whereas a short Take leaves it in
      // place.
      pos_ = d_.size();
      return ql::Fail(ql::io::ErrUnexpectedEOF());
    }
    pos_ += n;
    return {};
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

// The decoder's errors put their prefix before the cause's text; the chain stores each prefix once.
ql::Error W(ql::Error cause, std::string_view prefix) { return ql::Error::Prefixed(std::string(prefix), std::move(cause)); }

ql::Result<Value> decodeObject(Cursor& c, int depth);

// Finds the end of the key by searching the unread body for a NUL, so the search cannot run past
// the body. Without one, the rest is consumed and end of stream is reported.
ql::Result<std::string> readDictionaryKey(Cursor& c) {
  auto rest = c.Peek();
  const void* nul = std::memchr(rest.data(), 0, rest.size());
  if (nul == nullptr) {
    (void)c.Skip(rest.size());
    return ql::Fail(W(ql::ErrEndOfStream(), "readDictionaryKey: failed to read character: "));
  }
  size_t n = size_t(static_cast<const uint8_t*>(nul) - rest.data());
  std::string key(reinterpret_cast<const char*>(rest.data()), n);
  (void)c.Skip(n + 1);
  // Padding follows from the key plus its NUL: "s" occupies 2 bytes and is followed by 2 zeros.
  if (auto st = c.Skip(calcPadding(uint64_t(key.size()) + 1)); !st)
    return ql::Fail(W(std::move(st.error()), "readDictionaryKey: failed to discard padding: "));
  return key;
}

ql::Result<Value> decodeDictionary(Cursor& c, int depth) {
  // The length word is read just to step over it. The entry count drives the loop, and the cursor
  // stops reads at the end of the body.
  if (auto l = c.U32(); !l) return ql::Fail(W(std::move(l.error()), "decodeDictionary: failed to read data: "));
  auto count = c.U32();
  if (!count) return ql::Fail(W(std::move(count.error()), "decodeDictionary: failed to read number of entries: "));
  Dict d;
  // Every entry takes at least 8 bytes (key and type code), so the body bounds the reservation.
  d.Reserve(std::min<size_t>(*count, c.Remaining() / 8));
  // A count larger than the real number of entries ends with an error at the first entry that is
  // not there.
  for (uint32_t i = 0; i < *count; ++i) {
    auto key = readDictionaryKey(c);
    if (!key) return ql::Fail(W(std::move(key.error()), "decodeDictionary: failed to read dictionary key: "));
    auto v = decodeObject(c, depth + 1);
    if (!v)
      return ql::Fail(ql::Prefixf(std::move(v.error()), "decodeDictionary: failed to decode object for key '{}': ",
                                 ql::CutText(*key)));
    // The key is moved here and not earlier, because the error text above still needs it.
    d.Set(std::move(*key), std::move(*v));
  }
  return Value(std::move(d));
}

ql::Result<Value> decodeArray(Cursor& c, int depth) {
  // As in decodeDictionary, the length is passed over and the element count decides how much is
  // read.
  if (auto l = c.U32(); !l) return ql::Fail(W(std::move(l.error()), "decodeArray: failed to read payload length: "));
  auto count = c.U32();
  if (!count) return ql::Fail(W(std::move(count.error()), "decodeArray: failed to read number of entries: "));
  Array a;
  // Every element takes at least its 4-byte type code, so the body bounds the reservation.
  a.reserve(std::min<size_t>(*count, c.Remaining() / 4));
  for (uint32_t i = 0; i < *count; ++i) {
    auto v = decodeObject(c, depth + 1);
    if (!v)
      return ql::Fail(ql::Prefixf(std::move(v.error()), "decodeArray: failed to decode object at index {}: ", i));
    a.push_back(std::move(*v));
  }
  return Value(std::move(a));
}

ql::Result<Value> decodeString(Cursor& c) {
  auto n = c.U32();
  if (!n) return ql::Fail(W(std::move(n.error()), "decodeString: failed to read string length: "));
  auto raw = c.Take(*n);
  if (!raw) return ql::Fail(W(std::move(raw.error()), "decodeString: failed to read string: "));
  // Trims zero bytes from both ends, which removes the terminator: "abc" with its NUL goes from 4
  // bytes to 3. Zeros in the middle stay, and a string of nothing but zeros becomes empty.
  size_t b = 0, e = raw->size();
  while (b < e && (*raw)[b] == 0) ++b;
  while (e > b && (*raw)[e - 1] == 0) --e;
  std::string s(reinterpret_cast<const char*>(raw->data()) + b, e - b);
  // Uses the announced length, not the trimmed one, as the sender padded by it. Missing padding is
  // an error here, unlike in decodeData.
  if (auto st = c.Skip(calcPadding(*n)); !st)
    return ql::Fail(W(std::move(st.error()), "decodeString: faile to skip padding bytes: "));
  return Value(std::move(s));
}

ql::Result<Value> decodeData(Cursor& c) {
  auto n = c.U32();
  if (!n) return ql::Fail(W(std::move(n.error()), "decodeData: failed to read payload length: "));
  // The length is checked against the bytes present before anything is copied, so an inflated
  // length cannot cause a large allocation.
  auto raw = c.Take(*n);
  if (!raw) return ql::Fail(W(std::move(raw.error()), "decodeData: failed to read payload: "));
  // A copy is needed because the scratch buffer behind the cursor is released or reused after the
  // message.
  Bytes b(raw->begin(), raw->end());
  (void)c.Skip(calcPadding(*n));  // missing padding at the end of the body is tolerated
  return Value(std::move(b));
}

// Reads a 64-bit id and then a complete nested object, which must be a dictionary whose "s" is a
// uint64. Id 7 followed by s = 1024 gives FileTransfer{7, 1024}; other keys are ignored.
ql::Result<Value> decodeFileTransfer(Cursor& c, int depth) {
  auto id = c.U64();
  if (!id) return ql::Fail(W(std::move(id.error()), "decodeFileTransfer: failed to read data: "));
  auto obj = decodeObject(c, depth + 1);
  if (!obj) return ql::Fail(W(std::move(obj.error()), "decodeFileTransfer: failed to decode object: "));
  const Dict* d = obj->As<Dict>();
  if (d == nullptr) return ql::Fail(ql::Errorf("decodeFileTransfer: expected a dictionary but got {}", TypeName(*obj)));
  const Value* s = d->Find("s");
  const uint64_t* size = s ? s->As<uint64_t>() : nullptr;
  if (size == nullptr) return ql::Fail(ql::Error("decodeFileTransfer: expected uint64 for transfer length"));
  return Value(FileTransfer{*id, *size});
}

// Reads a type code and hands the payload to the matching decoder, which comes back here for
// nested values with depth + 1. That recursion is what the depth check below bounds.
ql::Result<Value> decodeObject(Cursor& c, int depth) {
  auto type = c.U32();
  if (!type) return ql::Fail(W(std::move(type.error()), "decodeObject: could not read type: "));
  switch (*type) {
    case nullType:
      return Value(Null{});
    case boolType: {
      auto b = c.Take(1);
      if (!b) return ql::Fail(W(std::move(b.error()), "decodeBool: failed to read data: "));
      // Any non-zero first byte counts as true; the other three bytes are skipped unread.
      bool v = (*b)[0] != 0;
      if (auto st = c.Skip(3); !st) return ql::Fail(W(std::move(st.error()), "decodeBool: failed to read data: "));
      return Value(v);
    }
    case int64Type: {
      auto v = c.U64();
      if (!v) return ql::Fail(W(std::move(v.error()), "decodeInt64: failed to read data: "));
      return Value(int64_t(*v));
    }
    case uint64Type: {
      auto v = c.U64();
      if (!v) return ql::Fail(W(std::move(v.error()), "decodeUint64: failed to read data: "));
      return Value(*v);
    }
    case doubleType: {
      auto v = c.U64();
      if (!v) return ql::Fail(W(std::move(v.error()), "decodeDouble: failed to read data: "));
      return Value(std::bit_cast<double>(*v));
    }
    case dateType: {
      auto v = c.U64();
      if (!v) return ql::Fail(W(std::move(v.error()), "decodeDate: failed to read date payload: "));
      return Value(Time(std::chrono::nanoseconds(int64_t(*v))));
    }
    case dataType:
      return decodeData(c);
    case stringType:
      return decodeString(c);
    case uuidType: {
      auto raw = c.Take(16);
      if (!raw) return ql::Fail(W(std::move(raw.error()), "decodeUuid: failed to read data: "));
      Uuid u;
      std::memcpy(u.bytes.data(), raw->data(), 16);
      return Value(u);
    }
    case arrayType:
    case dictionaryType:
    case fileTransferType:
      // Just the types that recurse are limited, to keep the stack bounded. The root has depth 0,
      // so kMaxDepth containers may nest, and plain values inside the innermost are still
      // accepted.
      if (depth >= kMaxDepth)
        return ql::Fail(ql::Errorf("decodeObject: values nested deeper than {} levels", kMaxDepth));
      if (*type == arrayType) return decodeArray(c, depth);
      if (*type == dictionaryType) return decodeDictionary(c, depth);
      return decodeFileTransfer(c, depth);
    default:
      // The size of an unknown type cannot be told, so there is no stepping over it and the whole
      // body fails.
      return ql::Fail(ql::Errorf("decodeObject: can't handle unknown type 0x{:08x}", *type));
  }
}

ql::Result<Dict> decodeBody(Reader& r, uint64_t bodyLen, Bytes& data) {
  // Both limits are tested before the subtraction below, which would wrap for a length under 8,
  // and before any buffer is filled. A failure here leaves the body unread, so the stream is no
  // longer at the start of a message.
  if (bodyLen < 8)
    return ql::Fail(ql::Errorf("decodeBody: body length {} is shorter than the 8-byte body header", bodyLen));
  if (bodyLen > kMaxBodyLength)
    return ql::Fail(ql::Errorf("decodeBody: body length {} exceeds the limit of {} bytes", bodyLen, kMaxBodyLength));
  uint8_t head[8];
  if (auto st = ReadFull(r, head); !st) return ql::Fail(W(std::move(st.error()), "decodeBody: failed to decode header: "));
  if (uint32_t magic = GetLE32(head); magic != objectMagic)
    return ql::Fail(ql::Errorf("decodeBody: invalid object magic number 0x{:x}", magic));
  if (uint32_t version = GetLE32(head + 4); version != bodyVersion)
    return ql::Fail(ql::Errorf("decodeBody: expected version 0x{:x} but got 0x{:x}", bodyVersion, version));

  // The buffer grows as bytes arrive, so a peer that announces more than it sends costs only
  // what it sent.
  const uint64_t want = bodyLen - 8;
  if (auto st = ql::io::ReadN(r, size_t(want), data); !st) {
    // An early end of stream is reworded to say how much arrived: data then holds just the bytes
    // received.
    if (!ql::Is(st.error(), ql::ErrEndOfStream()))
      return ql::Fail(W(std::move(st.error()), "decodeBody:: failed to read body data: "));
    return ql::Fail(ql::Errorf("decodeBody: could not read full body. only {} instead of {} were read", data.size(), want));
  }
  Cursor c(data);
  auto obj = decodeObject(c, 0);
  if (!obj) return ql::Fail(W(std::move(obj.error()), "decodeBody: failed to decode body: "));
  // The root must be a dictionary although decodeObject accepts any type. Bytes after the root
  // object are not looked at.
  Dict* d = obj->As<Dict>();
  if (d == nullptr)
    return ql::Fail(ql::Errorf("decodeBody: expected a dictionary as body object but got {}", TypeName(*obj)));
  return std::move(*d);
}

ql::Result<Message> decodeWrapper(Reader& r, Bytes& scratch) {
  // Flags (4 bytes), body length (8) and the message id (8). Reading all 20 leaves the stream at
  // the body header.
  uint8_t head[20];
  if (auto st = ReadFull(r, head); !st)
    return ql::Fail(W(std::move(st.error()), "decodeWrapper: failed to decode header wrapper: "));
  Message m;
  m.Flags = GetLE32(head);
  uint64_t bodyLen = GetLE64(head + 4);
  // A bodiless message ends here; decodeBody would reject length 0 as too short for its header.
  if (bodyLen == 0) return m;
  auto body = decodeBody(r, bodyLen, scratch);
  if (!body) return ql::Fail(W(std::move(body.error()), "decodeWrapper: failed to decode body: "));
  m.Body = std::move(*body);
  return m;
}

ql::Result<Message> decodeMessage(Reader& r, Bytes& scratch) {
  // The magic is read on its own, so a stream that is not XPC is refused after 4 bytes rather than
  // waiting for a full header.
  uint8_t magic[4];
  if (auto st = ReadFull(r, magic); !st) return ql::Fail(W(std::move(st.error()), "DecodeMessage: failed to read magic number: "));
  if (uint32_t m = GetLE32(magic); m != wrapperMagic)
    return ql::Fail(ql::Errorf("DecodeMessage: wrong magic number 0x{:x}", m));
  auto msg = decodeWrapper(r, scratch);
  if (!msg) return ql::Fail(W(std::move(msg.error()), "DecodeMessage: failed to decode wrapper: "));
  return msg;
}

}  // namespace

ql::Result<Message> DecodeMessage(Reader& r) {
  Bytes scratch;
  return decodeMessage(r, scratch);
}

ql::Result<Message> DecodeMessage(Reader& r, Bytes& scratch) {
  // The decoded message holds its own copies of strings and data, so releasing the buffer leaves
  // it intact; this happens on errors too.
  auto msg = decodeMessage(r, scratch);
  release(scratch);
  return msg;
}

}  // namespace ios::xpc
