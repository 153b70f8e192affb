#pragma once

// Small text helpers shared by the parsers of protocol texts (header names, tokens, keys).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarvex::common {

// `c` with an upper-case ASCII letter lowered; every other byte unchanged.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether `a` and `b` are equal without regard to ASCII letter case. Bytes that are not ASCII
// letters compare as themselves.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The bytes of `text`, for writing a protocol text to a stream.
inline std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// JSON text with "<", ">" and "&" written as \u003c, \u003e and \u0026, so the text can sit
// inside an HTML page. Outside strings JSON has none of the three, so one plain pass is exact.
inline std::string EscapeJsonHTML(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace tarvex::common
