// DTX messages, the framing that instruments and testmanagerd speak: the 32-byte message header,
// the payload and auxiliary headers, method arguments ("primitive dictionary"), fragments and
// their reassembly, LZ4-compressed payloads and acknowledgements. All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ios/nskeyedarchiver/value.h"
#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/base/io.h"

namespace ios::dtx {

using ql::Bytes;
using Value = ios::nskeyedarchiver::Value;

// The byte sources of the codec are the shared ones: a net::Stream is a Reader.
using Reader = ql::io::Reader;
using BytesReader = ql::io::BytesReader;

// The magic as it appears on the wire: 79 5B 3D 1F.
inline constexpr uint32_t DtxMessageMagic = 0x1F3D5B79;
inline constexpr uint32_t DtxMessageHeaderLength = 32;
inline constexpr uint32_t DtxMessagePayloadHeaderLength = 16;
inline constexpr uint32_t DtxReservedBits = 0;
// "bv41" as a big-endian word: the tag of one LZ4 block.
inline constexpr uint32_t bv41 = 0x62763431;
// The buffer size written into every auxiliary header.
inline constexpr uint32_t kAuxiliaryBufferSize = 496;

// Upper bound for what a peer may announce for one message (its length, the auxiliary and payload
// sizes, the uncompressed size of an LZ4 payload). Larger announcements are refused before any
// buffer is allocated for them.
inline constexpr uint64_t kMaxMessageLength = 64ull << 20;

enum MessageType : uint32_t {
  Ack = 0,
  UnknownTypeOne = 1,
  Methodinvocation = 2,
  ResponseWithReturnValueInPayload = 3,
  DtxTypeError = 4,
  LZ4CompressedMessage = 0x707,
};
// "Ack", "UnknownType1", ..., "unknown type %d" for other values.
std::string String(MessageType t);

// Type codes of auxiliary entries.
inline constexpr uint32_t t_string = 1;
inline constexpr uint32_t t_bytearray = 2;
inline constexpr uint32_t t_uint32 = 3;
inline constexpr uint32_t t_int64 = 6;
inline constexpr uint32_t t_null = 10;

// True for the codes whose data starts with a 32-bit length (texts and bytes).
bool hasLength(uint32_t typeCode);
// "string", "binary", "uint32", "int64", "null", else "unknown".
std::string toString(uint32_t typeCode);

struct PayloadHeader {
  uint32_t MessageType = 0;
  uint32_t AuxiliaryLength = 0;
  uint32_t TotalPayloadLength = 0;
  uint32_t Flags = 0;
  // "[PayloadHeader MessageType: %s AuxilaryLength: %d, TotalPayloadLength: %d, Flags 0x%X]"
  std::string String() const;
  bool operator==(const PayloadHeader&) const = default;
};

struct AuxiliaryHeader {
  uint32_t BufferSize = 0;
  uint32_t Unknown = 0;
  uint32_t AuxiliarySize = 0;
  uint32_t Unknown2 = 0;
  // "BufSiz:%d Unknown:%d AuxSiz:%d Unknown2:%d"
  std::string String() const;
  bool operator==(const AuxiliaryHeader&) const = default;
};

struct PrimitiveKeyValuePair {
  uint32_t keyType = t_null;
  Value key;
  uint32_t valueType = t_null;
  Value value;
};

// The method arguments of a message: key/value pairs whose keys are null. Integers of the 32-bit
// and 64-bit codes are held as unsigned 64-bit values.
class PrimitiveDictionary {
 public:
  void AddInt32(int32_t value);
  void AddBytes(Bytes bytes);
  // Archives `object` and appends the archive as bytes; on an archiver error nothing is appended.
  ql::Status AddNsKeyedArchivedObject(const Value& object);
  // The entries as written after the auxiliary header; an empty dictionary gives no bytes.
  ql::Result<Bytes> ToBytes() const;
  // The same entries appended to `out` (on failure `out` holds part of them).
  ql::Status AppendTo(Bytes& out) const;
  std::string String() const;

  // The values in order: the method arguments.
  const std::vector<Value>& GetArguments() const { return values; }

  std::vector<PrimitiveKeyValuePair> keyValuePairs;
  // Filled by DecodeAuxiliary.
  std::vector<Value> values;
  std::vector<uint32_t> valueTypes;
};

PrimitiveDictionary NewPrimitiveDictionary();

// One entry from the front of `data`.
struct Entry {
  uint32_t type = 0;
  Value value;
  std::span<const uint8_t> rest;
};
ql::Result<Entry> readEntry(std::span<const uint8_t> data);

// Never fails: a malformed entry is logged as a warning and ends the dictionary, keeping the pairs
// read before it.
PrimitiveDictionary DecodeAuxiliary(std::span<const uint8_t> data);
ql::Result<AuxiliaryHeader> parseAuxiliaryHeader(std::span<const uint8_t> data);
ql::Result<PayloadHeader> parsePayloadHeader(std::span<const uint8_t> data);

struct Decoded;

struct Message {
  uint16_t Fragments = 0;
  uint16_t FragmentIndex = 0;
  int64_t MessageLength = 0;
  int64_t Identifier = 0;
  int64_t ConversationIndex = 0;
  int64_t ChannelCode = 0;
  bool ExpectsReply = false;
  dtx::PayloadHeader PayloadHeader;
  std::vector<Value> Payload;
  dtx::AuxiliaryHeader AuxiliaryHeader;
  PrimitiveDictionary Auxiliary;
  // The whole message as received (DecodeNonBlocking only).
  Bytes RawBytes;

