// Cost of the memory guard on the path of every routed connection.

#include <benchmark/benchmark.h>

#include <limits>

#include "tarvex/common/conntrack/killer.h"

namespace tarvex::common::conntrack {
namespace {

void BM_KillerCheckOff(benchmark::State& state) {
  SetKillerEnabled(false);
  for (auto _ : state) benchmark::DoNotOptimize(KillerCheck());
}
BENCHMARK(BM_KillerCheckOff)->ThreadRange(1, 8);

// On, under the limit, and throttled: every call but one per 3 s returns at the time test.
void BM_KillerCheckThrottled(benchmark::State& state) {
  if (state.thread_index() == 0) {
    SetMemoryLimit(std::numeric_limits<uint64_t>::max());
    SetKillerEnabled(true);
  }
  for (auto _ : state) benchmark::DoNotOptimize(KillerCheck());
  if (state.thread_index() == 0) SetKillerEnabled(false);
}
BENCHMARK(BM_KillerCheckThrottled)->ThreadRange(1, 8);

// The figure read a due check makes.
void BM_HeldMemory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(HeldMemory());
}
BENCHMARK(BM_HeldMemory);

}  // namespace
}  // namespace tarvex::common::conntrack
