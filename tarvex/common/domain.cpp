/*
 * Checks a domain name in one pass over its bytes, tracking the previous character and the current
 * label's length, without allocating or changing the text.
 */
#include "tarvex/common/domain.h"

namespace tarvex {

bool IsValidDomainName(std::string_view s) {
  if (s == ".") return true;
  size_t len = s.size();
  if (len == 0 || len > 254) return false;
  if (len == 254 && s.back() != '.') return false;

  bool non_numeric = false;
  // Starting as if after a dot makes a leading "." or "-" fail like one inside the name.
  char last = '.';
  size_t label_len = 0;
  for (size_t i = 0; i < len; ++i) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      non_numeric = true;
      ++label_len;
    } else if (c >= '0' && c <= '9') {
      ++label_len;
    } else if (c == '-') {
      if (last == '.') return false;  // label starts with '-'
      ++label_len;
      non_numeric = true;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;  // empty label or label ends with '-'
      if (label_len > 63 || label_len == 0) return false;
      label_len = 0;
    } else {
      return false;
    }
    last = c;
  }
  // A last label without a final dot is measured only here.
  if (last == '-' || label_len > 63) return false;
  return non_numeric;
}

}  // namespace tarvex
