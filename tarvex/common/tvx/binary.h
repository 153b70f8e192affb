#pragma once

// The primitive encodings of the engine's binary files: varints (7 bits per byte, least
// significant group first, top bit set when another byte follows, at most 10 bytes), big-endian
// fixed-size integers, and lists made of a varint count followed by the elements.
//
// `ByteReader` reads them from a span of bytes it does not own; every read checks the bytes left
// and fails with an error instead of reading past the end. The Append* functions write them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"

namespace tarvex::common::tvx {

// The failure of a read that needs more bytes than are left.
using ::tarvex::ErrUnexpectedEnd;

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  size_t Offset() const { return pos_; }
  size_t Remaining() const { return data_.size() - pos_; }

  Result<uint8_t> ReadByte();
  Result<uint16_t> ReadUint16();
  Result<uint64_t> ReadUint64();
  // Fails on a varint longer than 10 bytes or one whose value does not fit 64 bits.
  Result<uint64_t> ReadVarint();
  // The next `n` bytes, which stay owned by the caller's buffer.
  Result<std::span<const uint8_t>> ReadBytes(size_t n);

  // A list count: a varint that must not exceed `max_count`, nor the number of elements of
  // `element_size` bytes that the remaining input can still hold. Failures read
  // "slice length: " and the cause.
  Result<size_t> ReadCount(size_t element_size, size_t max_count);

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

void AppendByte(std::vector<uint8_t>* out, uint8_t v);
void AppendUint16(std::vector<uint8_t>* out, uint16_t v);
void AppendUint64(std::vector<uint8_t>* out, uint64_t v);
void AppendVarint(std::vector<uint8_t>* out, uint64_t v);
void AppendBytes(std::vector<uint8_t>* out, std::span<const uint8_t> bytes);

}  // namespace tarvex::common::tvx
