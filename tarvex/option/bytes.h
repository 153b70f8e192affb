#pragma once

// `Bytes`: raw bytes (Hysteria `auth`, WireGuard `reserved`). Read from a base64 text (standard
// alphabet with padding; line breaks ignored) or from an array of numbers 0-255; written as
// base64 text; left out when empty.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/option/codec.h"

namespace tarvex::option {

// Standard base64 with padding.
std::string EncodeBase64(const std::vector<uint8_t>& data);
// Standard base64 with padding; "\r" and "\n" are skipped. A bad character, a missing or
// misplaced "=" and a cut-off group give "illegal base64 data at input byte <n>" (n counts
// bytes of `text` from 0).
Result<std::vector<uint8_t>> DecodeBase64(std::string_view text);

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<uint8_t> data) : data_(std::move(data)) {}

  const std::vector<uint8_t>& data() const { return data_; }
  std::vector<uint8_t>& mutable_data() { return data_; }
  size_t size() const { return data_.size(); }

  // A text is decoded as base64; an array is read element by element as 8-bit numbers.
  Status UnmarshalJSON(const Json& j, JsonPath& path);
  Result<Json> MarshalJSON() const { return Json(EncodeBase64(data_)); }
  bool IsEmpty() const { return data_.empty(); }
  friend bool operator==(const Bytes&, const Bytes&) = default;

 private:
  std::vector<uint8_t> data_;
};

}  // namespace tarvex::option
