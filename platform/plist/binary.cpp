// The binary form "bplist00": objects, an offset table, and a 32-byte trailer.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/plist/internal.h"
#include "platform/plist/plist.h"

namespace ql::plist {

using namespace internal;

namespace {

constexpr size_t kTrailerSize = 32;
// The array holds nine bytes with its terminating NUL, so comparisons and copies name the length 8
// explicitly.
constexpr char kMagic[] = "bplist00";

// ---- reader ----

// Carries a failure to the public entry, which turns it into an Error.
struct BinError {
  std::string message;
};

// Being noreturn, it can end a function that must return a value, as at the bottom of ReadObject.
[[noreturn]] void Throw(std::string msg) { throw BinError{std::move(msg)}; }

// Reads n big-endian bytes; the caller has checked that they are there. memcpy keeps unaligned
// positions legal, and the swaps give the value on a little-endian host. Widths such as 3 go
// through the loop: 01 02 03 gives 0x010203.
inline uint64_t ReadBE(const uint8_t* p, size_t n) {
  switch (n) {
    case 1:
      return p[0];
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return __builtin_bswap16(v);
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return __builtin_bswap32(v);
    }
    case 8: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return __builtin_bswap64(v);
    }
    default: {
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
      return v;
    }
  }
}

// Decodes one buffer, which it borrows and which must outlive it. Run checks the trailer first,
// because every later bound rests on the sizes and offsets taken from it; ReadObject then recurses
// from the top object.
class BinaryReader {
 public:
  BinaryReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  Value Run() {
    // Needs at least 40 bytes, so the trailer cannot overlap the magic and the subtraction below
    // cannot wrap.
    if (size_ < 8 + kTrailerSize) Throw(fmt::format("binary data too short ({} bytes)", size_));
    if (std::memcmp(data_, kMagic, 8) != 0) Throw("not a binary property list (bad magic)");
    const uint8_t* t = data_ + size_ - kTrailerSize;
    offSize_ = t[6];
    refSize_ = t[7];
    numObjects_ = ReadBE(t + 8, 8);
    uint64_t top = ReadBE(t + 16, 8);
    tableOff_ = ReadBE(t + 24, 8);
    uint64_t dataEnd = size_ - kTrailerSize;
    if (offSize_ < 1 || offSize_ > 8) Throw(fmt::format("bad trailer: offset size {}", offSize_));
    if (refSize_ < 1 || refSize_ > 8) Throw(fmt::format("bad trailer: reference size {}", refSize_));
    if (numObjects_ == 0) Throw("bad trailer: no objects");
    if (top >= numObjects_) Throw(fmt::format("bad trailer: top object {} of {} objects", top, numObjects_));
    // The order matters: the subtraction needs tableOff_ <= dataEnd, and the division needs the
    // nonzero offSize_ checked above. Dividing also avoids overflow in numObjects_ * offSize_.
    // With dataEnd 68, a table at 60 and one-byte offsets, at most 8 objects fit.
    if (tableOff_ < 8 || tableOff_ > dataEnd || numObjects_ > (dataEnd - tableOff_) / offSize_)
      Throw(fmt::format("bad trailer: offset table at {} for {} objects does not fit in {} bytes", tableOff_,
                        numObjects_, size_));
    objectsEnd_ = tableOff_;  // objects lie between the magic and the offset table
    // The offset table alone holds numObjects_ * offSize_ bytes, so this allocation is bounded by the input.
    visiting_.assign(size_t(numObjects_), 0);
    // An object is decoded again for each reference to it, so nested sharing can grow the result
    // exponentially. The budget caps that work: a 100-byte input gets 3200 + 65536 = 68736 units.
    budget_ = uint64_t(size_) * 32 + 65536;
    return ReadObject(top, 0);
  }

