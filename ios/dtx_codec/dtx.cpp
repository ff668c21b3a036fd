/*
 * Converts DTX messages between wire bytes and Message values. A whole message is a 32-byte
 * header, a 16-byte payload header, an optional 16-byte auxiliary header with its entries, and the
 * payload; EncodeInto writes this layout. ReadMessage pulls one message from a stream, while
 * DecodeNonBlocking takes it from a buffer and returns the unread rest. Both hand back fragments
 * undecoded: a FragmentDecoder collects them, and the bytes from its Extract form a single message
 * that can be decoded again. Lengths from the wire are widened to 64 bits and held to
 * kMaxMessageLength before memory is sized by them.
 */
#include "ios/dtx_codec/dtx.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "ios/nskeyedarchiver/archiver.h"
#include "platform/base/bytes.h"
#include "platform/base/log.h"

namespace ios::dtx {

namespace ka = ios::nskeyedarchiver;

// ---------------------------------------------------------------- helpers

namespace {

using ql::io::AppendLE16;
using ql::io::AppendLE32;
using ql::io::GetLE16;
using ql::io::GetLE32;
using ql::io::GetLE64;

// Writes two lowercase digits per byte, high half first, so the byte 0xAF becomes "af".
std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 0xF]);
  }
  return s;
}

// Outside bytes in an error text: the first 32 in hex, then "... (N bytes)" when there are more.
std::string HexCut(std::span<const uint8_t> b) {
  constexpr size_t kShown = 32;
  if (b.size() <= kShown) return Hex(b);
  return fmt::format("{}... ({} bytes)", Hex(b.first(kShown)), b.size());
}

// The cause that NewIncomplete wraps and IsIncomplete looks for, so callers recognise the
// condition whatever the message text says. One static object serves every call, because each
// error has to refer to the same sentinel to match.
const ql::Error& IncompleteSentinel() {
  static const ql::Error e = ql::Error::NewSentinel("incomplete DTX message");
  return e;
}
const ql::Error& OutOfSyncSentinel() {
  static const ql::Error e = ql::Error::NewSentinel("DTX data out of sync");
  return e;
}
// Reads exactly n bytes: "EOF" when the stream ends before the first byte, "unexpected EOF" when it
// ends inside. The buffer grows as bytes arrive, so an announced length costs only what was sent.
ql::Result<Bytes> ReadBytes(Reader& r, uint64_t n) {
  Bytes out;
  if (auto st = ql::io::ReadN(r, size_t(n), out); !st) return ql::Fail(ql::io::EndOfRead(st.error(), out.size()));
  return out;
}

using ql::io::ReadFull;

ql::Error TooLong(uint64_t announced) {
  return ql::Errorf("DTX message too long: {} bytes announced, the limit is {}", announced, kMaxMessageLength);
}

// Reads four bytes without a length check; the caller must have them.
bool MagicOk(const uint8_t* p) { return GetLE32(p) == DtxMessageMagic; }

// The 32-byte message header into a Message.
Message readHeader(const uint8_t* h) {
  // Bytes 0 to 7 (magic and header length) are not looked at here; checking them is left to the
  // callers.
  Message m;
  m.FragmentIndex = GetLE16(h + 8);
  m.Fragments = GetLE16(h + 10);
  m.MessageLength = GetLE32(h + 12);
  m.Identifier = GetLE32(h + 16);
  m.ConversationIndex = GetLE32(h + 20);
  m.ChannelCode = GetLE32(h + 24);
  // Only the exact value 1 asks for a reply; any other number in the field reads as false.
  m.ExpectsReply = GetLE32(h + 28) == 1;
  return m;
}

// Writes the header of an unfragmented message. messageLength counts everything after these 32
// bytes, payload header included.
void writeHeader(Bytes& b, uint32_t messageLength, int64_t identifier, int64_t conversationIndex,
                 int64_t channelCode, bool expectsReply) {
  AppendLE32(b, DtxMessageMagic);
  AppendLE32(b, DtxMessageHeaderLength);
  AppendLE16(b, 0);  // FragmentIndex
  AppendLE16(b, 1);  // Fragments
  AppendLE32(b, messageLength);
  // The casts keep the low 32 bits, so channel code -1 goes out as FF FF FF FF and an Identifier
  // wraps at 2^32.
  AppendLE32(b, uint32_t(identifier));
  AppendLE32(b, uint32_t(conversationIndex));
  AppendLE32(b, uint32_t(channelCode));
  AppendLE32(b, expectsReply ? 1 : 0);
}

