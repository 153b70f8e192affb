// Costs of the toolkit pieces on hot paths: deriving contexts per connection, pooled buffers,
// and publishing into an observer whose only subscriber never reads.

#include <benchmark/benchmark.h>

#include <memory>

#include "tarvex/common/buffer_pool.h"
#include "tarvex/common/context.h"
#include "tarvex/common/observer.h"

namespace tarvex::common {
namespace {

struct LogId {
  int id;
};

void BM_ContextPerConnection(benchmark::State& state) {
  auto [engine, cancel] = WithCancel(Context());
  for (auto _ : state) {
    auto [conn, conn_cancel] = WithCancel(WithValue(engine, LogId{1}));
    benchmark::DoNotOptimize(conn.Value<LogId>());
    benchmark::DoNotOptimize(conn.Done());
    conn_cancel();
  }
}
BENCHMARK(BM_ContextPerConnection);

void BM_ContextWithTimeout(benchmark::State& state) {
  for (auto _ : state) {
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(30));
    benchmark::DoNotOptimize(ctx.Done());
    cancel();
  }
}
BENCHMARK(BM_ContextWithTimeout);

void BM_SharedSniffBuffer(benchmark::State& state) {
  for (auto _ : state) {
    auto buffer = GetBuffer(kSniffBufferSize);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_SharedSniffBuffer)->Threads(1)->Threads(4);

// 10^5 publishes with one stalled subscriber: the publisher never waits.
void BM_ObserverPublishStalled(benchmark::State& state) {
  for (auto _ : state) {
    auto source = std::make_shared<Channel<int>>(128);
    Observer<int> observer(source, 64);
    auto stalled = observer.Subscribe();
    for (int i = 0; i < 100000; ++i) benchmark::DoNotOptimize(source->TryPush(i));
    state.PauseTiming();
    observer.Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ObserverPublishStalled)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvex::common