 private:
  // Expects ref < numObjects_, which ReadRef and the check of top ensure. The result points at a
  // readable marker byte.
  uint64_t ObjectOffset(uint64_t ref) {
    uint64_t off = ReadBE(data_ + tableOff_ + ref * offSize_, offSize_);
    if (off < 8 || off >= objectsEnd_) Throw(fmt::format("object {} has offset {} outside the data", ref, off));
    return off;
  }

  void Spend(uint64_t units) {
    // Compares before subtracting, since budget_ is unsigned and would wrap to a huge allowance.
    if (units > budget_) Throw("shared objects expand beyond the size limit");
    budget_ -= units;
  }

  // Reads the element count that follows a marker whose low nibble is n; pos moves past it.
  uint64_t ReadCount(uint8_t n, uint64_t& pos) {
    // Counts 0 to 14 sit in the marker itself; 15 means that an integer object with the count
    // follows.
    if (n != 0xF) return n;
    if (pos >= objectsEnd_) Throw(fmt::format("count at offset {} runs past the end of the data", pos));
    uint8_t m = data_[pos];
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) Throw(fmt::format("invalid count marker 0x{:02x} at offset {}", m, pos));
    // The low nibble is the power of two of the width, so 0 to 3 mean 1, 2, 4 or 8 bytes. After
    // marker 0x5F, the bytes 10 14 give w = 1 and a count of 20, and pos moves by 2.
    size_t w = size_t(1) << (m & 0x0F);
    if (objectsEnd_ - pos - 1 < w) Throw(fmt::format("count at offset {} runs past the end of the data", pos));
    uint64_t c = ReadBE(data_ + pos + 1, w);
    pos += 1 + w;
    return c;
  }

  // Checks that count items of unit bytes fit at pos.
  void Need(uint64_t pos, uint64_t count, uint64_t unit, const char* what, uint64_t at) {
    // Dividing the space left keeps a huge count from overflowing count * unit. The first test
    // guards the subtraction. The argument at serves the message alone.
    if (pos > objectsEnd_ || count > (objectsEnd_ - pos) / unit)
      Throw(fmt::format("{} of {} {} at offset {} runs past the end of the data", what, count,
                        unit == 2 ? "UTF-16 units" : (unit == 1 ? "bytes" : "entries"), at));
  }

  uint64_t ReadRef(const uint8_t* p, uint64_t at) {
    uint64_t r = ReadBE(p, refSize_);
    // Checked here so that the result can index both the offset table and visiting_.
    if (r >= numObjects_)
      Throw(fmt::format("invalid object reference {} at offset {} ({} objects)", r, at, numObjects_));
    return r;
  }

  void ReadUtf16(const uint8_t* p, uint64_t units, uint64_t at, std::string& out) {
    out.clear();
    out.reserve(size_t(units));
    for (uint64_t i = 0; i < units; ++i) {
      uint32_t u = uint32_t(p[2 * i]) << 8 | p[2 * i + 1];
      if (u < 0x80) {
        out += char(u);
        continue;
      }
      if (u >= 0xD800 && u <= 0xDBFF) {
        // The low half must lie within this string, or the next read would take bytes beyond it.
        if (i + 1 >= units) Throw(fmt::format("invalid UTF-16 (unpaired surrogate) in string at offset {}", at));
        uint32_t lo = uint32_t(p[2 * i + 2]) << 8 | p[2 * i + 3];
        if (lo < 0xDC00 || lo > 0xDFFF)
          Throw(fmt::format("invalid UTF-16 (unpaired surrogate) in string at offset {}", at));
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        // The extra ++i then skips the low half.
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        // A low half that belongs to a pair was consumed with its high half, so one met here
        // stands alone.
        Throw(fmt::format("invalid UTF-16 (unpaired surrogate) in string at offset {}", at));
      }
      AppendUtf8(out, u);
    }
  }

  static void ReadAscii(const uint8_t* p, uint64_t n, std::string& out) {
    const uint8_t* e = p + n;
    const uint8_t* q = p;
    while (e - q >= 8) {
      uint64_t w;
      std::memcpy(&w, q, 8);
      // Tests the top bit of eight bytes at once, which works in either byte order. On a hit q
      // stays at the start of the block, and the byte loop below finds the exact place.
      if (w & 0x8080808080808080ull) break;
      q += 8;
    }
    while (q < e && *q < 0x80) ++q;
    if (q == e) {
      out.assign(reinterpret_cast<const char*>(p), size_t(n));
      return;
    }
    // Bytes above 0x7F in an 8-bit string: read them as Latin-1.
    out.assign(reinterpret_cast<const char*>(p), size_t(q - p));
    // Later ASCII bytes pass through unchanged, while 0xE9 becomes the two bytes C3 A9.
    for (; q < e; ++q) AppendUtf8(out, *q);
  }

  // Reads a string object into out (dictionary keys); false when the object is no string.
  bool ReadString(uint64_t ref, std::string& out) {
    uint64_t off = ObjectOffset(ref);
    uint8_t m = data_[off];
    uint8_t type = m >> 4;
    // Returns false rather than throwing so that ReadDict can report the offset of the key
    // reference.
    if (type != 0x5 && type != 0x6) return false;
    uint64_t pos = off + 1;
    uint64_t n = ReadCount(m & 0x0F, pos);
    // Charges by length as well as per object, so repeated references to one long string use up
    // the budget: 160 characters cost 11 units.
    Spend(1 + n / 16);
    if (type == 0x5) {
      Need(pos, n, 1, "string", off);
      ReadAscii(data_ + pos, n, out);
    } else {
      Need(pos, n, 2, "string", off);
      ReadUtf16(data_ + pos, n, off, out);
    }
    return true;
  }

  // Decodes the object numbered ref, which must be below numObjects_, and everything under it.
  // Cases that break out of the switch end in the unsupported-type error. depth counts the
  // enclosing arrays and dictionaries.
  Value ReadObject(uint64_t ref, int depth) {
    uint64_t off = ObjectOffset(ref);
    uint8_t m = data_[off];
    uint8_t type = m >> 4, low = m & 0x0F;
    uint64_t pos = off + 1;
    Spend(1);
    switch (type) {
      case 0x0:
        if (m == 0x08) return Value(false);
        if (m == 0x09) return Value(true);
        break;
      case 0x1: {
        if (low > 4) break;
        size_t w = size_t(1) << low;
        Need(pos, w, 1, "integer", off);
        const uint8_t* p = data_ + pos;
        // Integers of up to four bytes are unsigned: a single byte FF is 255, not -1.
        if (w <= 4) return Value(static_cast<unsigned long long>(ReadBE(p, w)));
        if (w == 8) {
          // Eight-byte integers are two's complement. Non-negative ones are returned as unsigned,
          // like the shorter widths.
          int64_t v = int64_t(ReadBE(p, 8));
          if (v < 0) return Value(static_cast<long long>(v));
          return Value(static_cast<unsigned long long>(v));
        }
        uint64_t hi = ReadBE(p, 8), lo = ReadBE(p + 8, 8);
        // A 16-byte integer is accepted when its value fits 64 bits: a zero high half allows the
        // full unsigned range, and an all-ones high half needs the top bit of lo set, so that lo
        // alone is the same negative number.
        if (hi == 0) return Value(static_cast<unsigned long long>(lo));
        if (hi == ~uint64_t(0) && (lo >> 63)) return Value(static_cast<long long>(int64_t(lo)));
        Throw(fmt::format("integer at offset {} does not fit in 64 bits", off));
      }
      case 0x2: {
        if (low == 2) {
          Need(pos, 4, 1, "real", off);
          uint32_t bits = uint32_t(ReadBE(data_ + pos, 4));
          float f;
          std::memcpy(&f, &bits, 4);
          return Value(double(f));
        }
        if (low == 3) {
          Need(pos, 8, 1, "real", off);
          uint64_t bits = ReadBE(data_ + pos, 8);
          double d;
          std::memcpy(&d, &bits, 8);
          return Value(d);
        }
        break;
      }
      case 0x3: {
        if (m != 0x33) break;
        Need(pos, 8, 1, "date", off);
        uint64_t bits = ReadBE(data_ + pos, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        // Stored dates count from 2001, Date from 1970, so a stored 0.0 becomes 978307200.
        return Value(Date{d + kAppleEpoch});
      }
      case 0x4: {
        uint64_t n = ReadCount(low, pos);
        Need(pos, n, 1, "data", off);
        // Comes after the bounds check and before the copy, so repeated references to one large
        // blob are charged before memory is taken.
        Spend(n / 16);
        return Value(Bytes(data_ + pos, data_ + pos + n));
      }
      case 0x5:
      case 0x6: {
        std::string s;
        // The result can be ignored, as the case labels already establish a string type.
        // ReadString starts again from ref and parses the count itself.
        ReadString(ref, s);
        return Value(std::move(s));
      }
      case 0x8: {
        // Here the nibble is the width minus one: 0x80 has one byte, 0x87 has eight.
        size_t w = size_t(low) + 1;
        if (w > 8) break;
        Need(pos, w, 1, "uid", off);
        return Value(Uid{ReadBE(data_ + pos, w)});
      }
      case 0xA:
        return ReadArray(ref, off, low, pos, depth);
      case 0xD:
        return ReadDict(ref, off, low, pos, depth);
      default:
        break;
    }
    Throw(fmt::format("unsupported object type 0x{:02x} at offset {}", m, off));
  }

  // Marks a container as open; the caller clears the mark once its children are read. Just the
  // containers on the current path are marked, so two siblings may share an object while a
  // container inside itself is rejected. After a throw the marks stay set, and the reader is
  // discarded.
  void Enter(uint64_t ref, int depth) {
    if (depth >= kMaxDepth) Throw(fmt::format("nesting deeper than {} levels", kMaxDepth));
    if (visiting_[size_t(ref)]) Throw(fmt::format("reference cycle through object {}", ref));
    visiting_[size_t(ref)] = 1;
  }

  Value ReadArray(uint64_t ref, uint64_t off, uint8_t low, uint64_t pos, int depth) {
    uint64_t n = ReadCount(low, pos);
    // Must precede the reserve below: it limits n to what the input can hold.
    Need(pos, n, refSize_, "array", off);
    Enter(ref, depth);
    Array a;
    a.reserve(size_t(n));
    const uint8_t* p = data_ + pos;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t at = pos + i * refSize_;
      a.push_back(ReadObject(ReadRef(p + i * refSize_, at), depth + 1));
    }
    visiting_[size_t(ref)] = 0;
    return Value(std::move(a));
  }

  Value ReadDict(uint64_t ref, uint64_t off, uint8_t low, uint64_t pos, int depth) {
    uint64_t n = ReadCount(low, pos);
    // Keeps 2 * n in the next line from wrapping to a small number that would pass the check.
    if (n > std::numeric_limits<uint64_t>::max() / 2) Throw(fmt::format("dict at offset {} too large", off));
    Need(pos, 2 * n, refSize_, "dict", off);
    Enter(ref, depth);
    Dict d;
    d.Reserve(size_t(n));
    const uint8_t* keys = data_ + pos;
    // All key references come first, then all value references, so entry i has its value n
    // references after its key.
    const uint8_t* vals = keys + n * refSize_;
    // One buffer serves all keys of this dictionary. Nested dictionaries have their own, so key is
    // intact when the value returns.
    std::string key;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t kat = pos + i * refSize_;
      uint64_t kref = ReadRef(keys + i * refSize_, kat);
      if (!ReadString(kref, key)) Throw(fmt::format("dict key at offset {} is not a string", kat));
      uint64_t vat = pos + (n + i) * refSize_;
      d.Set(key, ReadObject(ReadRef(vals + i * refSize_, vat), depth + 1));
    }
    visiting_[size_t(ref)] = 0;
    return Value(std::move(d));
  }

  const uint8_t* data_;
  size_t size_;
  // Bytes per table entry and per reference, each 1 to 8 once Run has checked them.
  uint8_t offSize_ = 0, refSize_ = 0;
  // objectsEnd_ is the exclusive end of object data.
  uint64_t numObjects_ = 0, tableOff_ = 0, objectsEnd_ = 0;
  uint64_t budget_ = 0;
  // One flag per object, indexed by reference.
  std::vector<uint8_t> visiting_;
};

