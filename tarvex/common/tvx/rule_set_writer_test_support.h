#pragma once

// A writer of binary rule-set files for tests: it lays files out as the reader expects them
// (magic, version, zlib body) so tests can make fixtures of any shape, malformed ones included.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tarvex/common/ipset/ip_set.h"
#include "tarvex/common/tvx/binary.h"
#include "tarvex/common/tvx/rule_set_reader.h"
#include "tarvex/common/tvx/succinct_set.h"

namespace tarvex::common::tvx::testing {

// Body building blocks.
class BodyWriter {
 public:
  BodyWriter& Byte(uint8_t v) {
    AppendByte(&out_, v);
    return *this;
  }
  BodyWriter& Varint(uint64_t v) {
    AppendVarint(&out_, v);
    return *this;
  }
  BodyWriter& U64(uint64_t v) {
    AppendUint64(&out_, v);
    return *this;
  }
  BodyWriter& Text(const std::string& s) {
    AppendVarint(&out_, s.size());
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  BodyWriter& TextList(uint8_t type, const std::vector<std::string>& items) {
    Byte(type).Varint(items.size());
    for (const auto& s : items) Text(s);
    return *this;
  }
  BodyWriter& Uint16List(uint8_t type, const std::vector<uint16_t>& items) {
    Byte(type).Varint(items.size());
    for (uint16_t v : items) AppendUint16(&out_, v);
    return *this;
  }
  BodyWriter& DomainSet(uint8_t type, const SuccinctDomainSet& set) {
    Byte(type);
    set.Write(&out_);
    return *this;
  }
  BodyWriter& Address(const IPAddr& a) {
    std::vector<uint8_t> bytes;
    if (a.Is4()) {
      auto raw = a.As4();
      bytes.assign(raw.begin(), raw.end());
    } else {
      auto raw = a.As16();
      bytes.assign(raw.begin(), raw.end());
    }
    Varint(bytes.size());
    AppendBytes(&out_, bytes);
    return *this;
  }
  // An IP set of the given ranges, in the order given.
  BodyWriter& IPRanges(uint8_t type, const std::vector<ipset::IPRange>& ranges) {
    Byte(type).Byte(1).U64(ranges.size());
    if (ranges.empty()) Varint(0);
    for (const auto& r : ranges) Address(r.first).Address(r.last);
    return *this;
  }
  BodyWriter& EndRule(bool invert = false) { return Byte(kItemFinal).Byte(invert ? 1 : 0); }
  BodyWriter& Raw(const std::vector<uint8_t>& bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }

  const std::vector<uint8_t>& bytes() const { return out_; }

 private:
  std::vector<uint8_t> out_;
};

inline std::vector<uint8_t> Deflate(const std::vector<uint8_t>& body) {
  uLongf size = compressBound(body.size());
  std::vector<uint8_t> out(size);
  compress2(out.data(), &size, body.data(), body.size(), Z_BEST_COMPRESSION);
  out.resize(size);
  return out;
}

// Magic, version and the compressed body.
inline std::vector<uint8_t> FileOf(const std::vector<uint8_t>& body, uint8_t version = 2) {
  std::vector<uint8_t> out = {'T', 'V', 'X', version};
  auto z = Deflate(body);
  out.insert(out.end(), z.begin(), z.end());
  return out;
}

}  // namespace tarvex::common::tvx::testing
