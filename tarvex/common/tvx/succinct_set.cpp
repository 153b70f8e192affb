#include "tarvex/common/tvx/succinct_set.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>

namespace tarvex::common::tvx {

namespace {

// Select index: the exact position of every 64th 1 bit, and of every 8th 1 bit as an offset from
// the preceding 64th; 64 nodes span at most 64 * 257 bits, so the offsets fit 16 bits.
constexpr size_t kSelectCoarse = 64;
constexpr size_t kSelectFine = 8;
// Zero bytes kept after the labels so that label searches may read 8 bytes at a time.
constexpr size_t kLabelPadding = 8;

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when none starts there.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b = at(i);
  if (b < 0x80) return 1;
  size_t len;
  uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (b >= 0xc2 && b <= 0xdf) {
    len = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    len = 3;
    if (b == 0xe0) lo = 0xa0;  // no overlong forms
    if (b == 0xed) hi = 0x9f;  // no surrogates
  } else if (b >= 0xf0 && b <= 0xf4) {
    len = 4;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((at(i + k) & 0xc0) != 0x80) return 0;
  }
  return len;
}

// Writes the character-reversed form of `s` to out[0, s.size()).
void ReverseInto(std::string_view s, char* out) {
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      out[n - i - 1] = s[i];
      ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(s, i);
    if (len == 0) len = 1;
    std::copy_n(s.data() + i, len, out + (n - i - len));
    i += len;
  }
}

// kSelectInByte[b][k]: index of the k-th set bit of the byte b (8 when there is none).
constexpr auto kSelectInByte = [] {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned k = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (b & (1u << bit)) t[b][k++] = static_cast<uint8_t>(bit);
    }
    for (; k < 8; ++k) t[b][k] = 8;
  }
  return t;
}();

// Byte i holds the number of set bits in bytes 0 to i of w (so the top byte is the popcount).
// Broadword, since a baseline x86-64 build has no popcount instruction.
uint64_t ByteRunningCounts(uint64_t w) {
  uint64_t x = w - ((w >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  return ((x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL) * 0x0101010101010101ULL;
}

// Index (0..63) of the r-th set bit (counting from 0) of w, given its running byte counts;
// w holds more than r set bits.
unsigned SelectInWord(uint64_t w, uint64_t sums, unsigned r) {
  constexpr uint64_t kOnes8 = 0x0101010101010101ULL;
  constexpr uint64_t kHigh8 = 0x8080808080808080ULL;
  // The bytes whose running count is still <= r form a prefix; the bit lies in the byte after.
  uint64_t le = ((r * kOnes8 | kHigh8) - sums) & kHigh8;
  unsigned shift = static_cast<unsigned>(std::countr_zero(~le & kHigh8)) - 7;
  unsigned before = shift == 0 ? 0 : static_cast<unsigned>((sums >> (shift - 8)) & 0xff);
  return shift + kSelectInByte[(w >> shift) & 0xff][r - before];
}

// Appends bits to a word list.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint64_t>* words) : words_(words) {}
  void Append(bool one) {
    if ((pos_ & 63) == 0) words_->push_back(0);
    if (one) words_->back() |= uint64_t{1} << (pos_ & 63);
    ++pos_;
  }

 private:
  std::vector<uint64_t>* words_;
  size_t pos_ = 0;
};

void SetBit(std::vector<uint64_t>* words, size_t i) {
  if ((i >> 6) >= words->size()) words->resize((i >> 6) + 1, 0);
  (*words)[i >> 6] |= uint64_t{1} << (i & 63);
}

Result<std::vector<uint64_t>> ReadWordList(ByteReader& in) {
  TVX_ASSIGN_OR_RETURN(size_t count, in.ReadCount(8, kMaxSetListBytes / 8));
  std::vector<uint64_t> words(count);
  for (size_t i = 0; i < count; ++i) {
    auto w = in.ReadUint64();
    if (!w.ok()) {
      std::string index = "[";  // built in steps: g++ 12 warns falsely on "[" + ...
      index += std::to_string(i);
      index += ']';
      return Error::Wrap(index, w.error());
    }
    words[i] = *w;
  }
  return words;
}

}  // namespace

std::string ReverseDomain(std::string_view s) {
  std::string out(s.size(), '\0');
  ReverseInto(s, out.data());
  return out;
}

SuccinctDomainSet::SuccinctDomainSet() { BuildIndex(); }

Result<SuccinctDomainSet> SuccinctDomainSet::FromDomains(std::span<const std::string> domains,
                                                         std::span<const std::string> suffixes) {
  std::vector<std::string> keys;
  keys.reserve(domains.size() + suffixes.size());
  for (const auto& d : domains) keys.push_back(ReverseDomain(d));
  for (size_t i = 0; i < suffixes.size(); ++i) {
    const std::string& s = suffixes[i];
    // The first character decides the kind, so an empty suffix has no key at all.
    if (s.empty()) return Error::New("domain_suffix[" + std::to_string(i) + "]: empty suffix");
    std::string key = ReverseDomain(s);
    key.push_back(static_cast<char>(s[0] == '.' ? kSuffixMark : kDomainSuffixMark));
    keys.push_back(std::move(key));
  }
  return FromKeys(std::move(keys));
}

Result<SuccinctDomainSet> SuccinctDomainSet::FromAdGuardRules(std::span<const std::string> rules) {
  std::vector<std::string> keys;
  keys.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    std::string_view rule = rules[i];
    if (rule.empty()) return Error::New("adguard rule[" + std::to_string(i) + "]: empty rule");
    std::string key;
    key.reserve(rule.size() + 2);
    if (rule.substr(0, 2) == "||") {
      rule.remove_prefix(2);
      key.push_back(static_cast<char>(kDomainSuffixMark));
    } else if (rule[0] == '|') {
      rule.remove_prefix(1);
    } else {
      key.push_back(static_cast<char>(kSuffixMark));
    }
    bool end_mark = false;
    if (!rule.empty() && rule.back() == '^') {
      rule.remove_suffix(1);
    } else {
      if (!rule.empty() && rule.back() == '.') rule.remove_suffix(1);
      end_mark = true;
    }
    key.append(rule);
    if (end_mark) key.push_back(static_cast<char>(kAdGuardEndMark));
    keys.push_back(ReverseDomain(key));
  }
  return FromKeys(std::move(keys));
}