// ---- writer ----

inline size_t IntWidth(uint64_t v) {
  // Widths are limited to 1, 2, 4 and 8 because integer markers store a power of two: 300 takes
  // two bytes, 70000 takes four.
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFFu) return 4;
  return 8;
}

// Count and WriteString must agree on this answer, since it decides how much room a string was
// given.
inline bool IsAscii(const std::string& s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i)
    if (p[i] & 0x80) return false;
  return true;
}

// Encodes in two passes. Count finds the number of objects and a size bound, and Write then fills
// the buffer through p_ without bounds checks. The totals accumulate and out_ is moved away, so an
// instance serves one Run.
class BinaryWriter {
 public:
  Bytes Run(const Value& root) {
    Count(root);
    // The largest reference is numObjects_ - 1, and the root makes the count at least 1. So 256
    // objects still use one-byte references and 257 use two.
    refSize_ = IntWidth(numObjects_ - 1);
    // An upper bound of the object area: payloads, at most 10 bytes of marker and count per object,
    // the references; the offset table is added once its width is known.
    size_t bound = 8 + payload_ + numObjects_ * 10 + refs_ * refSize_;
    // Sized once before Write, so p_ stays valid throughout that pass.
    out_.resize(bound);
    p_ = out_.data();
    std::memcpy(p_, kMagic, 8);
    p_ += 8;
    offsets_.resize(numObjects_);
    Write(root);
    size_t tableOff = size_t(p_ - out_.data());
    // The table lies after every object, so a width that holds tableOff holds each offset too.
    size_t offSize = IntWidth(tableOff);
    size_t used = tableOff;
    // Drops the unused slack and adds table and trailer. The resize may reallocate, hence the new
    // p_.
    out_.resize(used + numObjects_ * offSize + kTrailerSize);
    p_ = out_.data() + used;
    for (uint64_t o : offsets_) PutBE(o, offSize);
    std::memset(p_, 0, 6);
    p_[6] = uint8_t(offSize);
    p_[7] = uint8_t(refSize_);
    p_ += 8;
    PutBE(numObjects_, 8);
    // The top object is number 0, because Write numbers the root first.
    PutBE(0, 8);
    PutBE(tableOff, 8);
    // out_ is a member, so without the explicit move it would be copied.
    return std::move(out_);
  }