// totalPayloadLength covers the auxiliary part as well as the payload, and auxLength includes the
// 16-byte auxiliary header. With 12 bytes of entries and a 100-byte payload the values are 28 and
// 128.
void writePayloadHeader(Bytes& b, uint32_t type, uint32_t auxLength, uint32_t totalPayloadLength) {
  AppendLE32(b, type);
  AppendLE32(b, auxLength);
  AppendLE32(b, totalPayloadLength);
  AppendLE32(b, DtxReservedBits);
}

// auxSize counts the entries alone, so it is 16 less than the auxLength given to
// writePayloadHeader.
void writeAuxHeader(Bytes& b, uint32_t auxSize) {
  AppendLE32(b, kAuxiliaryBufferSize);
  AppendLE32(b, 0);
  AppendLE32(b, auxSize);
  AppendLE32(b, 0);
}

// Contradicting lengths in a payload header.
ql::Status CheckPayloadHeader(const PayloadHeader& ph) {
  // The payload is what the total leaves after the auxiliary part. A total of 30 with an auxiliary
  // length of 40 would make that difference negative, so both decoders run this check before they
  // use the payload length.
  if (ph.TotalPayloadLength < ph.AuxiliaryLength)
    return ql::Fail(ql::Errorf("Total payload length {} is below the auxiliary length {}", ph.TotalPayloadLength,
                               ph.AuxiliaryLength));
  return {};
}

}  // namespace

// ---------------------------------------------------------------- names and text forms

std::string String(MessageType t) {
  // There is no default case: a number cast to MessageType that matches no enumerator leaves the
  // switch and is printed below.
  switch (t) {
    case Ack: return "Ack";
    case UnknownTypeOne: return "UnknownType1";
    case Methodinvocation: return "Methodinvocation";
    case ResponseWithReturnValueInPayload: return "ResponseWithReturnValueInPayload";
    case DtxTypeError: return "Error";
    case LZ4CompressedMessage: return "LZ4Compressed";
  }
  return fmt::format("unknown type {}", uint32_t(t));
}

// Tells readEntry whether a 32-bit length follows the type code. Types that answer false have a
// fixed size or no value.
bool hasLength(uint32_t typeCode) { return typeCode == t_string || typeCode == t_bytearray; }

std::string toString(uint32_t typeCode) {
  switch (typeCode) {
    case t_string: return "string";
    case t_bytearray: return "binary";
    case t_uint32: return "uint32";
    case t_int64: return "int64";
    case t_null: return "null";
    default: return "unknown";
  }
}

std::string PayloadHeader::String() const {
  return fmt::format("[PayloadHeader MessageType: {} AuxilaryLength: {}, TotalPayloadLength: {}, Flags 0x{:X}]",
                     dtx::String(dtx::MessageType(MessageType)), AuxiliaryLength, TotalPayloadLength, Flags);
}

std::string AuxiliaryHeader::String() const {
  return fmt::format("BufSiz:{} Unknown:{} AuxSiz:{} Unknown2:{}", BufferSize, Unknown, AuxiliarySize, Unknown2);
}

std::string Message::String() const {
  uint32_t t = PayloadHeader.MessageType;
  // The type comes straight from the wire and may be any number, so unknown ones are kept apart
  // here and printed as "Unknown:N".
  bool known = t == Ack || t == UnknownTypeOne || t == Methodinvocation || t == ResponseWithReturnValueInPayload ||
               t == DtxTypeError || t == LZ4CompressedMessage;
  std::string type = known ? dtx::String(dtx::MessageType(t)) : fmt::format("Unknown:{}", t);
  return fmt::format("i{}.{}{} c{} t:{} mlen:{} aux_len{} paylen{}", Identifier, ConversationIndex,
                     ExpectsReply ? "e" : "", ChannelCode, type, MessageLength, PayloadHeader.AuxiliaryLength,
                     PayloadLength());
}

// Prints values and valueTypes, which DecodeAuxiliary fills. The Add methods fill only
// keyValuePairs, so a dictionary built with them alone prints as "[]". Every entry ends with a
// comma, the last one too, as in "[{t:uint32, v:7},]".
std::string PrimitiveDictionary::String() const {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    // A value without a recorded type is shown as null, which keeps the index inside valueTypes
    // when that list is shorter.
    uint32_t t = i < valueTypes.size() ? valueTypes[i] : t_null;
    const Value& v = values[i];
    switch (t) {
      case t_bytearray: {
        std::string text;
        if (const Bytes* b = v.AsBytes()) {
          // Byte arguments are usually archives, so the first archived object is shown as JSON.
          // Bytes that do not unarchive, or hold no object, appear in hex; a bad argument costs a
          // log warning but does not stop the printing.
          auto objects = ka::Unarchive(*b);
          if (!objects) {
            ql::log::Warnf("failed decoding with {}", objects.error().Message());
            text = Hex(*b);
          } else if (objects->empty()) {
            text = Hex(*b);
          } else {
            text = ka::ToJson(objects->front());
          }
        }
        out += fmt::format("{{t:{}, v:{}}},", toString(t), text);
        break;
      }
      case t_uint32: {
        uint64_t n = v.AsUint64() ? *v.AsUint64() : 0;
        out += fmt::format("{{t:{}, v:{}}},", toString(t), n);
        break;
      }
      case t_string: {
        std::string text = ka::ToText(v);
        out += text;
        out += fmt::format("{{t:{}, v:{}}},", toString(t), text);
        break;
      }
      default:
        out += fmt::format("{{t:{}, v:{}}},", toString(t), ka::ToText(v));
    }
  }
  out += "]";
  return out;
}