SuccinctDomainSet SuccinctDomainSet::FromKeys(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  SuccinctDomainSet set;
  set.bitmap_.clear();
  set.labels_.clear();
  BitWriter bits(&set.bitmap_);
  struct Entry {
    size_t first, end, column;
  };
  // Breadth-first: the k-th entry taken from the queue is node k.
  std::deque<Entry> queue{{0, keys.size(), 0}};
  size_t node = 0;
  while (!queue.empty()) {
    Entry e = queue.front();
    queue.pop_front();
    if (e.first < e.end && keys[e.first].size() == e.column) {
      SetBit(&set.leaves_, node);
      ++e.first;
    }
    // Keys are sorted and distinct, so every key left is longer than the column.
    size_t i = e.first;
    while (i < e.end) {
      char c = keys[i][e.column];
      size_t j = i + 1;
      while (j < e.end && keys[j][e.column] == c) ++j;
      queue.push_back({i, j, e.column + 1});
      set.labels_.push_back(static_cast<uint8_t>(c));
      bits.Append(false);
      i = j;
    }
    bits.Append(true);
    ++node;
  }
  set.leaves_.shrink_to_fit();
  set.bitmap_.shrink_to_fit();
  set.label_count_ = set.labels_.size();
  set.BuildIndex();
  return set;
}

Result<SuccinctDomainSet> SuccinctDomainSet::Read(ByteReader& in) {
  SuccinctDomainSet set;
  TVX_RETURN_IF_ERROR(in.ReadByte());  // reserved
  auto leaves = ReadWordList(in);
  if (!leaves.ok()) return Error::Wrap("leaves", leaves.error());
  auto bitmap = ReadWordList(in);
  if (!bitmap.ok()) return Error::Wrap("label bitmap", bitmap.error());
  auto count = in.ReadCount(1, kMaxSetListBytes);
  if (!count.ok()) return Error::Wrap("labels", count.error());
  TVX_ASSIGN_OR_RETURN(auto labels, in.ReadBytes(*count));
  set.leaves_ = std::move(*leaves);
  set.bitmap_ = std::move(*bitmap);
  set.labels_.assign(labels.begin(), labels.end());
  set.label_count_ = labels.size();
  set.BuildIndex();
  TVX_RETURN_IF_ERROR(set.Validate());
  return set;
}

