// Byte sources and sinks shared by the codecs and the streams: one Reader/Writer pair, readers
// and writers over memory, and the two exact reads every framed protocol needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/error.h"

namespace ql::io {

// A byte source. Read fills a prefix of `buf` and returns how many bytes it gave (at least one
// for a non-empty buffer); the end of the stream is the error ErrEndOfStream().
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// A byte sink. WriteAll writes all of `data` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status WriteAll(std::span<const uint8_t> data) = 0;
  // The pieces in order, each as its own WriteAll would write it (the default makes exactly those
  // calls); a writer that frames its writes may send them all at once (HTTP/2 sends the frames of
  // a message in one write). On failure *failed (when given) is the index of the piece that failed.
  virtual Status WritePieces(std::span<const std::span<const uint8_t>> pieces, size_t* failed = nullptr);
};

// Reads from memory; the caller keeps the bytes alive.
class BytesReader : public Reader {
 public:
  explicit BytesReader(std::span<const uint8_t> data) : data_(data) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Appends to a memory buffer and counts the writes (framings that promise a number of writes
// are checked with it).
class BytesWriter : public Writer {
 public:
  Status WriteAll(std::span<const uint8_t> data) override;
  std::vector<uint8_t> bytes;
  std::vector<size_t> writeSizes;
};

// "unexpected EOF": the stream ended inside something it had started. Is(.., ErrEndOfStream())
// holds for it.
const Error& ErrUnexpectedEOF();

// The end of a read that stopped after `got` of the wanted bytes, told apart the usual way: the
// end of the stream (a reader error for which Is(.., ErrEndOfStream()) holds) becomes
// ErrEndOfStream() when nothing had arrived and ErrUnexpectedEOF() otherwise; other errors stay
// as they are.
Error EndOfRead(const Error& readerError, size_t got);

// Fills all of buf. Fails as EndOfRead says; a read that gives no byte counts as the end.
// *got (when given) receives the bytes read, also on failure.
Status ReadFull(Reader& r, std::span<uint8_t> buf, size_t* got = nullptr);

// The first piece of a growing read.
inline constexpr size_t kReadPiece = 64 * 1024;

// Reads exactly n bytes into out (replacing what it held). out grows as bytes arrive, a piece of
// at most max(firstPiece, bytes so far) at a time, so an announced length costs only what was
// really sent. On failure out holds the bytes that did arrive and the error is the reader's own
// (ErrEndOfStream() for a read that gave no byte); EndOfRead(error, out.size()) turns it into
// ReadFull's form.
Status ReadN(Reader& r, size_t n, std::vector<uint8_t>& out, size_t firstPiece = kReadPiece);

// Where a length-prefixed frame read stopped.
enum class FrameStage { Header, Length, Body };

// Finds the body's length in a frame's header; refuses a length out of bounds with its own error.
using FrameLength = std::function<Result<size_t>(std::span<const uint8_t> header)>;

// Reads one length-prefixed frame: all of `header` (failing as ReadFull does), then the body of
// the length bodyLength finds there, as ReadN reads it (so the announced length costs only what
// arrives). *stage (when given) says where a failure happened; after a failed body read `body`
// holds what did arrive, for the caller's error text.
Status ReadFrame(Reader& r, std::span<uint8_t> header, const FrameLength& bodyLength, std::vector<uint8_t>& body,
                 FrameStage* stage = nullptr);

}  // namespace ql::io