 private:
  // Must mirror Write: each object written there takes one slot of offsets_, and payload_ must not
  // fall short of the bytes emitted. Equal values or keys are not merged.
  void Count(const Value& v) {
    ++numObjects_;
    switch (v.kind()) {
      case Kind::String: {
        const std::string& s = *v.AsString();
        payload_ += IsAscii(s) ? s.size() : 2 * s.size();  // UTF-16 units never outnumber UTF-8 bytes
        break;
      }
      case Kind::Data:
        payload_ += v.AsData()->size();
        break;
      case Kind::Signed:
      case Kind::Unsigned:
        // Reserves the widest form; shorter integers leave slack that Run trims.
        payload_ += 16;
        break;
      case Kind::Real:
      case Kind::Date:
      case Kind::Uid:
        payload_ += 8;
        break;
      case Kind::Array:
        refs_ += v.AsArray()->size();
        for (const Value& e : *v.AsArray()) Count(e);
        break;
      case Kind::Dict:
        // Each entry needs two references and two objects, its key and its value.
        refs_ += 2 * v.AsDict()->size();
        for (const auto& [k, e] : *v.AsDict()) {
          ++numObjects_;
          payload_ += IsAscii(k) ? k.size() : 2 * k.size();
          Count(e);
        }
        break;
      case Kind::Bool:
        break;
    }
  }