// ---------------------------------------------------------------- auxiliary

PrimitiveDictionary NewPrimitiveDictionary() { return PrimitiveDictionary{}; }

void PrimitiveDictionary::AddInt32(int32_t value) {
  // The detour through uint32_t keeps the 32-bit pattern without sign extension: -1 is stored as
  // 4294967295 and AppendTo writes it as FF FF FF FF.
  keyValuePairs.push_back({t_null, Value(), t_uint32, Value(uint64_t(uint32_t(value)))});
}

void PrimitiveDictionary::AddBytes(Bytes bytes) {
  keyValuePairs.push_back({t_null, Value(), t_bytearray, Value(std::move(bytes))});
}

ql::Status PrimitiveDictionary::AddNsKeyedArchivedObject(const Value& object) {
  // A failed archive returns here, before anything is added, so the dictionary stays as it was.
  Bytes archive = TRY(ka::ArchiveBin(object));
  AddBytes(std::move(archive));
  return {};
}

// Gives the entries only; the auxiliary header in front of them is written by EncodeInto.
ql::Result<Bytes> PrimitiveDictionary::ToBytes() const {
  Bytes out;
  TRY(AppendTo(out));
  return out;
}

// Appends behind whatever out already holds, which lets EncodeInto reserve room for its headers
// first. On an error the entries written so far stay in out, so the caller must discard the
// buffer.
ql::Status PrimitiveDictionary::AppendTo(Bytes& out) const {
  for (const auto& p : keyValuePairs) {
    if (p.keyType != t_null)
      return ql::Fail(ql::Errorf("Encoding primitive dictionary keys is not supported. Unknown type: {}", p.keyType));
    // A null key is its type code alone, four bytes with no value. An entry with a uint32 value
    // therefore takes 12 bytes: key type, value type, value.
    AppendLE32(out, t_null);
    switch (p.valueType) {
      case t_null:
        AppendLE32(out, t_null);
        break;
      case t_uint32: {
        uint64_t n = 0;
        // Accepts the three integer forms a Value may hold and writes the low 32 bits of each. A
        // value of another kind is an error rather than a silent zero.
        if (const uint64_t* u = p.value.AsUint64()) n = *u;
        else if (const int64_t* s = p.value.AsInt64()) n = uint64_t(*s);
        else if (const int32_t* s32 = p.value.AsInt32()) n = uint64_t(uint32_t(*s32));
        else return ql::Fail(ql::Errorf("uint32 argument holds a {}", ka::TypeName(p.value)));
        AppendLE32(out, t_uint32);
        AppendLE32(out, uint32_t(n));
        break;
      }
      case t_bytearray: {
        const Bytes* b = p.value.AsBytes();
        if (b == nullptr) return ql::Fail(ql::Errorf("bytes argument holds a {}", ka::TypeName(p.value)));
        // The length field has 32 bits; a longer array would be written with a cut length and the
        // reader would take its remaining bytes for further entries.
        if (b->size() > UINT32_MAX) return ql::Fail(ql::Errorf("bytes argument of {} bytes is too long", b->size()));
        AppendLE32(out, t_bytearray);
        AppendLE32(out, uint32_t(b->size()));
        out.insert(out.end(), b->begin(), b->end());
        break;
      }
      default:
        return ql::Fail(ql::Errorf("Unknown DtxPrimitiveDictionaryType: {} ", p.valueType));
    }
  }
  return {};
}

