#include "tarvex/route/rule/internal/text.h"

#include <cstdint>
#include <cstring>

namespace tarvex::route::rule::internal {

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at `s[i]`, advancing `i`; a byte that does not begin a valid sequence
// gives kInvalid and advances by one.
char32_t Decode(std::string_view s, size_t& i) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kInvalid;
  }
  if (i + len > s.size()) {
    ++i;
    return kInvalid;
  }
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kInvalid;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kInvalid;
  }
  i += len;
  return cp;
}

size_t Encode(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

bool InRange(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Pairs where the upper-case letter sits at the even (or odd) position and its lower-case
// partner right after it.
char32_t EvenPair(char32_t c) { return (c & 1) == 0 ? c + 1 : c; }
char32_t OddPair(char32_t c) { return (c & 1) == 1 ? c + 1 : c; }

// Lower-cases each byte of the string into `out` (which has room for 3/2 of `s` plus a
// little), returning the length written.
size_t LowerInto(std::string_view s, char* out) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      out[n++] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    size_t start = i;
    char32_t cp = Decode(s, i);
    if (cp == kInvalid) {
      out[n++] = s[start];
      continue;
    }
    n += Encode(SimpleLower(cp), out + n);
  }
  return n;
}

// The fold key of a code point for comparisons.
char32_t Fold(char32_t c) {
  if (c == 0x017F) return 's';     // long s
  if (c == 0x03C2) return 0x03C3;  // final sigma
  return SimpleLower(c);
}

}  // namespace

char32_t SimpleLower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if (c < 0x100) return (InRange(c, 0xC0, 0xDE) && c != 0xD7) ? c + 0x20 : c;
  if (c < 0x180) {
    if (c == 0x0130) return 'i';
    if (c == 0x0178) return 0xFF;
    if (InRange(c, 0x0100, 0x012F) || InRange(c, 0x0132, 0x0137) || InRange(c, 0x014A, 0x0177))
      return EvenPair(c);
    if (InRange(c, 0x0139, 0x0148) || InRange(c, 0x0179, 0x017E)) return OddPair(c);
    return c;
  }
  if (c < 0x370) return c;
  if (c < 0x400) {
    if (c == 0x0386) return 0x03AC;
    if (InRange(c, 0x0388, 0x038A)) return c + 0x25;
    if (c == 0x038C) return 0x03CC;
    if (InRange(c, 0x038E, 0x038F)) return c + 0x3F;
    if (InRange(c, 0x0391, 0x03A1) || InRange(c, 0x03A3, 0x03AB)) return c + 0x20;
    if (InRange(c, 0x03D8, 0x03EF)) return EvenPair(c);
    return c;
  }
  if (c < 0x530) {
    if (InRange(c, 0x0400, 0x040F)) return c + 0x50;
    if (InRange(c, 0x0410, 0x042F)) return c + 0x20;
    if (InRange(c, 0x0460, 0x0481) || InRange(c, 0x048A, 0x04BF) || InRange(c, 0x04D0, 0x052F))
      return EvenPair(c);
    if (c == 0x04C0) return 0x04CF;
    if (InRange(c, 0x04C1, 0x04CE)) return OddPair(c);
    return c;
  }
  if (InRange(c, 0x0531, 0x0556)) return c + 0x30;
  if (InRange(c, 0x1E00, 0x1E95) || InRange(c, 0x1EA0, 0x1EFF)) return EvenPair(c);
  if (c == 0x1E9E) return 0xDF;
  if (c == 0x2126) return 0x03C9;
  if (c == 0x212A) return 'k';
  if (c == 0x212B) return 0xE5;
  if (InRange(c, 0xFF21, 0xFF3A)) return c + 0x20;
  return c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ca = static_cast<uint8_t>(a[i]), cb = static_cast<uint8_t>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (SimpleLower(ca) != SimpleLower(cb)) return false;
      ++i, ++j;
      continue;
    }
    size_t si = i, sj = j;
    char32_t ra = Decode(a, i), rb = Decode(b, j);
    if (ra == kInvalid || rb == kInvalid) {
      if (ra != rb || a[si] != b[sj]) return false;
      continue;
    }
    if (Fold(ra) != Fold(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

bool HasUpper(std::string_view s) {
  // Eight bytes at a time while they are ASCII without capitals (the usual domain name).
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & kHigh) != 0) break;
    // With every byte below 0x80 the sums carry into no neighbour: a byte from 'A' up gets its
    // high bit from the first, a byte from '[' up from the second.
    uint64_t from_a = w + 0x3F3F3F3F3F3F3F3Full;
    uint64_t past_z = w + 0x2525252525252525ull;
    if ((from_a & ~past_z & kHigh) != 0) return true;
  }
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      if (b >= 'A' && b <= 'Z') return true;
      ++i;
      continue;
    }
    char32_t cp = Decode(s, i);
    if (cp != kInvalid && SimpleLower(cp) != cp) return true;
  }
  return false;
}

std::string_view LowerBuffer::Lower(std::string_view s) {
  if (!HasUpper(s)) return s;
  if (s.size() <= kInlineBytes) return {inline_, LowerInto(s, inline_)};
  heap_.resize(s.size() * 3 / 2 + 4);
  heap_.resize(LowerInto(s, heap_.data()));
  return heap_;
}

std::string JoinAll(std::string_view key, const std::vector<std::string>& entries) {
  std::string out(key);
  out += '=';
  if (entries.size() == 1) return out += entries[0];
  out += '[';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ' ';
    out += entries[i];
  }
  return out += ']';
}

std::string JoinFirstThree(std::string_view key, const std::vector<std::string>& entries,
                           bool ellipsis) {
  if (entries.size() <= 3) return JoinAll(key, entries);
  std::string out(key);
  out += "=[";
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) out += ' ';
    out += entries[i];
  }
  return out += ellipsis ? "...]" : "]";
}

}  // namespace tarvex::route::rule::internal
