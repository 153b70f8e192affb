#pragma once

// The engine's binary encodings, over byte spans: unsigned varints (7 bits per byte, least
// significant group first, top bit set when more bytes follow), big-endian fixed-size numbers,
// texts and byte strings as a varint length followed by the bytes, lists as a varint count
// followed by the elements.
//
// `BinaryReader` reads from a span it does not own and fails cleanly, never reading past the
// end: "unexpected EOF" when the input ends early, "varint overflows a 64-bit integer" for a
// varint longer than 10 bytes or above 2^64-1. Lengths and counts are checked against the bytes
// left before anything is allocated. `BinaryWriter` appends to a byte vector it owns.
// Neither is thread-safe; both are cheap to create.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"

namespace tarvex::common {

using ::tarvex::ErrUnexpectedEOF;
using ::tarvex::ErrVarintOverflow;

// Big-endian fixed-size numbers at a raw position; the caller has checked that the bytes are
// there. Written with shifts, which the compiler turns into one load or store and a byte swap.
constexpr uint16_t LoadBig16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
constexpr uint32_t LoadBig32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
constexpr uint64_t LoadBig64(const uint8_t* p) {
  return uint64_t{LoadBig32(p)} << 32 | LoadBig32(p + 4);
}
constexpr void StoreBig16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
constexpr void StoreBig32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
constexpr void StoreBig64(uint8_t* p, uint64_t v) {
  StoreBig32(p, static_cast<uint32_t>(v >> 32));
  StoreBig32(p + 4, static_cast<uint32_t>(v));
}
inline void AppendBig16(std::vector<uint8_t>& out, uint16_t v) {
  uint8_t b[2];
  StoreBig16(b, v);
  out.insert(out.end(), b, b + 2);
}
inline void AppendBig32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  StoreBig32(b, v);
  out.insert(out.end(), b, b + 4);
}
inline void AppendBig64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  StoreBig64(b, v);
  out.insert(out.end(), b, b + 8);
}

// The most bytes a 64-bit varint takes.
inline constexpr size_t kMaxVarintLen = 10;

// Bytes that `AppendVarint` writes for `v`.
inline size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline void AppendVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

class BinaryReader {
 public:
  explicit BinaryReader(std::span<const uint8_t> data) : data_(data) {}
  BinaryReader(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data), size) {}

  size_t offset() const { return offset_; }
  size_t remaining() const { return data_.size() - offset_; }
  bool empty() const { return remaining() == 0; }
  // The bytes not read yet.
  std::span<const uint8_t> rest() const { return data_.subspan(offset_); }

  Result<uint64_t> ReadVarint() {
    uint64_t value = 0;
    for (size_t i = 0; i < kMaxVarintLen; ++i) {
      if (offset_ >= data_.size()) return ErrUnexpectedEOF();
      uint8_t b = data_[offset_++];
      // The tenth byte carries the top bit only.
      if (i == kMaxVarintLen - 1 && b > 1) return ErrVarintOverflow();
      value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    return ErrVarintOverflow();
  }

  Result<uint8_t> ReadU8() { return ReadBig<uint8_t>(); }
  Result<uint16_t> ReadU16() { return ReadBig<uint16_t>(); }
  Result<uint32_t> ReadU32() { return ReadBig<uint32_t>(); }
  Result<uint64_t> ReadU64() { return ReadBig<uint64_t>(); }
  Result<bool> ReadBool() {
    TVX_ASSIGN_OR_RETURN(uint8_t b, ReadU8());
    return b != 0;
  }

  // The next `n` bytes, as a view into the input.
  Result<std::span<const uint8_t>> ReadBytes(size_t n) {
    if (n > remaining()) return ErrUnexpectedEOF();
    auto out = data_.subspan(offset_, n);
    offset_ += n;
    return out;
  }
  Status Skip(size_t n) {
    if (n > remaining()) return ErrUnexpectedEOF();
    offset_ += n;
    return Ok();
  }

  // A varint length and that many bytes.
  Result<std::span<const uint8_t>> ReadLengthPrefixed() {
    TVX_ASSIGN_OR_RETURN(uint64_t n, ReadVarint());
    if (n > remaining()) return ErrUnexpectedEOF();
    return ReadBytes(static_cast<size_t>(n));
  }
  Result<std::string> ReadString() {
    TVX_ASSIGN_OR_RETURN(auto bytes, ReadLengthPrefixed());
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  // A varint count of list elements, refused ("unexpected EOF") when the bytes left cannot hold
  // that many elements of at least `min_element_size` bytes each (0 counts as 1), so callers
  // may reserve it.
  Result<size_t> ReadCount(size_t min_element_size = 1) {
    TVX_ASSIGN_OR_RETURN(uint64_t n, ReadVarint());
    if (min_element_size == 0) min_element_size = 1;
    if (n > remaining() / min_element_size) return ErrUnexpectedEOF();
    return static_cast<size_t>(n);
  }

 private:
  template <class U>
  Result<U> ReadBig() {
    if (sizeof(U) > remaining()) return ErrUnexpectedEOF();
    U v = 0;
    for (size_t i = 0; i < sizeof(U); ++i) {
      v = static_cast<U>((static_cast<uint64_t>(v) << 8) | data_[offset_ + i]);
    }
    offset_ += sizeof(U);
    return v;
  }

  std::span<const uint8_t> data_;
  size_t offset_ = 0;
};

class BinaryWriter {
 public:
  BinaryWriter() = default;
  explicit BinaryWriter(std::vector<uint8_t> initial) : out_(std::move(initial)) {}

  void WriteVarint(uint64_t v) { AppendVarint(out_, v); }
  void WriteU8(uint8_t v) { out_.push_back(v); }
  void WriteU16(uint16_t v) { WriteBig(v); }
  void WriteU32(uint32_t v) { WriteBig(v); }
  void WriteU64(uint64_t v) { WriteBig(v); }
  void WriteBool(bool v) { out_.push_back(v ? 1 : 0); }
  void WriteBytes(std::span<const uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  // A varint length and the bytes.
  void WriteLengthPrefixed(std::span<const uint8_t> bytes) {
    WriteVarint(bytes.size());
    WriteBytes(bytes);
  }
  void WriteString(std::string_view text) {
    WriteLengthPrefixed({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }

  const std::vector<uint8_t>& bytes() const { return out_; }
  std::vector<uint8_t> Take() { return std::move(out_); }
  size_t size() const { return out_.size(); }

 private:
  template <class U>
  void WriteBig(U v) {
    for (size_t i = sizeof(U); i > 0; --i) {
      out_.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * (i - 1))));
    }
  }

  std::vector<uint8_t> out_;
};

}  // namespace tarvex::common
