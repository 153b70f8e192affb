// Domain-suffix sets of 100,000 generated names: the succinct trie against a hash set of the
// same names, queried by walking the name's dots. Bytes are live heap bytes (as malloc counts
// them) held by each structure once built.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tarvex/common/tvx/succinct_set.h"

namespace {
// Constant-initialised, so allocations made by static constructors before main already find a
// working counter. It is atomic because any thread of the process may allocate.
std::atomic<int64_t> g_live_bytes{0};
}  // namespace

// Replaces the allocator of the whole program, the benchmark library included. It counts the
// usable size of the block, which malloc may round up, not the n asked for. A request for 0 bytes
// becomes 1, because malloc(0) may return null and that would look like running out of memory.
void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_live_bytes += static_cast<int64_t>(malloc_usable_size(p));
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before free, while the block is still valid. It is the same measure
  // operator new added, so a block's allocation and release cancel out exactly.
  g_live_bytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
// The size passed in is ignored: it is the requested size, which can be smaller than the usable
// size that was added, and subtracting it would make the counter drift upwards.
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using tarvex::common::tvx::SuccinctDomainSet;

constexpr size_t kNames = 100000;
// Must stay a power of two: the lookup loops wrap their index with i & (kQueries - 1), so 4095 is
// followed by 4096 & 4095 = 0.
constexpr size_t kQueries = 4096;

// Both bounds are inclusive and max_len must not be below min_len. With 4 and 12, rng() % 9 gives
// 0 to 8, hence 4 to 12 letters.
std::string RandomLabel(std::mt19937_64& rng, size_t min_len, size_t max_len) {
  size_t len = min_len + rng() % (max_len - min_len + 1);
  std::string s;
  for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>('a' + rng() % 26));
  return s;
}

const std::vector<std::string>& Names() {
  // Built on the first call and kept, so the benchmarks share one list. The fixed seed gives the
  // same names on every run.
  static const std::vector<std::string> names = [] {
    static const char* kTlds[] = {"com",   "net",    "org", "io",  "de",  "ru", "cn", "info",
                                  "co.uk", "com.br", "xyz", "app", "top", "jp", "fr", "ir"};
    std::mt19937_64 rng(1);
    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    while (out.size() < kNames) {
      std::string name = RandomLabel(rng, 4, 12);
      // About a quarter of the names get a further label in front, such as "ab.wxyz.com", so the
      // set holds names of different depths.
      if (rng() % 4 == 0) name = RandomLabel(rng, 2, 6) + "." + name;
      name += ".";
      name += kTlds[rng() % std::size(kTlds)];
      // Duplicates are dropped and drawn again, so the loop ends with exactly kNames distinct
      // names.
      if (seen.insert(name).second) out.push_back(name);
    }
    return out;
  }();
  return names;
}

// Half hits (the name or a subdomain of it), half misses sharing the same top-level domains.
const std::vector<std::string>& Queries() {
  static const std::vector<std::string> queries = [] {
    std::mt19937_64 rng(2);
    const auto& names = Names();
    std::vector<std::string> out;
    for (size_t i = 0; i < kQueries; ++i) {
      const std::string& base = names[rng() % names.size()];
      // The four kinds take turns, so they are equally frequent and evenly mixed through the list.
      // The expected answer is not stored; Structures() checks that both structures give the same
      // one.
      switch (i % 4) {
        case 0:
          out.push_back(base);
          break;
        case 1:
          out.push_back("www." + base);
          break;
        case 2:
          out.push_back("cdn" + base);
          break;  // a miss: not a label boundary
        default:
          // Swaps the first label for a random one and keeps the rest: "abcd.co.uk" may become
          // "qwert.co.uk". The find always succeeds, since Names() puts a dot before the ending.
          out.push_back(RandomLabel(rng, 4, 12) + base.substr(base.find('.')));
          break;
      }
    }
    return out;
  }();
  return queries;
}