void SuccinctDomainSet::Write(std::vector<uint8_t>* out) const {
  AppendByte(out, 0);
  AppendVarint(out, leaves_.size());
  for (uint64_t w : leaves_) AppendUint64(out, w);
  AppendVarint(out, bitmap_.size());
  for (uint64_t w : bitmap_) AppendUint64(out, w);
  AppendVarint(out, label_count_);
  AppendBytes(out, std::span<const uint8_t>(labels_.data(), label_count_));
}

void SuccinctDomainSet::BuildIndex() {
  labels_.resize(label_count_ + kLabelPadding, 0);
  labels_.shrink_to_fit();
  select_coarse_.clear();
  select_fine_.clear();
  size_t ones = 0;
  size_t last_one = 0;
  for (size_t w = 0; w < bitmap_.size(); ++w) {
    for (uint64_t word = bitmap_[w]; word != 0; word &= word - 1) {
      last_one = w * 64 + static_cast<size_t>(std::countr_zero(word));
      if (ones % kSelectCoarse == 0) select_coarse_.push_back(static_cast<uint32_t>(last_one));
      if (ones % kSelectFine == 0) {
        select_fine_.push_back(static_cast<uint16_t>(last_one - select_coarse_.back()));
      }
      ++ones;
    }
  }
  select_coarse_.shrink_to_fit();
  select_fine_.shrink_to_fit();
  // Positions after the last 1 bit are padding and belong to no node.
  bit_count_ = ones != 0 ? last_one + 1 : 0;
  node_count_ = ones;
}

Status SuccinctDomainSet::Validate() const {
  auto invalid = [](const std::string& why) { return Error::New("invalid domain set: " + why); };
  size_t zeros = bit_count_ - node_count_;
  if (node_count_ == 0) {
    if (label_count_ != 0) return invalid("labels without nodes");
    return Ok();
  }
  if (zeros + 1 != node_count_) return invalid("bitmap is not a trie");
  if (label_count_ != zeros) return invalid("label count does not match the bitmap");
  // One pass over the 1 bits, trusting nothing of the select index yet. The k-th 1 bit (from 0)
  // at `pos` ends node k, whose labels are those of the 0 bits since the previous 1 bit.
  size_t k = 0;
  size_t node_start = 0;
  for (size_t w = 0; w < bitmap_.size(); ++w) {
    for (uint64_t word = bitmap_[w]; word != 0; word &= word - 1, ++k) {
      size_t pos = w * 64 + static_cast<size_t>(std::countr_zero(word));
      // Node k + 1 starts after this bit; in a trie it is entered from an earlier node, so at
      // least k + 1 children (0 bits) precede the bit. This also rules out cycles.
      if (k + 1 < node_count_ && pos - k < k + 1) return invalid("node entered from a later node");
      // The lookups rely on each node's labels ascending, as the construction leaves them.
      for (size_t q = node_start + 1; q < pos; ++q) {
        if (labels_[q - 1 - k] >= labels_[q - k]) return invalid("labels of a node out of order");
      }
      node_start = pos + 1;
    }
  }
  return Ok();
}