  void PutBE(uint64_t v, size_t n) {
    for (size_t i = n; i-- > 0;) {
      p_[i] = uint8_t(v);
      v >>= 8;
    }
    p_ += n;
  }

  void Marker(uint8_t type, uint64_t count) {
    // 15 itself needs the long form, since nibble 0xF is the flag for it. A string of 300 ASCII
    // bytes starts 5F 11 01 2C.
    if (count < 15) {
      *p_++ = uint8_t(type << 4 | count);
      return;
    }
    *p_++ = uint8_t(type << 4 | 0xF);
    size_t w = IntWidth(count);
    *p_++ = uint8_t(0x10 | (w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3));
    PutBE(count, w);
  }

  void WriteString(const std::string& s) {
    if (IsAscii(s)) {
      Marker(0x5, s.size());
      std::memcpy(p_, s.data(), s.size());
      p_ += s.size();
      return;
    }
    // Converted in full first, because the marker needs the number of units, which differs from
    // the byte count.
    utf16_.clear();
    const uint8_t* b = reinterpret_cast<const uint8_t*>(s.data());
    for (size_t i = 0; i < s.size();) {
      size_t len;
      int32_t cp = DecodeUtf8(b + i, s.size() - i, len);
      // A malformed byte comes back with len 1, so the loop advances and each such byte becomes
      // one U+FFFD. Its two output bytes stay within the two per input byte that Count reserved.
      if (cp < 0) cp = 0xFFFD;
      i += len;
      if (cp >= 0x10000) {
        // U+1F600 leaves c = 0xF600, giving 0xD800 + 0x3D = D83D and 0xDC00 + 0x200 = DE00.
        uint32_t c = uint32_t(cp) - 0x10000;
        utf16_.push_back(uint16_t(0xD800 + (c >> 10)));
        utf16_.push_back(uint16_t(0xDC00 + (c & 0x3FF)));
      } else {
        utf16_.push_back(uint16_t(cp));
      }
    }
    Marker(0x6, utf16_.size());
    for (uint16_t u : utf16_) {
      *p_++ = uint8_t(u >> 8);
      *p_++ = uint8_t(u);
    }
  }

