#pragma once

// Text helpers of the rule items: Unicode lower-casing and case folding without allocation, and
// the list forms of the item descriptions.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::route::rule::internal {

// The simple (one-to-one) lower-case mapping of a code point. Covers Latin (Basic, Latin-1,
// Extended-A, Extended Additional), Greek, Cyrillic, Armenian, the letter-like symbols Kelvin,
// Ohm and Angstrom, and the full-width Latin letters; every other code point maps to itself.
char32_t SimpleLower(char32_t c);

// Whether `a` and `b` are equal under simple case folding (as far as `SimpleLower` reaches,
// plus the long s and the final sigma). Bytes that are not valid UTF-8 compare as themselves.
bool EqualFold(std::string_view a, std::string_view b);

// Whether any byte is an upper-case ASCII letter or any code point has a different lower-case
// form.
bool HasUpper(std::string_view s);

// Lower-cases a name into storage of its own. Names up to kInlineBytes bytes use the stack
// buffer; longer ones (no valid domain name is) use a string that grows once.
class LowerBuffer {
 public:
  static constexpr size_t kInlineBytes = 256;

  LowerBuffer() = default;
  LowerBuffer(const LowerBuffer&) = delete;
  LowerBuffer& operator=(const LowerBuffer&) = delete;

  // `s` itself when it has nothing to lower-case, else a view of the lower-cased copy, valid
  // until the next call or the buffer's end.
  std::string_view Lower(std::string_view s);

 private:
  // A lower-cased code point takes at most 3/2 of the bytes of the original.
  char inline_[kInlineBytes * 3 / 2 + 4];
  std::string heap_;
};

// key=entry, or key=[e1 e2 ...] with every entry.
std::string JoinAll(std::string_view key, const std::vector<std::string>& entries);
// key=entry, or key=[e1 e2 e3] with at most the first three; with `ellipsis`, four or more end
// in "...]".
std::string JoinFirstThree(std::string_view key, const std::vector<std::string>& entries,
                           bool ellipsis);

}  // namespace tarvex::route::rule::internal