inline SuccinctDomainSet::Span SuccinctDomainSet::Labels(size_t n) const {
  if (n == 0) return {0, NodeEnd(0)};
  size_t m = n - 1;  // index of the 1 bit that ends node n-1
  if (m >= node_count_) return {bit_count_, bit_count_};
  // From the sampled position of an earlier 1 bit, look for the rest in the 64 bits that start
  // there; only nodes with many children spread kSelectFine 1 bits wider than that. The same
  // 64 bits mostly hold the 1 bit that ends node n as well.
  size_t pos = size_t{select_coarse_[m / kSelectCoarse]} + select_fine_[m / kSelectFine];
  unsigned k = static_cast<unsigned>(m % kSelectFine);
  size_t w = pos >> 6;
  unsigned shift = static_cast<unsigned>(pos & 63);
  uint64_t next = w + 1 < bitmap_.size() ? bitmap_[w + 1] : 0;
  uint64_t window = (bitmap_[w] >> shift) | ((next << 1) << (63 - shift));
  uint64_t sums = ByteRunningCounts(window);
  size_t start;
  if (k < (sums >> 56)) {
    unsigned bit = SelectInWord(window, sums, k);
    start = pos + bit + 1;
    uint64_t rest = bit == 63 ? 0 : window >> (bit + 1);
    if (rest != 0) return {start, start + static_cast<size_t>(std::countr_zero(rest))};
  } else {
    uint64_t word = bitmap_[w] & (~uint64_t{0} << shift);
    for (;;) {
      sums = ByteRunningCounts(word);
      unsigned total = static_cast<unsigned>(sums >> 56);
      if (k < total) break;
      k -= total;
      word = bitmap_[++w];
    }
    start = w * 64 + SelectInWord(word, sums, k) + 1;
  }
  return {start, NodeEnd(start)};
}

inline size_t SuccinctDomainSet::NodeEnd(size_t p) const {
  if (p >= bit_count_) return bit_count_;
  size_t w = p >> 6;
  uint64_t word = bitmap_[w] >> (p & 63);
  if (word != 0) return std::min(bit_count_, p + static_cast<size_t>(std::countr_zero(word)));
  for (++w; w < bitmap_.size(); ++w) {
    if (bitmap_[w] != 0) {
      return std::min(bit_count_, w * 64 + static_cast<size_t>(std::countr_zero(bitmap_[w])));
    }
  }
  return bit_count_;
}