  void PutDouble(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    PutBE(bits, 8);
  }

  void Write(const Value& v) {
    // The object takes its number and offset before any byte of it is written; containers rely on
    // this to know a child's number in advance.
    offsets_[next_++] = uint64_t(p_ - out_.data());
    switch (v.kind()) {
      case Kind::Bool:
        *p_++ = *v.AsBool() ? 0x09 : 0x08;
        break;
      case Kind::Signed: {
        int64_t i = *v.AsSigned();
        // Negative numbers take the full eight bytes, because shorter integers read back as
        // unsigned.
        if (i < 0) {
          *p_++ = 0x13;
          PutBE(uint64_t(i), 8);
        } else {
          WriteUnsigned(uint64_t(i));
        }
        break;
      }
      case Kind::Unsigned:
        WriteUnsigned(*v.AsUnsigned());
        break;
      case Kind::Real:
        *p_++ = 0x23;
        PutDouble(*v.AsReal());
        break;
      case Kind::Date:
        *p_++ = 0x33;
        PutDouble(v.AsDate()->unixSeconds - kAppleEpoch);
        break;
      case Kind::Data: {
        const Bytes& b = *v.AsData();
        Marker(0x4, b.size());
        // An empty vector may have a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!b.empty()) std::memcpy(p_, b.data(), b.size());
        p_ += b.size();
        break;
      }
      case Kind::String:
        WriteString(*v.AsString());
        break;
      case Kind::Uid: {
        uint64_t u = v.AsUid()->value;
        size_t w = IntWidth(u);
        *p_++ = uint8_t(0x80 | (w - 1));
        PutBE(u, w);
        break;
      }
      case Kind::Array: {
        const Array& a = *v.AsArray();
        Marker(0xA, a.size());
        // Leaves room for the references and fills them in as the children are numbered.
        size_t slots = size_t(p_ - out_.data());
        p_ += a.size() * refSize_;
        for (size_t i = 0; i < a.size(); ++i) {
          // next_ is the number that the following Write will take, so the patch must come first.
          PatchRef(slots + i * refSize_, next_);
          Write(a[i]);
        }
        break;
      }
      case Kind::Dict: {
        const Dict& d = *v.AsDict();
        size_t n = d.size();
        Marker(0xD, n);
        size_t slots = size_t(p_ - out_.data());
        p_ += 2 * n * refSize_;
        size_t i = 0;
        // Keys are all written before the values, matching the layout of the references. For a
        // root dictionary of two entries, the keys are objects 1 and 2 and the first value is 3.
        for (const auto& e : d) {
          PatchRef(slots + i++ * refSize_, next_);
          // Keys go straight to WriteString, so their offset is recorded here instead of in Write.
          offsets_[next_++] = uint64_t(p_ - out_.data());
          WriteString(e.first);
        }
        i = 0;
        for (const auto& e : d) {
          PatchRef(slots + (n + i++) * refSize_, next_);
          Write(e.second);
        }
        break;
      }
    }
  }