// Decodes one key or one value from the front of data. The value is copied out, but rest is a view
// into data, so the caller's bytes must outlive the Entry's use.
ql::Result<Entry> readEntry(std::span<const uint8_t> data) {
  const uint64_t n = data.size();
  if (n < 4) return ql::Fail(ql::Errorf("insufficient bytes: need at least 4, got {}", n));
  Entry e;
  e.type = GetLE32(data.data());
  if (hasLength(e.type)) {
    if (n < 8) return ql::Fail(ql::Errorf("insufficient bytes for length field: need 8, got {}", n));
    uint64_t length = GetLE32(data.data() + 4);
    // Both sides are 64-bit, so a length of 0xFFFFFFFF cannot wrap the sum. For a string of length
    // 4 the entry needs 12 bytes; with 15 given, rest holds the last 3.
    if (n < 8 + length) return ql::Fail(ql::Errorf("insufficient bytes for data: need {}, got {}", 8 + length, n));
    auto payload = data.subspan(8, size_t(length));
    if (e.type == t_string)
      e.value = Value(std::string(payload.begin(), payload.end()));
    else
      e.value = Value(Bytes(payload.begin(), payload.end()));
    e.rest = data.subspan(8 + size_t(length));
    return e;
  }
  switch (e.type) {
    case t_uint32:
      if (n < 8) return ql::Fail(ql::Errorf("insufficient bytes for uint32: need 8, got {}", n));
      e.value = Value(uint64_t(GetLE32(data.data() + 4)));
      e.rest = data.subspan(8);
      return e;
    case t_int64:
      if (n < 12) return ql::Fail(ql::Errorf("insufficient bytes for int64: need 12, got {}", n));
      e.value = Value(GetLE64(data.data() + 4));
      e.rest = data.subspan(12);
      return e;
    case t_null:
      e.rest = data.subspan(4);
      return e;
    default:
      // The size of an unknown type is not known, so the next entry cannot be found and decoding
      // has to stop.
      return ql::Fail(ql::Errorf("unknown DtxPrimitiveDictionaryType: {}  rawbytes:{}", e.type, HexCut(data.subspan(4))));
  }
}

// Reads key and value in turn until fewer than four bytes remain, which is too little for a type
// code. Damaged input is logged and ends the loop, and the pairs decoded before it are returned,
// so the caller gets no error. A null key followed by uint32 7 consumes 4 + 8 bytes and yields one
// value, 7.
PrimitiveDictionary DecodeAuxiliary(std::span<const uint8_t> data) {
  PrimitiveDictionary d;
  while (data.size() > 3) {
    auto key = readEntry(data);
    if (!key) {
      ql::log::Warnf("DecodeAuxiliary: error reading key entry: {}", key.error().Message());
      break;
    }
    data = key->rest;
    if (data.size() < 4) {
      ql::log::Warn("DecodeAuxiliary: insufficient bytes for value entry");
      break;
    }
    auto value = readEntry(data);
    if (!value) {
      ql::log::Warnf("DecodeAuxiliary: error reading value entry: {}", value.error().Message());
      break;
    }
    data = value->rest;
    // The value is copied here and moved only in the last push below; the order matters because a
    // moved-from value must not be copied. values and valueTypes grow together, so one index
    // serves both.
    d.values.push_back(value->value);
    d.valueTypes.push_back(value->type);
    d.keyValuePairs.push_back({key->type, std::move(key->value), value->type, std::move(value->value)});
  }
  return d;
}

ql::Result<AuxiliaryHeader> parseAuxiliaryHeader(std::span<const uint8_t> data) {
  if (data.size() < 16) return ql::Fail(ql::Errorf("Aux header needs 16 bytes, got {}", data.size()));
  const uint8_t* p = data.data();
  // The initialisers follow the wire order, so the members of AuxiliaryHeader must be declared in
  // that same order. PayloadHeader below depends on this too.
  return AuxiliaryHeader{GetLE32(p), GetLE32(p + 4), GetLE32(p + 8), GetLE32(p + 12)};
}

ql::Result<PayloadHeader> parsePayloadHeader(std::span<const uint8_t> data) {
  if (data.size() < 16) return ql::Fail(ql::Errorf("Payload header needs 16 bytes, got {}", data.size()));
  const uint8_t* p = data.data();
  return PayloadHeader{GetLE32(p), GetLE32(p + 4), GetLE32(p + 8), GetLE32(p + 12)};
}

// ---------------------------------------------------------------- encoding

ql::Result<Bytes> Encode(int64_t Identifier, int64_t ConversationIndex, int64_t ChannelCode, bool ExpectsReply,
                         MessageType messageType, std::span<const uint8_t> payloadBytes,
                         const PrimitiveDictionary& Auxiliary) {
  Bytes out;
  TRY(EncodeInto(out, Identifier, ConversationIndex, ChannelCode, ExpectsReply, messageType, payloadBytes, Auxiliary));
  return out;
}

