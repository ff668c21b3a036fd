// XPC messages as RemoteXPC carries them: a 24-byte wrapper, then an optional body holding one
// dictionary of typed values. Stateless; works on any byte stream.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/base/integers.h"
#include "platform/base/io.h"
#include "platform/base/ordered_dict.h"

namespace ios::xpc {

// The byte sources and sinks of the codec are the shared ones: a net::Stream is a Reader.
using Reader = ql::io::Reader;
using Writer = ql::io::Writer;
using BytesReader = ql::io::BytesReader;
using BytesWriter = ql::io::BytesWriter;

// Wrapper flags.
inline constexpr uint32_t AlwaysSetFlag = 0x1;
inline constexpr uint32_t DataFlag = 0x100;
inline constexpr uint32_t HeartbeatRequestFlag = 0x10000;
inline constexpr uint32_t HeartbeatReplyFlag = 0x20000;
inline constexpr uint32_t FileOpenFlag = 0x100000;
inline constexpr uint32_t InitHandshakeFlag = 0x400000;

inline constexpr uint32_t wrapperMagic = 0x29B00B92;
inline constexpr uint32_t objectMagic = 0x42133742;
inline constexpr uint32_t bodyVersion = 5;

// Type codes of the encoded objects.
enum xpcType : uint32_t {
  nullType = 0x1000,
  boolType = 0x2000,
  int64Type = 0x3000,
  uint64Type = 0x4000,
  doubleType = 0x5000,
  dateType = 0x7000,
  dataType = 0x8000,
  stringType = 0x9000,
  uuidType = 0xA000,
  arrayType = 0xE000,
  dictionaryType = 0xF000,
  fileTransferType = 0x1A000,
};

// Limits on what a peer may announce. A body larger than this is refused before anything is
// allocated for it; nesting deeper than kMaxDepth is refused while decoding.
inline constexpr uint64_t kMaxBodyLength = 64ull << 20;
inline constexpr int kMaxDepth = 64;

using ql::Bytes;
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Null {
  bool operator==(const Null&) const = default;
};

struct Uuid {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const Uuid&) const = default;
};

// Only produced by decoding.
struct FileTransfer {
  uint64_t MsgId = 0;
  uint64_t TransferSize = 0;
  bool operator==(const FileTransfer&) const = default;
};

class Value;
using Array = std::vector<Value>;

// Text keys to values in insertion order (platform/base/ordered_dict.h), so that encoding is
// deterministic; a repeated key keeps its first place and takes the last value. Entry order is
// not part of the format: SameEntries compares without it.
using Dict = ql::OrderedDict<Value>;

// The value union of a body. It holds 64-bit integers only, made by the rule of
// platform/base/integers.h: Value(5) is a signed 64-bit integer, Value(5u) an unsigned one.
class Value {
 public:
  using Variant = std::variant<Null, bool, int64_t, uint64_t, double, Time, Bytes, std::string, Uuid,
                               Array, Dict, FileTransfer>;

  Value() : v_(Null{}) {}
  Value(Null n) : v_(n) {}
  Value(bool b) : v_(b) {}
  template <ql::SignedInteger I>
  Value(I v) : v_(int64_t(v)) {}
  template <ql::UnsignedInteger U>
  Value(U v) : v_(uint64_t(v)) {}
  Value(double d) : v_(d) {}
  Value(Time t) : v_(t) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Uuid u) : v_(u) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dict d) : v_(std::move(d)) {}
  Value(FileTransfer f) : v_(f) {}

  const Variant& variant() const { return v_; }
  template <typename T>
  const T* As() const { return std::get_if<T>(&v_); }
  template <typename T>
  T* As() { return std::get_if<T>(&v_); }
  template <typename T>
  bool Holds() const { return std::holds_alternative<T>(v_); }
  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  Variant v_;
};

// Default text form of a value, as used in error texts (e.g. "{7 1024}" for a FileTransfer).
std::string ToString(const Value& v);
// Name of a value's kind ("int64", "dictionary", ...).
std::string_view TypeName(const Value& v);

struct Message {
  uint32_t Flags = 0;
  std::optional<Dict> Body;
  uint64_t Id = 0;
};

// Writes one message: the 24-byte wrapper alone when there is no body, else the wrapper with the
// body header in one 32-byte write and the encoded dictionary in a second write. A body that
// cannot be encoded fails before anything is written.
ql::Status EncodeMessage(Writer& w, const Message& m);

// Reads exactly one message. The wire message id is dropped: the result's Id is 0. On error the
// stream is left wherever the failing read stopped.
ql::Result<Message> DecodeMessage(Reader& r);

// The same with a buffer the caller keeps from one message to the next (a connection keeps one
// per direction), so a message costs no buffer of its own: the body is encoded from where it is
// and read into `scratch`. The buffer is empty after each call; one that a large message grew
// past kKeptBuffer is given back.
inline constexpr size_t kKeptBuffer = 1u << 20;
ql::Status EncodeMessage(Writer& w, uint32_t flags, const Dict* body, uint64_t id, Bytes& scratch);
ql::Result<Message> DecodeMessage(Reader& r, Bytes& scratch);

}  // namespace ios::xpc
