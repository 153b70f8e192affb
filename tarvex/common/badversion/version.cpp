/*
 * Cuts version texts into pieces with string views, in two independent ways. Parse splits at the
 * first "-", reads the part after it as a pre-release or a commit and the part before it as up to
 * three numbers, turning bad pieces into 0. IsValidSemver strips build metadata, then the
 * pre-release, then demands exactly three numbers, and stops at the first violation. Both walk
 * dotted lists through Before, telling the last piece by its size.
 */
#include "tarvex/common/badversion/version.h"

#include <charconv>

namespace tarvex::common::badversion {
namespace {

// A decimal integer with an optional sign; anything else, or a value that does not fit, is 0.
int64_t Atoi(std::string_view text) {
  // std::from_chars accepts "-" but not "+", so the plus is dropped by hand; "+-5" must then be
  // refused, or it would read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return 0;
  }
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  // The end check refuses trailing text: "3x" parses as 3 but stops before the end, so the result
  // is 0.
  if (text.empty() || ec != std::errc() || ptr != end) return 0;
  return value;
}

// Without `sep`, find gives npos and the whole text comes back; callers take a piece as long as
// its text for the last one.
std::string_view Before(std::string_view text, char sep) { return text.substr(0, text.find(sep)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsIdentifierChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part of a version: digits without a leading zero (0 itself allowed).
bool IsNumber(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; with `numeric_rule`, an all-digit
// identifier must not have a leading zero (pre-release identifiers).
bool IsIdentifierList(std::string_view s, bool numeric_rule) {
  while (true) {
    std::string_view part = Before(s, '.');
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      if (!IsIdentifierChar(c)) return false;
      all_digits = all_digits && IsDigit(c);
    }
    if (numeric_rule && all_digits && !IsNumber(part)) return false;
    if (part.size() == s.size()) return true;
    // Also skips the dot. After "a." an empty text remains, which the next round refuses as an
    // empty identifier.
    s.remove_prefix(part.size() + 1);
  }
}

}  // namespace

ParsedVersion Parse(std::string_view text) {
  ParsedVersion v;
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::string_view version = text;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    version = text.substr(0, dash);
    std::string_view identifier = Before(text.substr(dash + 1), '-');
    // The dot is looked for first: "beta.3" taken by the "beta" branch would pass ".3" to Atoi and
    // lose the number.
    if (size_t dot = identifier.find('.'); dot != std::string_view::npos) {
      v.prerelease_identifier = std::string(identifier.substr(0, dot));
      v.prerelease_number = Atoi(Before(identifier.substr(dot + 1), '.'));
    } else if (identifier.starts_with("alpha")) {
      v.prerelease_identifier = "alpha";
      v.prerelease_number = Atoi(identifier.substr(5));
    } else if (identifier.starts_with("beta")) {
      v.prerelease_identifier = "beta";
      v.prerelease_number = Atoi(identifier.substr(4));
    } else {
      v.commit = std::string(identifier);
    }
  }
  int64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int64_t* field : fields) {
    std::string_view piece = Before(version, '.');
    *field = Atoi(piece);
    // Stops at the last piece, so "2" leaves minor and patch at 0; a fourth piece is not looked
    // at.
    if (piece.size() == version.size()) break;
    version.remove_prefix(piece.size() + 1);
  }
  return v;
}

bool IsValidSemver(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // The "+" is split off before the "-" is searched, since build metadata may itself contain
  // hyphens: in "1.0.0+a-b" there is no pre-release.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!IsIdentifierList(text.substr(plus + 1), false)) return false;
    text = text.substr(0, plus);
  }
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    if (!IsIdentifierList(text.substr(dash + 1), true)) return false;
    text = text.substr(0, dash);
  }
  for (int i = 0; i < 3; ++i) {
    std::string_view part = Before(text, '.');
    if (!IsNumber(part)) return false;
    bool last = part.size() == text.size();
    if (last != (i == 2)) return false;
    if (!last) text.remove_prefix(part.size() + 1);
  }
  return true;
}

}  // namespace tarvex::common::badversion