  void WriteUnsigned(uint64_t u) {
    // From 2^63 on, the eight-byte form would read back as negative, so the value goes into 16
    // bytes with a zero high half.
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) {
      *p_++ = 0x14;
      PutBE(0, 8);
      PutBE(u, 8);
      return;
    }
    size_t w = IntWidth(u);
    *p_++ = uint8_t(0x10 | (w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3));
    PutBE(u, w);
  }

  // Stores a reference at an absolute position and leaves p_ where it is.
  void PatchRef(size_t at, uint64_t ref) {
    uint8_t* q = out_.data() + at;
    for (size_t i = refSize_; i-- > 0;) {
      q[i] = uint8_t(ref);
      ref >>= 8;
    }
  }

  Bytes out_;
  uint8_t* p_ = nullptr;
  uint64_t numObjects_ = 0, next_ = 0;
  size_t payload_ = 0, refs_ = 0;
  size_t refSize_ = 1;
  std::vector<uint64_t> offsets_;
  std::vector<uint16_t> utf16_;
};

}  // namespace

Format DetectFormat(std::span<const uint8_t> bytes) {
  // Input that is shorter or starts otherwise, even empty input, counts as XML and is left to that
  // decoder to judge.
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kMagic, 8) == 0) return Format::Binary;
  return Format::XML;
}

Result<Value> DecodeBinary(std::span<const uint8_t> bytes) {
  // Turns the reader's exceptions into a failed Result and adds the prefix that its messages lack.
  try {
    return BinaryReader(bytes.data(), bytes.size()).Run();
  } catch (const BinError& e) {
    return Fail("plist: " + e.message);
  } catch (const std::bad_alloc&) {
    return Fail("plist: out of memory decoding binary data");
  }
}

Bytes EncodeBinary(const Value& v) { return BinaryWriter().Run(v); }

Result<Value> Decode(std::span<const uint8_t> bytes) {
  if (DetectFormat(bytes) == Format::Binary) return DecodeBinary(bytes);
  return DecodeXML(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<Value> Decode(std::string_view bytes) {
  return Decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace ql::plist
