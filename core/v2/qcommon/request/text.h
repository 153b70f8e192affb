#pragma once

// Small text helpers for header values, comment lines and subscription keys: ASCII white space
// and ASCII case only, as HTTP header texts use them.

#include <cctype>
#include <string>
#include <string_view>

#include "tarvex/common/strings.h"

namespace core::v2::qcommon::request {

// `text` without leading and trailing white space (blank, tab, CR, LF, VT, FF).
inline std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// `text` with A-Z lower-cased.
inline std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = tarvex::common::AsciiLower(c);
  return out;
}

}  // namespace core::v2::qcommon::request