  uint32_t PayloadLength() const { return PayloadHeader.TotalPayloadLength - PayloadHeader.AuxiliaryLength; }
  bool HasPayload() const { return PayloadLength() > 0; }
  bool HasAuxiliary() const { return PayloadHeader.AuxiliaryLength > 0; }
  bool HasError() const { return PayloadHeader.MessageType == DtxTypeError; }
  bool IsFragment() const { return Fragments > 1; }
  bool IsFirstFragment() const { return Fragments > 1 && FragmentIndex == 0; }
  bool IsLastFragment() const { return Fragments > 1 && Fragments - FragmentIndex == 1; }
  // This is a first fragment and `other` a later fragment of the same message.
  bool MessageIsFirstFragmentFor(const Message& other) const;

  // The payload decoded by type from the whole message bytes: raw bytes for type 1, the
  // decompressed bytes for type 0x707 (the bytes as received when they do not decompress), the
  // unarchived objects for every other type.
  ql::Result<std::vector<Value>> parsePayloadBytes(std::span<const uint8_t> messageBytes) const;

  // "i%d.%d%s c%d t:%s mlen:%d aux_len%d paylen%d"
  std::string String() const;

  // For fragments: the 32 header bytes of a first fragment, the data of a later one.
  const Bytes& FragmentBytes() const { return fragmentBytes; }

 private:
  friend ql::Result<Message> ReadMessage(Reader& r, Bytes& scratch);
  friend ql::Result<Decoded> DecodeNonBlocking(std::span<const uint8_t> data);
  friend class FragmentDecoder;
  Bytes fragmentBytes;
};

// One unfragmented message. Fails only when the arguments cannot be written or the message would
// not fit the 32-bit length fields.
ql::Result<Bytes> Encode(int64_t Identifier, int64_t ConversationIndex, int64_t ChannelCode, bool ExpectsReply,
                         MessageType messageType, std::span<const uint8_t> payloadBytes,
                         const PrimitiveDictionary& Auxiliary);

// Encode into `out`, replacing what it held but keeping its room, for a sender that reuses one
// buffer for every message. On failure `out` holds nothing of use.
ql::Status EncodeInto(Bytes& out, int64_t Identifier, int64_t ConversationIndex, int64_t ChannelCode,
                      bool ExpectsReply, MessageType messageType, std::span<const uint8_t> payloadBytes,
                      const PrimitiveDictionary& Auxiliary);

// The 48-byte acknowledgement of a received message.
Bytes BuildAckMessage(const Message& message);

// Reads exactly one message or fragment (blocking). A first fragment consumes only its header, a
// later fragment its data. Unfragmented payloads are unarchived whatever their type.
ql::Result<Message> ReadMessage(Reader& r);
// The same, reading the entries and the payload through `scratch` (its room kept for the next
// message), for a reader that reads many messages.
ql::Result<Message> ReadMessage(Reader& r, Bytes& scratch);

struct Decoded {
  Message message;
  std::span<const uint8_t> remaining;
};
// Decodes one message from the front of `data`. Errors for which IsIncomplete holds mean that more
// bytes are needed; OutOfSync means `data` does not start at a message.
ql::Result<Decoded> DecodeNonBlocking(std::span<const uint8_t> data);

// The two kinds of decoder error, told apart by their cause.
ql::Error NewIncomplete(std::string errormsg);
ql::Error NewOutOfSync(std::string errormsg);
bool IsIncomplete(const ql::Error& err);
bool OutOfSync(const ql::Error& err);

// Collects the fragments of one message and joins them into one unfragmented message.
class FragmentDecoder {
 public:
  explicit FragmentDecoder(Message first);
  // Stores a later fragment of this message in its slot; other messages and indexes outside the
  // slots are ignored. Storing the last fragment finishes the decoder. Only fragments that arrive
  // take room, whatever count the first one announces.
  void AddFragment(const Message& fragment);
  bool finished() const { return finished_; }
  // The message as one unfragmented message for DecodeNonBlocking: the first fragment's header,
  // marked unfragmented, followed by the data of the slots in order, cut at the announced length.
  // Its size is what the fragments carry: when they fall short of the announced length, decoding
  // the result reports the payload missing.
  ql::Result<Bytes> Extract() const;

 private:
  Message firstFragment;
  // The data of the later fragments that arrived, by FragmentIndex.
  std::map<uint16_t, Bytes> fragments;
  bool finished_ = false;
};

FragmentDecoder NewFragmentDecoder(Message first);

// Apple's block framing around LZ4: the uncompressed size, then "bv41" blocks, then an end tag.
// A block that announces more than LZ4 can expand its compressed bytes to (255 times) is refused
// before the output is allocated.
ql::Result<Bytes> Decompress(std::span<const uint8_t> data);

}  // namespace ios::dtx