namespace {

// Index of the label c in [from, to), or `to` when absent. Eight labels at a time: the padding
// after the labels keeps the reads in bounds, and bytes past `to` are masked off.
size_t FindLabel(const uint8_t* labels, size_t from, size_t to, uint8_t c) {
  constexpr uint64_t kOnes8 = 0x0101010101010101ULL;
  constexpr uint64_t kHigh8 = 0x8080808080808080ULL;
  const uint64_t pattern = c * kOnes8;
  for (size_t i = from; i < to; i += 8) {
    uint64_t v;
    std::memcpy(&v, labels + i, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    uint64_t t = v ^ pattern;
    // The lowest flagged byte is exactly the first zero byte of t.
    uint64_t zero = (t - kOnes8) & ~t & kHigh8;
    if (to - i < 8) zero &= (uint64_t{1} << (8 * (to - i))) - 1;
    if (zero != 0) return i + static_cast<size_t>(std::countr_zero(zero)) / 8;
  }
  return to;
}

}  // namespace

// The scan of a node's labels in the lookups stops at the first label that decides. Labels of
// a node ascend (construction sorts them and `Read` refuses sets where they do not), so the
// markers, which sort below every other label, come first, and the label equal to the next
// character is found by search instead of one by one; the outcome is the same as the plain
// scan's. A wildcard label is reached by the plain scan unless the character itself sorts
// below "*" and is present.
template <bool kWildcard>
bool SuccinctDomainSet::Search(std::string_view name) const {
  struct State {
    size_t i, n;
  };
  // Wildcard branches still to try. Keeping them on the heap instead of recursing bounds the
  // stack for any key depth; every branch enters a deeper node, so the search ends.
  std::vector<State> pending;
  State s{0, 0};
  for (;;) {
    Span node = Labels(s.n);
    for (; s.i < name.size(); ++s.i) {
      uint8_t c = static_cast<uint8_t>(name[s.i]);
      size_t p = node.start;
      size_t count = node.end - p;
      const uint8_t* labels = labels_.data() + (p - s.n);
      size_t j = 0;
      bool moved = false;
      if (count != 0 && labels[0] <= kSuffixMark) {
        for (; j < count && labels[j] <= kSuffixMark; ++j) {
          if (labels[j] == kSuffixMark) return true;
          if (labels[j] == kDomainSuffixMark) {
            if (c == '.' && IsLeaf(Child(s.n, p + j))) return true;
            continue;
          }
          if (labels[j] == c) {
            moved = true;
            break;
          }
        }
      }
      if (!moved) {
        size_t k = FindLabel(labels, j, count, c);
        moved = k < count;
        if (kWildcard && c != '*' && !(moved && c < '*')) {
          size_t star = FindLabel(labels, j, count, '*');
          if (star < count) {
            size_t child = Child(s.n, p + star);
            size_t next = name.find('.', s.i);
            if (next == std::string_view::npos) {
              if (IsLeaf(child)) return true;
              next = s.i;
            }
            pending.push_back({next, child});
          }
        }
        j = k;
      }
      if (!moved) break;
      s.n = Child(s.n, p + j);
      node = Labels(s.n);
    }
    if (s.i >= name.size()) {
      if (IsLeaf(s.n)) return true;
      size_t count = node.end - node.start;
      const uint8_t* labels = labels_.data() + (node.start - s.n);
      for (size_t j = 0; j < count && labels[j] <= kSuffixMark; ++j) {
        if (labels[j] == kSuffixMark || labels[j] == kDomainSuffixMark) return true;
      }
    }
    if (pending.empty()) return false;
    s = pending.back();
    pending.pop_back();
  }
}

bool SuccinctDomainSet::Match(std::string_view name) const {
  char buf[256];
  std::string heap;
  char* out = buf;
  if (name.size() > sizeof(buf)) {
    heap.resize(name.size());
    out = heap.data();
  }
  ReverseInto(name, out);
  return Search<false>(std::string_view(out, name.size()));
}

bool SuccinctDomainSet::MatchAdGuard(std::string_view name) const {
  // One buffer holds '\b' followed by the reversed name; the candidates are its tails.
  char buf[257];
  std::string heap;
  char* out = buf;
  if (name.size() + 1 > sizeof(buf)) {
    heap.resize(name.size() + 1);
    out = heap.data();
  }
  out[0] = static_cast<char>(kAdGuardEndMark);
  ReverseInto(name, out + 1);
  std::string_view r(out + 1, name.size());
  if (Search<true>(r)) return true;
  if (Search<true>(std::string_view(out, name.size() + 1))) return true;
  for (size_t dot = r.find('.'); dot != std::string_view::npos; dot = r.find('.', dot + 1)) {
    // '\b' followed by the part after the dot: the mark overwrites the dot in place; the later
    // dots, which are all that the loop still looks for, stay untouched.
    out[1 + dot] = static_cast<char>(kAdGuardEndMark);
    if (Search<true>(std::string_view(out + 1 + dot, r.size() - dot))) return true;
  }
  return false;
}

std::vector<std::string> SuccinctDomainSet::Keys() const {
  std::vector<std::string> keys;
  if (node_count_ == 0) return keys;
  // Depth-first in label order yields the keys sorted; an explicit stack bounds the depth.
  struct Frame {
    size_t n, p, end;
  };
  std::string prefix;
  std::vector<Frame> stack;
  auto enter = [&](size_t n) {
    if (IsLeaf(n)) keys.push_back(prefix);
    Span labels = Labels(n);
    stack.push_back({n, labels.start, labels.end});
  };
  enter(0);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.p >= f.end) {
      stack.pop_back();
      if (!stack.empty()) prefix.pop_back();
      continue;
    }
    size_t p = f.p++;
    prefix.push_back(static_cast<char>(labels_[p - f.n]));
    enter(Child(f.n, p));
  }
  return keys;
}

size_t SuccinctDomainSet::MemoryBytes() const {
  return sizeof(*this) + leaves_.capacity() * sizeof(uint64_t) +
         bitmap_.capacity() * sizeof(uint64_t) + labels_.capacity() +
         select_coarse_.capacity() * sizeof(uint32_t) + select_fine_.capacity() * sizeof(uint16_t);
}

}  // namespace tarvex::common::tvx
