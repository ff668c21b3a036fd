/*
 * Implements the in-memory reader and writer and the exact reads built on Reader::Read, which may
 * return less than asked. ReadFrame fills a fixed header with ReadFull, has the callback find the
 * body length, then lets ReadN collect the body. ReadFull passes its failures through EndOfRead,
 * while ReadN hands on the reader's own error.
 */
#include "platform/base/io.h"

#include <algorithm>
#include <cstring>

namespace ql::io {

Result<size_t> BytesReader::Read(std::span<uint8_t> buf) {
  // Tested before the end check, so an empty buffer gets 0 even when all bytes are consumed.
  if (buf.empty()) return size_t{0};
  if (pos_ >= data_.size()) return Fail(ErrEndOfStream());
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status Writer::WritePieces(std::span<const std::span<const uint8_t>> pieces, size_t* failed) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (auto st = WriteAll(pieces[i]); !st) {
      if (failed) *failed = i;
      return st;
    }
  }
  return {};
}

Status BytesWriter::WriteAll(std::span<const uint8_t> data) {
  bytes.insert(bytes.end(), data.begin(), data.end());
  writeSizes.push_back(data.size());
  return {};
}

const Error& ErrUnexpectedEOF() {
  static const Error e("unexpected EOF", ErrEndOfStream());
  return e;
}

Error EndOfRead(const Error& readerError, size_t got) {
  if (!Is(readerError, ErrEndOfStream())) return readerError;
  // ErrUnexpectedEOF has ErrEndOfStream as its cause, so a reader reporting either one is judged
  // by got alone.
  return got == 0 ? ErrEndOfStream() : ErrUnexpectedEOF();
}

Status ReadFull(Reader& r, std::span<uint8_t> buf, size_t* got) {
  size_t done = 0;
  Status st;
  while (done < buf.size()) {
    auto n = r.Read(buf.subspan(done));
    if (!n || *n == 0) {
      st = Fail(EndOfRead(n ? ErrEndOfStream() : n.error(), done));
      break;
    }
    done += *n;
  }
  if (got) *got = done;
  return st;
}

Status ReadN(Reader& r, size_t n, std::vector<uint8_t>& out, size_t firstPiece) {
  out.clear();
  // A first piece of 0 would ask for an empty read, whose 0 bytes count as the end.
  firstPiece = std::max<size_t>(firstPiece, 1);
  while (out.size() < n) {
    const size_t old = out.size();
    // For n = 200000 and a first piece of 65536, full reads ask for 65536, 65536 and then the
    // remaining 68928.
    const size_t piece = std::min(n - old, std::max(old, firstPiece));
    out.resize(old + piece);
    auto got = r.Read(std::span<uint8_t>(out.data() + old, piece));
    if (!got || *got == 0) {
      out.resize(old);
      if (!got) return Fail(std::move(got).error());
      return Fail(ErrEndOfStream());
    }
    out.resize(old + std::min(*got, piece));
  }
  return {};
}

Status ReadFrame(Reader& r, std::span<uint8_t> header, const FrameLength& bodyLength, std::vector<uint8_t>& body,
                 FrameStage* stage) {
  auto at = [&](FrameStage s) {
    if (stage) *stage = s;
  };
  body.clear();
  // The stage is set before each step, so an early return leaves it naming the step that failed.
  at(FrameStage::Header);
  TRY(ReadFull(r, header));
  at(FrameStage::Length);
  const size_t n = TRY(bodyLength(header));
  at(FrameStage::Body);
  return ReadN(r, n, body);
}

}  // namespace ql::io
