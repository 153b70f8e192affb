// Membership tests in an IP set built from 20,000 generated prefixes (16,000 IPv4, 4,000 IPv6).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tarvex/common/ipset/ip_set.h"

namespace {

using tarvex::IPAddr;
using tarvex::IPPrefix;
using tarvex::common::ipset::IPSet;
using tarvex::common::ipset::IPSetBuilder;

// Must stay a power of two: BM_IPSetContains wraps its index with & (kQueries - 1), so index 4096
// & 4095 gives 0 again.
constexpr size_t kQueries = 4096;

IPAddr RandomV4(std::mt19937_64& rng) {
  uint64_t v = rng();
  return IPAddr::V4(static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24));
}

IPAddr RandomV6(std::mt19937_64& rng) {
  std::array<uint8_t, 16> b{};
  uint64_t hi = rng(), lo = rng();
  for (int i = 0; i < 8; ++i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(hi >> (8 * i));
    b[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(lo >> (8 * i));
  }
  b[0] = 0x20;  // keep them in 2000::/8 so that queries hit as well
  return IPAddr::V6(b);
}

// The fixed seed makes each call return the same list, so BM_IPSetBuild builds the very set that
// BM_IPSetContains queries. rng() % 21 gives IPv4 lengths of 12 to 32, and rng() % 49 gives IPv6
// lengths of 16 to 64.
std::vector<IPPrefix> Prefixes() {
  std::mt19937_64 rng(3);
  std::vector<IPPrefix> out;
  for (int i = 0; i < 16000; ++i)
    out.emplace_back(RandomV4(rng), 12 + static_cast<int>(rng() % 21));
  for (int i = 0; i < 4000; ++i) out.emplace_back(RandomV6(rng), 16 + static_cast<int>(rng() % 49));
  return out;
}

// Built once, on the first call; BM_IPSetContains calls it before its loop, which keeps the build
// out of the timing.
const IPSet& Set() {
  static const IPSet set = [] {
    IPSetBuilder b;
    for (const auto& p : Prefixes()) (void)b.AddPrefix(p);
    return b.Build();
  }();
  return set;
}

const std::vector<IPAddr>& Queries() {
  static const std::vector<IPAddr> q = [] {
    std::mt19937_64 rng(4);
    std::vector<IPAddr> out;
    // Every fourth query is IPv6, 1,024 of the 4,096, and the seed differs from the one in
    // Prefixes() so that the queries do not replay the addresses of the prefixes.
    for (size_t i = 0; i < kQueries; ++i) out.push_back(i % 4 == 3 ? RandomV6(rng) : RandomV4(rng));
    return out;
  }();
  return q;
}

void BM_IPSetContains(benchmark::State& state) {
  const auto& set = Set();
  const auto& q = Queries();
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += set.Contains(q[i++ & (kQueries - 1)]);
  benchmark::DoNotOptimize(hits);
  // The ratio takes a pass of its own over each query once, since `hits` grows with the number of
  // iterations.
  size_t total_hits = 0;
  for (const auto& a : q) total_hits += set.Contains(a);
  state.counters["ranges"] = static_cast<double>(set.RangeCount());
  state.counters["bytes"] = static_cast<double>(set.MemoryBytes());
  state.counters["hit_ratio"] = static_cast<double>(total_hits) / static_cast<double>(kQueries);
}
BENCHMARK(BM_IPSetContains);

void BM_IPSetBuild(benchmark::State& state) {
  const auto prefixes = Prefixes();
  for (auto _ : state) {
    IPSetBuilder b;
    for (const auto& p : prefixes) (void)b.AddPrefix(p);
    auto set = b.Build();
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_IPSetBuild)->Unit(benchmark::kMillisecond);

}  // namespace
