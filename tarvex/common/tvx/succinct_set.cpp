#include "tarvex/common/tvx/succinct_set.h"

#include <algorithm>
#include <bit>
#include <deque>

namespace tarvex::tvx {

namespace {

constexpr size_t kSelectSample = 64;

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
    size_t len = static_cast<uint8_t>(s[i]) < 0x80 ? 1 : Utf8SequenceLength(s, i);
    if (len == 0) len = 1;
    std::copy_n(s.data() + i, len, out + (n - i - len));
    i += len;
  }
}

// Index (0..63) of the r-th set bit (counting from 0) of w; w holds more than r set bits.
unsigned SelectInWord(uint64_t w, unsigned r) {
  unsigned shift = 0;
  for (;;) {
    unsigned c = static_cast<unsigned>(std::popcount((w >> shift) & 0xff));
    if (r < c) break;
    r -= c;
    shift += 8;
  }
  uint64_t b = (w >> shift) & 0xff;
  while (r-- > 0) b &= b - 1;
  return shift + static_cast<unsigned>(std::countr_zero(b));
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
    if (!w.ok()) return Error::Wrap("[" + std::to_string(i) + "]", w.error());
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
  set.labels_.shrink_to_fit();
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
  AppendVarint(out, labels_.size());
  AppendBytes(out, labels_);
}

void SuccinctDomainSet::BuildIndex() {
  rank_.assign(bitmap_.size() + 1, 0);
  select_.clear();
  size_t ones = 0;
  size_t next_sample = 0;
  size_t last_one = 0;
  bool any = false;
  for (size_t w = 0; w < bitmap_.size(); ++w) {
    rank_[w] = static_cast<uint32_t>(ones);
    size_t c = static_cast<size_t>(std::popcount(bitmap_[w]));
    if (c != 0) {
      any = true;
      last_one = w * 64 + 63 - static_cast<size_t>(std::countl_zero(bitmap_[w]));
    }
    for (; next_sample < ones + c; next_sample += kSelectSample) {
      select_.push_back(static_cast<uint32_t>(w));
    }
    ones += c;
  }
  rank_[bitmap_.size()] = static_cast<uint32_t>(ones);
  select_.shrink_to_fit();
  // Positions after the last 1 bit are padding and belong to no node.
  bit_count_ = any ? last_one + 1 : 0;
  node_count_ = ones;
}

Status SuccinctDomainSet::Validate() const {
  auto invalid = [](const std::string& why) { return Error::New("invalid domain set: " + why); };
  size_t zeros = bit_count_ - node_count_;
  if (node_count_ == 0) {
    if (!labels_.empty()) return invalid("labels without nodes");
    return Ok();
  }
  if (zeros + 1 != node_count_) return invalid("bitmap is not a trie");
  if (labels_.size() != zeros) return invalid("label count does not match the bitmap");
  // Node k (k >= 1) starts after the k-th 1 bit; in a trie it is entered from an earlier node,
  // so at least k children (0 bits) precede that 1 bit. This also rules out cycles.
  size_t seen_ones = 0;
  for (size_t w = 0; w < bitmap_.size() && seen_ones + 1 < node_count_; ++w) {
    uint64_t word = bitmap_[w];
    while (word != 0 && seen_ones + 1 < node_count_) {
      size_t pos = w * 64 + static_cast<size_t>(std::countr_zero(word));
      word &= word - 1;
      ++seen_ones;
      if (pos - (seen_ones - 1) < seen_ones) return invalid("node entered from a later node");
    }
  }
  return Ok();
}

size_t SuccinctDomainSet::Rank1(size_t p) const {
  size_t w = p >> 6;
  size_t r = rank_[w];
  if ((p & 63) != 0)
    r += static_cast<size_t>(std::popcount(bitmap_[w] & ((uint64_t{1} << (p & 63)) - 1)));
  return r;
}

size_t SuccinctDomainSet::Start(size_t n) const {
  if (n == 0) return 0;
  size_t m = n - 1;  // index of the 1 bit that ends node n-1
  if (m >= node_count_) return bit_count_;
  size_t w = select_[m / kSelectSample];
  while (rank_[w + 1] <= m) ++w;
  return w * 64 + SelectInWord(bitmap_[w], static_cast<unsigned>(m - rank_[w])) + 1;
}

size_t SuccinctDomainSet::NodeEnd(size_t p) const {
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

bool SuccinctDomainSet::Search(std::string_view name, bool wildcard) const {
  struct State {
    size_t i, n, p;
  };
  // Wildcard branches still to try: the scan of node n for name[i] resumes at label p. Keeping
  // them on the heap instead of recursing bounds the stack for any key depth.
  std::vector<State> pending;
  State s{0, 0, 0};
  for (;;) {
    bool found = false;
    bool resume = false;  // a wildcard branch replaced `s`
    while (s.i < name.size() && !resume) {
      uint8_t c = static_cast<uint8_t>(name[s.i]);
      size_t end = NodeEnd(s.p);
      bool moved = false;
      for (; s.p < end; ++s.p) {
        uint8_t label = labels_[s.p - s.n];
        if (label == kSuffixMark) {
          found = true;
          break;
        }
        if (label == kDomainSuffixMark) {
          if (c == '.' && IsLeaf(Child(s.p))) {
            found = true;
            break;
          }
          continue;
        }
        if (label == c) {
          moved = true;
          break;
        }
        if (wildcard && label == '*') {
          size_t child = Child(s.p);
          size_t k = name.find('.', s.i);
          if (k == std::string_view::npos) {
            if (IsLeaf(child)) {
              found = true;
              break;
            }
            k = s.i;
          }
          pending.push_back({s.i, s.n, s.p + 1});
          s = State{k, child, Start(child)};
          resume = true;
          break;
        }
      }
      if (found) return true;
      if (resume) break;
      if (!moved) break;  // no label left for c
      s.n = Child(s.p);
      s.p = Start(s.n);
      ++s.i;
    }
    if (resume) continue;
    if (s.i >= name.size()) {
      if (IsLeaf(s.n)) return true;
      size_t end = NodeEnd(s.p);
      for (; s.p < end; ++s.p) {
        uint8_t label = labels_[s.p - s.n];
        if (label == kSuffixMark || label == kDomainSuffixMark) return true;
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
  return Search(std::string_view(out, name.size()), false);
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
  if (Search(r, true)) return true;
  if (Search(std::string_view(out, name.size() + 1), true)) return true;
  for (size_t dot = r.find('.'); dot != std::string_view::npos; dot = r.find('.', dot + 1)) {
    // '\b' followed by the part after the dot: the mark overwrites the dot in place; the later
    // dots, which are all that the loop still looks for, stay untouched.
    out[1 + dot] = static_cast<char>(kAdGuardEndMark);
    if (Search(std::string_view(out + 1 + dot, r.size() - dot), true)) return true;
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
    size_t p = Start(n);
    stack.push_back({n, p, NodeEnd(p)});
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
    enter(Child(p));
  }
  return keys;
}

size_t SuccinctDomainSet::MemoryBytes() const {
  return sizeof(*this) + leaves_.capacity() * sizeof(uint64_t) +
         bitmap_.capacity() * sizeof(uint64_t) + labels_.capacity() +
         rank_.capacity() * sizeof(uint32_t) + select_.capacity() * sizeof(uint32_t);
}

}  // namespace tarvex::tvx
