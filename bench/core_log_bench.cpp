// Publishing on the core's channels with 0, 1 and 10 subscribers that never read: the
// publisher never waits, so the p99 of one publish with 10 stalled subscribers should stay
// within twice that with none. Reported as counters p50_ns and p99_ns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/v2/qcore/observer.h"

namespace {

using core::v2::qcore::ObserverChannel;

void BM_PublishWithStalledSubscribers(benchmark::State& state) {
  ObserverChannel<::qcore::LogMessage> channel(1);
  std::vector<ObserverChannel<::qcore::LogMessage>::Subscription> stalled;
  for (int i = 0; i < state.range(0); ++i) stalled.push_back(*channel.Subscribe());
  ::qcore::LogMessage entry;
  entry.set_message(std::string(120, 'x'));
  std::vector<int64_t> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    channel.Publish(entry);
    auto end = std::chrono::steady_clock::now();
    if (samples.size() < samples.capacity()) {
      samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    }
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_ns"] = static_cast<double>(samples[samples.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(samples[samples.size() * 99 / 100]);
  }
  channel.Close();
}
BENCHMARK(BM_PublishWithStalledSubscribers)->Arg(0)->Arg(1)->Arg(10);

}  // namespace