// Builds one unfragmented message in out, replacing its contents, so a caller can reuse one buffer
// for many messages. payloadBytes must not point into out, which is resized and overwritten before
// the payload is copied. After an error out holds a partial message.
ql::Status EncodeInto(Bytes& out, int64_t Identifier, int64_t ConversationIndex, int64_t ChannelCode,
                      bool ExpectsReply, MessageType messageType, std::span<const uint8_t> payloadBytes,
                      const PrimitiveDictionary& Auxiliary) {
  // The entries go straight behind room for the three headers, which are written once their
  // lengths are known.
  constexpr size_t kHeaders = 32 + 16 + 16;
  out.resize(kHeaders);
  TRY(Auxiliary.AppendTo(out));
  // With A = 12 and P = 100, auxLength is 28, messageLength is 16 + 28 + 100 = 144, and out ends
  // up at 32 + 144 = 176 bytes.
  const uint64_t A = out.size() - kHeaders;
  const uint64_t P = payloadBytes.size();
  // Without entries the auxiliary header is left out altogether and the length is 0, which tells
  // the decoders not to look for one.
  const uint64_t auxLength = A > 0 ? A + 16 : 0;
  const uint64_t messageLength = 16 + auxLength + P;
  if (messageLength > UINT32_MAX)
    return ql::Fail(ql::Errorf("DTX message of {} bytes does not fit its 32-bit length fields", messageLength));
  Bytes headers;
  headers.reserve(kHeaders);
  writeHeader(headers, uint32_t(messageLength), Identifier, ConversationIndex, ChannelCode, ExpectsReply);
  writePayloadHeader(headers, messageType, uint32_t(auxLength), uint32_t(auxLength + P));
  if (A > 0) {
    writeAuxHeader(headers, uint32_t(A));
    std::memcpy(out.data(), headers.data(), kHeaders);
  } else {
    // Drops the 16 bytes reserved for the auxiliary header, so that the payload follows the
    // payload header directly.
    out.resize(48);
    std::memcpy(out.data(), headers.data(), 48);
  }
  out.insert(out.end(), payloadBytes.begin(), payloadBytes.end());
  return {};
}

Bytes BuildAckMessage(const Message& message) {
  Bytes out;
  out.reserve(48);
  // The acknowledgement keeps the Identifier and channel of the message and raises
  // ConversationIndex by one, which ties it to that call. Its length is 16, the payload header
  // alone, and it asks for no reply itself, so acknowledgements do not answer each other.
  writeHeader(out, 16, message.Identifier, message.ConversationIndex + 1, message.ChannelCode, false);
  writePayloadHeader(out, Ack, 0, 0);
  return out;
}

// ---------------------------------------------------------------- decoding

bool Message::MessageIsFirstFragmentFor(const Message& other) const {
  return IsFirstFragment() && other.Identifier == Identifier && other.Fragments == Fragments &&
         other.FragmentIndex > 0;
}

// messageBytes must start at the message header, since the offset 48 covers both fixed headers.
// With AuxiliaryLength 28 and TotalPayloadLength 128 the payload is the 100 bytes from offset 76,
// and at least 176 bytes are needed.
ql::Result<std::vector<Value>> Message::parsePayloadBytes(std::span<const uint8_t> messageBytes) const {
  const uint64_t start = 48 + uint64_t(PayloadHeader.AuxiliaryLength);
  const uint64_t length = PayloadLength();
  if (PayloadHeader.TotalPayloadLength < PayloadHeader.AuxiliaryLength || start + length > messageBytes.size())
    return ql::Fail(ql::Errorf("Payload of {} bytes at offset {} runs past the message end ({} bytes)", length, start,
                               messageBytes.size()));
  auto payload = messageBytes.subspan(size_t(start), size_t(length));
  switch (PayloadHeader.MessageType) {
    case UnknownTypeOne:
      // Payloads of this type are handed over as raw bytes, without an attempt to unarchive them.
      return std::vector<Value>{Value(Bytes(payload.begin(), payload.end()))};
    case LZ4CompressedMessage: {
      auto plain = Decompress(payload);
      if (!plain) {
        ql::log::Infof("skipping lz4 compressed msg with {} bytes, decompression error {}", payload.size(),
                       plain.error().Message());
        // A payload that does not decompress is passed on still compressed instead of failing, so
        // one such message does not end the decoding of those after it.
        return std::vector<Value>{Value(Bytes(payload.begin(), payload.end()))};
      }
      ql::log::Infof("lz4 compressed {} bytes/ {} uncompressed ", payload.size(), plain->size());
      return std::vector<Value>{Value(std::move(*plain))};
    }
    default:
      return ka::Unarchive(payload);
  }
}

ql::Error NewIncomplete(std::string errormsg) { return ql::Error(std::move(errormsg), IncompleteSentinel()); }
ql::Error NewOutOfSync(std::string errormsg) { return ql::Error(std::move(errormsg), OutOfSyncSentinel()); }
// Incomplete means that the same bytes with more behind them may decode; OutOfSync means that the
// data does not start at a message. Errors matching neither report contents that more bytes would
// not repair.
bool IsIncomplete(const ql::Error& err) { return ql::Is(err, IncompleteSentinel()); }
bool OutOfSync(const ql::Error& err) { return ql::Is(err, OutOfSyncSentinel()); }

