#pragma once

// HTTP tokens (RFC 9110 §5.6.2): method names and header field names.

#include <string_view>

namespace tarvex {

inline bool IsHTTPTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// A non-empty run of token characters.
inline bool IsHTTPToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsHTTPTokenChar(c)) return false;
  }
  return true;
}

}  // namespace tarvex
