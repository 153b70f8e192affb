/*
 * Reads and writes the primitive values of the binary format. The reads of one reader share a
 * single position, and each checks the bytes left before it takes any. A failed fixed-size read
 * leaves the position where it was, while a failed varint or count has already used up bytes, so
 * it cannot be retried from the same place. The append functions add to the end of the caller's
 * vector.
 */
#include "tarvex/common/tvx/binary.h"

#include <string>

#include "tarvex/common/binary.h"

namespace tarvex::common::tvx {

Result<uint8_t> ByteReader::ReadByte() {
  if (Remaining() < 1) return ErrUnexpectedEnd();
  return data_[pos_++];
}

Result<uint16_t> ByteReader::ReadUint16() {
  if (Remaining() < 2) return ErrUnexpectedEnd();
  uint16_t v = common::LoadBig16(data_.data() + pos_);
  pos_ += 2;
  return v;
}

Result<uint64_t> ByteReader::ReadUint64() {
  if (Remaining() < 8) return ErrUnexpectedEnd();
  uint64_t v = common::LoadBig64(data_.data() + pos_);
  pos_ += 8;
  return v;
}

// Collects 7 bits per byte, lowest group first. For 0x80 0x01 the first byte gives 0 and asks for
// more, the second gives 1 << 7, so the result is 128.
Result<uint64_t> ByteReader::ReadVarint() {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (Remaining() < 1) return ErrUnexpectedEnd();
    uint8_t b = data_[pos_++];
    // The tenth byte may only carry the single top bit of a 64-bit value.
    if (i == 9 && b > 1) return Error::New("varint overflows 64 bits");
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return Error::New("varint overflows 64 bits");
}

Result<std::span<const uint8_t>> ByteReader::ReadBytes(size_t n) {
  if (Remaining() < n) return ErrUnexpectedEnd();
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<size_t> ByteReader::ReadCount(size_t element_size, size_t max_count) {
  auto count = ReadVarint();
  if (!count.ok()) return Error::Wrap("slice length", count.error());
  if (*count > max_count) {
    return Error::Wrap("slice length",
                       Error::New(std::to_string(*count) + " elements exceed the limit"));
  }
  // Dividing the bytes left, instead of multiplying the count, cannot overflow. An element size of
  // 0 skips this check.
  if (element_size != 0 && *count > Remaining() / element_size) {
    return Error::Wrap("slice length",
                       Error::New(std::to_string(*count) + " elements exceed the data left"));
  }
  return static_cast<size_t>(*count);
}

void AppendByte(std::vector<uint8_t>* out, uint8_t v) { out->push_back(v); }

void AppendUint16(std::vector<uint8_t>* out, uint16_t v) { common::AppendBig16(*out, v); }

void AppendUint64(std::vector<uint8_t>* out, uint64_t v) { common::AppendBig64(*out, v); }

// 300 is written as 0xac 0x02: the low seven bits 0x2c with the top bit set, then 300 >> 7 = 2.
void AppendVarint(std::vector<uint8_t>* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<uint8_t>(v));
}

void AppendBytes(std::vector<uint8_t>* out, std::span<const uint8_t> bytes) {
  out->insert(out->end(), bytes.begin(), bytes.end());
}

}  // namespace tarvex::common::tvx