ql::Result<Message> ReadMessage(Reader& r) {
  Bytes scratch;
  return ReadMessage(r, scratch);
}

// Blocks until one message or one fragment has been read. scratch only lends its memory: its
// contents are overwritten, and it must not be shared with another read running at the same time.
ql::Result<Message> ReadMessage(Reader& r, Bytes& scratch) {
  // The entries and the payload are decoded into values of their own: their bytes are needed
  // only while decoding, so they go through the caller's buffer.
  auto readInto = [&](uint64_t n) -> ql::Status {
    if (auto st = ql::io::ReadN(r, size_t(n), scratch); !st) return ql::Fail(ql::io::EndOfRead(st.error(), scratch.size()));
    return {};
  };
  uint8_t h[32];
  TRY(ReadFull(r, h));
  if (!MagicOk(h)) return ql::Fail(NewOutOfSync("Wrong Magic: " + Hex(std::span<const uint8_t>(h, 4))));
  Message m = readHeader(h);
  // The first fragment is a bare header. Its MessageLength announces the whole message, not bytes
  // that follow here, so reading on would swallow the next fragment's header.
  if (m.Fragments > 1 && m.FragmentIndex == 0) {
    m.fragmentBytes.assign(h, h + 32);
    return m;
  }
  if (m.Fragments > 1) {
    // For later fragments MessageLength is the size of their own piece, which follows the header
    // directly without a payload header.
    if (uint64_t(m.MessageLength) > kMaxMessageLength) return ql::Fail(TooLong(uint64_t(m.MessageLength)));
    m.fragmentBytes = TRY(ReadBytes(r, uint64_t(m.MessageLength)));
    return m;
  }
  uint8_t ph[16];
  TRY(ReadFull(r, ph));
  m.PayloadHeader = TRY(parsePayloadHeader(ph));
  TRY(CheckPayloadHeader(m.PayloadHeader));
  const uint64_t payloadLength = m.PayloadLength();
  if (payloadLength > kMaxMessageLength) return ql::Fail(TooLong(payloadLength));
  if (m.PayloadHeader.AuxiliaryLength > 0) {
    uint8_t ah[16];
    TRY(ReadFull(r, ah));
    m.AuxiliaryHeader = TRY(parseAuxiliaryHeader(ah));
    const uint64_t auxSize = m.AuxiliaryHeader.AuxiliarySize;
    // The sum is checked as well, because two parts that each keep to the limit could exceed it
    // together.
    if (auxSize + payloadLength > kMaxMessageLength) return ql::Fail(TooLong(auxSize + payloadLength));
    TRY(readInto(auxSize));
    // The entries must be decoded before the payload is read, since that read uses the same
    // buffer.
    m.Auxiliary = DecodeAuxiliary(scratch);
  }
  if (payloadLength > 0) {
    TRY(readInto(payloadLength));
    m.Payload = TRY(ka::Unarchive(scratch));
  }
  return m;
}

