#pragma once

// `SuccinctDomainSet`: a compact, read-only set of domain keys stored as a level-order trie
// (LOUDS). The trie's shape is a bitmap (one 0 bit per child, one 1 bit to end each node, nodes
// in breadth-first order, children by ascending label), the edge labels are one byte each, and
// a second bitmap marks the nodes where a key ends. A child's number follows from its parent's
// (the 0 bits before its edge), and a select index beside the shape bitmap (sampled positions
// of 1 bits) finds a node's labels in constant time; the index is rebuilt whenever a set is
// built or read and is never stored.
//
// Keys are byte strings reversed by UTF-8 character, so names sharing a suffix share a path.
// Domain keys carry marker bytes:
//   exact domain d           -> reverse(d)                 matches d only
//   suffix ".s"              -> reverse(".s") + '\r' (13)  matches every name ending in ".s"
//   suffix "s" (no dot)      -> reverse("s") + '\n' (10)   matches s and every name ending in ".s"
// (A set may also hold suffix "s" as the two keys reverse("s") and reverse(".s") + '\r'; the
// lookups treat that form alike.)
//
// AdGuard keys come from basic AdGuard DNS-filter rules: "||" becomes a leading '\n', a single
// "|" anchors the start and is dropped, any other rule gets a leading '\r'; a trailing "^" is
// dropped, otherwise one trailing "." is dropped and '\b' (8) appended; "*" stays as a wildcard.
//
// A name that is not valid UTF-8 is reversed by character where it is valid, and each byte that
// does not begin a valid UTF-8 sequence counts as a character of its own; keys and lookups use
// the same reversal, so such a name matches a key made from the very same bytes.
//
// Thread safety: a built or read set is immutable; concurrent lookups are safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/tvx/binary.h"

namespace tarvex::common::tvx {

// Marker bytes of the keys.
inline constexpr uint8_t kSuffixMark = 13;        // any name ending with the suffix
inline constexpr uint8_t kDomainSuffixMark = 10;  // the name itself or a subdomain of it
inline constexpr uint8_t kAdGuardEndMark = 8;     // the rule ends at a label boundary

// Limits on a stored set: each of the three lists is at most this many bytes.
inline constexpr size_t kMaxSetListBytes = size_t{128} << 20;

// `s` with its UTF-8 characters in reverse order (same length). Bytes that do not begin a valid
// UTF-8 sequence are characters of their own.
std::string ReverseDomain(std::string_view s);

class SuccinctDomainSet {
 public:
  // The empty set: matches nothing.
  SuccinctDomainSet();

  // Domain keys from exact domains and domain suffixes (either list may be empty). An empty
  // suffix fails with "domain_suffix[" index "]: empty suffix"; an empty exact domain is kept
  // and matches only the empty name.
  static Result<SuccinctDomainSet> FromDomains(std::span<const std::string> domains,
                                               std::span<const std::string> suffixes);
  // AdGuard keys from basic AdGuard rules. An empty rule (which would match every name) fails
  // with "adguard rule[" index "]: empty rule".
  static Result<SuccinctDomainSet> FromAdGuardRules(std::span<const std::string> rules);
  // A set of ready keys (already reversed and marked); sorted and freed of duplicates here.
  static SuccinctDomainSet FromKeys(std::vector<std::string> keys);

  // Reads the stored form: a reserved byte, the leaves as a uint64 list, the label bitmap as a
  // uint64 list and the labels as a byte list. Every count is checked against the bytes left
  // and `kMaxSetListBytes`, and the structure must be a well-formed trie (labels matching the
  // bitmap's 0 bits, every node entered from an earlier one, each node's labels ascending, as
  // the construction writes them); otherwise an error with "invalid domain set: ", never a
  // partial set. On failure the reader's position is unspecified.
  static Result<SuccinctDomainSet> Read(ByteReader& in);
  // Appends the stored form (reserved byte 0).
  void Write(std::vector<uint8_t>* out) const;

  // The domain lookup (for domain keys).
  bool Match(std::string_view name) const;
  // The AdGuard lookup (for AdGuard keys).
  bool MatchAdGuard(std::string_view name) const;

  // The stored keys in ascending byte order (reversed, with their markers). Its size is the
  // total length of the keys, which for a set read from outside can far exceed the set's own.
  std::vector<std::string> Keys() const;
  // Number of trie nodes (0 for a set read without any node).
  size_t NodeCount() const { return node_count_; }
  // Heap and object bytes held, index included.
  size_t MemoryBytes() const;

 private:
  bool IsOne(size_t p) const { return p >= bit_count_ || ((bitmap_[p >> 6] >> (p & 63)) & 1) != 0; }
  bool IsLeaf(size_t n) const {
    return n < node_count_ && (n >> 6) < leaves_.size() && ((leaves_[n >> 6] >> (n & 63)) & 1);
  }
  // The node entered through the 0 bit at position p, one of node n's labels: exactly n 1 bits
  // precede p, so the 0 bits up to p number p + 1 - n.
  static size_t Child(size_t n, size_t p) { return p + 1 - n; }
  // Bitmap positions [start, end) of node n's labels.
  struct Span {
    size_t start, end;
  };
  Span Labels(size_t n) const;
  // Position of the first 1 bit at or after p (bit_count_ when none).
  size_t NodeEnd(size_t p) const;

  template <bool kWildcard>
  bool Search(std::string_view name) const;
  Status Validate() const;
  void BuildIndex();

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> bitmap_;
  // The labels, then a few zero bytes of padding.
  std::vector<uint8_t> labels_;
  size_t label_count_ = 0;
  // Select index: positions of sampled 1 bits (see the .cpp).
  std::vector<uint32_t> select_coarse_;
  std::vector<uint16_t> select_fine_;
  size_t bit_count_ = 0;
  size_t node_count_ = 0;
};

}  // namespace tarvex::common::tvx
