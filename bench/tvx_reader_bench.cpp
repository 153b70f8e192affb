// Reading binary rule-set files: a large domain list and a large IP list, as downloaded rule
// sets carry them.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tarvex/common/ipset/ip_set.h"
#include "tarvex/common/tvx/rule_set_reader.h"
#include "tarvex/common/tvx/rule_set_writer_test_support.h"
#include "tarvex/common/tvx/succinct_set.h"

namespace {

using tarvex::common::tvx::testing::BodyWriter;

// The running number makes the names distinct, while i % 97 spreads them over 97 endings: host0
// and host97 both end in ".example0", host98 in ".example1".
std::vector<uint8_t> DomainFile(int n) {
  std::vector<std::string> suffixes;
  for (int i = 0; i < n; ++i)
    suffixes.push_back("host" + std::to_string(i) + ".example" + std::to_string(i % 97));
  auto set = tarvex::common::tvx::SuccinctDomainSet::FromDomains({}, suffixes);
  BodyWriter body;
  body.Varint(1).Byte(0).DomainSet(tarvex::common::tvx::kItemDomain, *set).EndRule();
  return tarvex::common::tvx::testing::FileOf(body.bytes());
}

std::vector<uint8_t> IPFile(int n) {
  std::vector<tarvex::common::ipset::IPRange> ranges;
  for (int i = 0; i < n; ++i) {
    uint32_t base = 0x0a000000u + static_cast<uint32_t>(i) * 256;
    auto a = tarvex::IPAddr::V4(base >> 24, (base >> 16) & 255, (base >> 8) & 255, 0);
    auto b = tarvex::IPAddr::V4(base >> 24, (base >> 16) & 255, (base >> 8) & 255, 127);
    ranges.push_back({a, b});
  }
  BodyWriter body;
  body.Varint(1).Byte(0).IPRanges(tarvex::common::tvx::kItemIPCIDR, ranges).EndRule();
  return tarvex::common::tvx::testing::FileOf(body.bytes());
}

void BM_ReadDomains(benchmark::State& state) {
  // The file is built in memory ahead of the loop, so neither writing it nor disk access is timed.
  // Releasing the parsed content is, as it goes out of scope in each iteration.
  auto file = DomainFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto content = tarvex::common::tvx::Read(file);
    benchmark::DoNotOptimize(content);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
  // Shows the encoded size beside the time, since the throughput refers to file bytes and not to
  // the length of the names in them.
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_ReadDomains)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Same measurement as BM_ReadDomains for address ranges; equal arguments mean equal numbers of
// entries, not files of equal size.
void BM_ReadIPRanges(benchmark::State& state) {
  auto file = IPFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto content = tarvex::common::tvx::Read(file);
    benchmark::DoNotOptimize(content);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_ReadIPRanges)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