// Keeps nothing between calls: after an incomplete error the caller passes the same bytes again
// with more appended. On success the returned rest is a view into data that starts at the next
// message.
ql::Result<Decoded> DecodeNonBlocking(std::span<const uint8_t> data) {
  const uint64_t n = data.size();
  if (n < 4) return ql::Fail(NewIncomplete("Less than 4 bytes"));
  // Checked as soon as four bytes are there, so a lost position is reported at once instead of
  // after waiting for a full header.
  if (!MagicOk(data.data())) return ql::Fail(NewOutOfSync("Wrong Magic: " + Hex(data.first(4))));
  if (n < 32) return ql::Fail(NewIncomplete("Less than 32 bytes"));
  if (GetLE32(data.data() + 4) != DtxMessageHeaderLength)
    return ql::Fail(ql::Errorf("Incorrect Header length, should be 32: {}", Hex(data.subspan(4, 4))));
  Message m = readHeader(data.data());
  const uint64_t messageEnd = 32 + uint64_t(m.MessageLength);
  // A caller waiting for more bytes would wait for ever on a length beyond the limit.
  if (uint64_t(m.MessageLength) > kMaxMessageLength) return ql::Fail(TooLong(uint64_t(m.MessageLength)));

  // Consumes 32 bytes only, although MessageLength is larger, because the body arrives in the
  // later fragments.
  if (m.Fragments > 1 && m.FragmentIndex == 0) {
    m.fragmentBytes.assign(data.begin(), data.begin() + 32);
    return Decoded{std::move(m), data.subspan(32)};
  }
  if (m.Fragments > 1) {
    if (n < messageEnd) return ql::Fail(NewIncomplete("Fragment lacks bytes"));
    m.fragmentBytes.assign(data.begin() + 32, data.begin() + messageEnd);
    return Decoded{std::move(m), data.subspan(size_t(messageEnd))};
  }

  if (n < 48) return ql::Fail(NewIncomplete("Payload Header missing"));
  m.PayloadHeader = TRY(parsePayloadHeader(data.subspan(32, 16)));
  // Refers into m, so it must not be read once m has been moved into the result.
  const PayloadHeader& ph = m.PayloadHeader;
  TRY(CheckPayloadHeader(ph));
  // Lengths that contradict each other are rejected before any test for missing bytes, as waiting
  // would not mend them. This one also protects the subtraction of 16 below: a length of 10 would
  // wrap to 4294967290.
  if (ph.AuxiliaryLength > 0 && ph.AuxiliaryLength < 16)
    return ql::Fail(ql::Errorf("Auxiliary length {} is below the 16-byte auxiliary header", ph.AuxiliaryLength));
  // Keeps the auxiliary part and the payload inside this message, so they cannot reach into the
  // next one in the buffer. A MessageLength of 144 admits a total of up to 128.
  if (16 + uint64_t(ph.TotalPayloadLength) > uint64_t(m.MessageLength))
    return ql::Fail(ql::Errorf("Payload of {} bytes runs past the message length {}", ph.TotalPayloadLength,
                               m.MessageLength));
  if (ph.AuxiliaryLength > 0) {
    if (n < 64) return ql::Fail(NewIncomplete("Aux Header missing"));
    if (n < 48 + uint64_t(ph.AuxiliaryLength)) return ql::Fail(NewIncomplete("Aux Payload missing"));
    m.AuxiliaryHeader = TRY(parseAuxiliaryHeader(data.subspan(48, 16)));
    m.Auxiliary = DecodeAuxiliary(data.subspan(64, ph.AuxiliaryLength - 16));
  }
  if (n < messageEnd) return ql::Fail(NewIncomplete("Payload missing"));
  // The message keeps its own copy because data belongs to the caller. It starts at the header, as
  // parsePayloadBytes requires.
  m.RawBytes.assign(data.begin(), data.begin() + messageEnd);
  if (ph.TotalPayloadLength != ph.AuxiliaryLength) m.Payload = TRY(m.parsePayloadBytes(m.RawBytes));
  return Decoded{std::move(m), data.subspan(size_t(messageEnd))};
}

// ---------------------------------------------------------------- fragments

FragmentDecoder::FragmentDecoder(Message first) : firstFragment(std::move(first)) {}

FragmentDecoder NewFragmentDecoder(Message first) { return FragmentDecoder(std::move(first)); }

// Fragments that do not belong to the first one are ignored without an error. A repeated index
// replaces the earlier piece.
void FragmentDecoder::AddFragment(const Message& fragment) {
  if (!firstFragment.MessageIsFirstFragmentFor(fragment)) return;
  // Slots 1 .. Fragments - 1; only the fragments that arrived take room.
  if (fragment.FragmentIndex >= firstFragment.Fragments) return;
  fragments[fragment.FragmentIndex] = fragment.fragmentBytes;
  // The arrival of the last fragment marks the end, with no count of the others, so the pieces
  // have to be added in order.
  if (fragment.IsLastFragment()) finished_ = true;
}

// Joins the first fragment's header and the collected pieces into one message, in the iteration
// order of fragments, which must be by rising index. The decoder itself is left unchanged.
ql::Result<Bytes> FragmentDecoder::Extract() const {
  const uint64_t length = uint64_t(firstFragment.MessageLength);
  if (length > kMaxMessageLength) return ql::Fail(TooLong(length));
  if (firstFragment.fragmentBytes.size() < 32)
    return ql::Fail(ql::Error("Extract: the first fragment carries no message header"));
  // Sized by what the fragments carry, never by the announced length alone: a message whose
  // fragments fall short comes out short, and decoding it then reports the missing payload.
  uint64_t carried = 0;
  for (const auto& [index, data] : fragments) carried += data.size();
  Bytes out;
  out.reserve(size_t(32 + std::min(length, carried)));
  out.assign(firstFragment.fragmentBytes.begin(), firstFragment.fragmentBytes.begin() + 32);
  // The header is rewritten to say fragment 0 of 1, both little-endian. With the old count a
  // decoder would take the result for a first fragment again and stop after 32 bytes.
  out[8] = 0;  // FragmentIndex
  out[9] = 0;
  out[10] = 1;  // Fragments
  out[11] = 0;
  for (const auto& [index, data] : fragments) {
    // Bytes beyond the announced length are cut off. With length 100 and pieces of 60 and 50
    // bytes, the second has room for 40 and the result is 132 bytes. out never exceeds 32 +
    // length, so the subtraction cannot wrap.
    const size_t room = size_t(32 + length) - out.size();
    if (room == 0) break;
    const size_t k = std::min(data.size(), room);
    out.insert(out.end(), data.begin(), data.begin() + ptrdiff_t(k));
  }
  return out;
}