// The two sets with the growth of g_live_bytes measured while each was built.
struct Built {
  SuccinctDomainSet succinct;
  int64_t succinct_heap = 0;
  std::unordered_set<std::string> hash;
  int64_t hash_heap = 0;
};

bool HashMatch(const std::unordered_set<std::string>& set, std::string_view name) {
  // The name itself, then every suffix after a dot; a std::string key needs a copy per probe.
  std::string key(name);
  if (set.count(key)) return true;
  for (size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
    // The suffixes get shorter, so they fit in the storage the first copy of the name already
    // took.
    key.assign(name.substr(dot + 1));
    if (set.count(key)) return true;
  }
  return false;
}

// Builds both sets once, on first use, and prints their sizes. The benchmarks call it before their
// timed loops, so the construction is not part of the lookup times.
const Built& Structures() {
  static const Built* built = [] {
    // Names and queries must exist before the counter is first read; otherwise their own strings
    // would be charged to the succinct set.
    const auto& names = Names();
    (void)Queries();
    auto* b = new Built;
    int64_t before = g_live_bytes;
    // Temporaries of the build are released by the end of this statement, so the difference taken
    // next holds what the set keeps, not the peak during construction.
    b->succinct = *SuccinctDomainSet::FromDomains({}, names);
    b->succinct_heap = g_live_bytes - before;
    before = g_live_bytes;
    b->hash.insert(names.begin(), names.end());
    b->hash_heap = g_live_bytes - before;
    // Compares the two structures on all queries before anything is timed, since speeds of
    // structures that disagree could not be compared.
    for (const auto& q : Queries()) {
      if (b->succinct.Match(q) != HashMatch(b->hash, q)) {
        std::fprintf(stderr, "answers differ for %s\n", q.c_str());
        std::abort();
      }
    }
    std::printf("names %zu, trie nodes %zu\n", names.size(), b->succinct.NodeCount());
    std::printf("succinct set: %lld heap bytes (MemoryBytes %zu)\n",
                static_cast<long long>(b->succinct_heap), b->succinct.MemoryBytes());
    std::printf("unordered_set<string>: %lld heap bytes\n", static_cast<long long>(b->hash_heap));
    std::printf("ratio: %.1fx smaller\n",
                static_cast<double>(b->hash_heap) / static_cast<double>(b->succinct_heap));
    return b;
  }();
  return *built;
}

void BM_SuccinctLookup(benchmark::State& state) {
  const auto& b = Structures();
  const auto& q = Queries();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    // Summing the answers and handing the sum to DoNotOptimize keeps the compiler from dropping
    // the lookups.
    hits += b.succinct.Match(q[i++ & (kQueries - 1)]);
  }
  benchmark::DoNotOptimize(hits);
  state.counters["bytes"] = static_cast<double>(b.succinct_heap);
}
BENCHMARK(BM_SuccinctLookup);

void BM_HashSetLookup(benchmark::State& state) {
  const auto& b = Structures();
  const auto& q = Queries();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += HashMatch(b.hash, q[i++ & (kQueries - 1)]);
  }
  benchmark::DoNotOptimize(hits);
  state.counters["bytes"] = static_cast<double>(b.hash_heap);
}
BENCHMARK(BM_HashSetLookup);

void BM_SuccinctBuild(benchmark::State& state) {
  const auto& names = Names();
  for (auto _ : state) {
    // The set is destroyed at the end of each iteration, so the time covers freeing it as well as
    // building it.
    auto set = SuccinctDomainSet::FromDomains({}, names);
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_SuccinctBuild)->Unit(benchmark::kMillisecond);

void BM_SuccinctAdGuardLookup(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the rules, such as "||abcd.com^", are then compiled once.
  static const SuccinctDomainSet set = [] {
    std::vector<std::string> rules;
    for (const auto& n : Names()) rules.push_back("||" + n + "^");
    return *SuccinctDomainSet::FromAdGuardRules(rules);
  }();
  const auto& q = Queries();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += set.MatchAdGuard(q[i++ & (kQueries - 1)]);
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_SuccinctAdGuardLookup);

}  // namespace
