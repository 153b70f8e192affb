#pragma once

// Base64 in its four usual encodings: the standard or the URL-safe alphabet, with or without
// "=" padding. Decoding skips "\r" and "\n" anywhere and reports the first bad input byte as
// "illegal base64 data at input byte <n>" (n counts bytes of the input from 0); unused low bits
// of a last group are not checked.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tarvex/common/error.h"

namespace tarvex::common::base64 {

struct Encoding {
  bool url_safe = false;  // "-" and "_" in place of "+" and "/"
  bool padded = true;     // groups filled up with "="
};
inline constexpr Encoding kStd{false, true};
inline constexpr Encoding kRawStd{false, false};
inline constexpr Encoding kUrl{true, true};
inline constexpr Encoding kRawUrl{true, false};

std::string Encode(std::span<const uint8_t> data, Encoding encoding = kStd);
std::string Encode(std::string_view data, Encoding encoding = kStd);

Result<std::string> Decode(std::string_view text, Encoding encoding = kStd);

}  // namespace tarvex::common::base64