// ---------------------------------------------------------------- LZ4

// Every LZ4 sequence turns n input bytes into at most 255 n output bytes (a token and an offset
// give at most 19, each further length byte 255), so a block can never expand more than this.
constexpr uint64_t kLz4MaxRatio = 255;

// The input is a 32-bit output size, then blocks of tag, decoded size, compressed size and data,
// then an end tag. A first pass checks all sizes and a second decodes. With a size of 100 and one
// block of 20 compressed bytes, the data starts at offset 16 and the end tag at 36, 40 bytes in
// all.
ql::Result<Bytes> Decompress(std::span<const uint8_t> data) {
  if (data.size() < 4) return ql::Fail(ql::Error("lz4: missing uncompressed size"));
  const uint64_t size = GetLE32(data.data());
  if (size > kMaxMessageLength)
    return ql::Fail(ql::Errorf("lz4: uncompressed size {} exceeds the limit of {} bytes", size, kMaxMessageLength));

  // Find the blocks first, so that the output is allocated only for a well-formed stream.
  struct Block {
    size_t at;
    uint32_t compressed;
    uint32_t decoded;
  };
  std::vector<Block> blocks;
  uint64_t declared = 0;
  size_t pos = 4;
  while (true) {
    // pos moves forward only by amounts already checked against the data, so this subtraction
    // cannot wrap.
    if (data.size() - pos < 4)
      return ql::Fail(ql::Errorf("lz4: data ends at byte {} before an end tag", data.size()));
    const uint8_t* p = data.data() + pos;
    uint32_t tag = ql::io::GetBE32(p);
    // Any other tag ends the list, and bytes after it are not examined. Stopping too early shows
    // up below as a total that differs from size.
    if (tag != bv41) break;
    if (data.size() - pos < 12)
      return ql::Fail(ql::Errorf("lz4: block {} header is cut at byte {}", blocks.size(), data.size()));
    uint32_t decoded = GetLE32(p + 4);
    uint32_t compressed = GetLE32(p + 8);
    if (uint64_t(data.size() - pos - 12) < compressed)
      return ql::Fail(ql::Errorf("lz4: block {} needs {} bytes, only {} remain", blocks.size(), compressed,
                                 data.size() - pos - 12));
    // The LZ4 call takes its sizes as int, so a larger value would turn negative in the cast.
    if (compressed > uint32_t(INT32_MAX))
      return ql::Fail(ql::Errorf("lz4: block {} of {} bytes is too large", blocks.size(), compressed));
    // Checked before anything is allocated for the output.
    if (uint64_t(decoded) > uint64_t(compressed) * kLz4MaxRatio)
      return ql::Fail(ql::Errorf("lz4: block {} announces {} bytes from {} compressed bytes, more than LZ4 expands to",
                                 blocks.size(), decoded, compressed));
    declared += decoded;
    // Tested after each block, so the running total stays within size and the second pass cannot
    // write past out.
    if (declared > size)
      return ql::Fail(ql::Errorf("lz4: blocks decode to more than the uncompressed size {}", size));
    blocks.push_back({pos + 12, compressed, decoded});
    pos += 12 + size_t(compressed);
  }
  if (declared != size)
    return ql::Fail(ql::Errorf("lz4: blocks decode to {} bytes, the uncompressed size is {}", declared, size));

  // One output buffer, at most kLz4MaxRatio times the compressed bytes, the blocks decoded in turn
  // as one stream: a block may refer back into the output of the blocks before it.
  Bytes out(static_cast<size_t>(size));
  LZ4_streamDecode_t stream;
  // Starts a new stream without a dictionary. LZ4 looks for earlier output where it was written,
  // so out must not be reallocated and the blocks must lie one behind the other.
  LZ4_setStreamDecode(&stream, nullptr, 0);
  size_t written = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    int got = LZ4_decompress_safe_continue(&stream, reinterpret_cast<const char*>(data.data() + b.at),
                                           reinterpret_cast<char*>(out.data() + written), int(b.compressed),
                                           int(b.decoded));
    if (got < 0) return ql::Fail(ql::Errorf("lz4: block {} is corrupt", i));
    // A block that yields fewer bytes than declared would shift all later ones and leave unset
    // zeros at the end. Negative results are dealt with first, since the cast would make them
    // large positive numbers.
    if (uint32_t(got) != b.decoded)
      return ql::Fail(ql::Errorf("lz4: block {} decoded to {} bytes, its header says {}", i, got, b.decoded));
    written += size_t(got);
  }
  return out;
}

}  // namespace ios::dtx
