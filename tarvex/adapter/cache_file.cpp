#include "tarvex/adapter/cache_file.h"

#include <algorithm>

namespace tarvex::adapter {

namespace {

const Error& ErrEndOfData() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

void AppendUvarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Reads from the front of `data`, consuming what it reads.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  Result<uint8_t> Byte() {
    if (data_.empty()) return ErrEndOfData();
    uint8_t b = data_[0];
    data_ = data_.subspan(1);
    return b;
  }

  Result<uint64_t> Uvarint() {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      TVX_ASSIGN_OR_RETURN(uint8_t b, Byte());
      if (i == 9 && b > 1) break;
      v |= uint64_t{b & 0x7fu} << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    return Error::New("varint overflows a 64-bit integer");
  }

  Result<std::span<const uint8_t>> Bytes(uint64_t n) {
    if (n > data_.size()) return ErrEndOfData();
    auto out = data_.first(static_cast<size_t>(n));
    data_ = data_.subspan(static_cast<size_t>(n));
    return out;
  }

  Result<int64_t> BigInt64() {
    TVX_ASSIGN_OR_RETURN(auto b, Bytes(8));
    uint64_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    return static_cast<int64_t>(v);
  }

 private:
  std::span<const uint8_t> data_;
};

}  // namespace

std::vector<uint8_t> SavedRuleSet::MarshalBinary() const {
  std::vector<uint8_t> out;
  out.reserve(1 + 10 + content.size() + 8 + 10 + last_etag.size());
  out.push_back(1);
  AppendUvarint(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  auto seconds = std::chrono::floor<std::chrono::seconds>(last_updated.time_since_epoch()).count();
  auto u = static_cast<uint64_t>(static_cast<int64_t>(seconds));
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(u >> shift));
  AppendUvarint(out, last_etag.size());
  out.insert(out.end(), last_etag.begin(), last_etag.end());
  return out;
}

Status SavedRuleSet::UnmarshalBinary(std::span<const uint8_t> data) {
  Reader r(data);
  TVX_ASSIGN_OR_RETURN(uint8_t version, r.Byte());
  (void)version;  // every version reads as version 1
  TVX_ASSIGN_OR_RETURN(uint64_t content_length, r.Uvarint());
  TVX_ASSIGN_OR_RETURN(auto content_bytes, r.Bytes(content_length));
  TVX_ASSIGN_OR_RETURN(int64_t seconds, r.BigInt64());
  TVX_ASSIGN_OR_RETURN(uint64_t etag_length, r.Uvarint());
  TVX_ASSIGN_OR_RETURN(auto etag_bytes, r.Bytes(etag_length));

  // Seconds beyond what the clock can hold are clamped rather than overflowed.
  using Clock = std::chrono::system_clock;
  constexpr auto kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  int64_t clamped = std::clamp<int64_t>(seconds, -kMaxSeconds, kMaxSeconds);

  content.assign(content_bytes.begin(), content_bytes.end());
  last_updated =
      Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(clamped)));
  last_etag.assign(etag_bytes.begin(), etag_bytes.end());
  return Ok();
}

}  // namespace tarvex::adapter
