// The cost of the control API's tracker on a routed stream: 32 KiB writes and reads through an
// in-memory pipe, bare and with the counting tracker on the reading and writing end, and the
// cost of creating a tracker (ID, chain walk, join) and its leaving. Reported per byte moved and
// per tracker.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex/adapter/pipe.h"
#include "tarvex/experimental/clashapi/trafficontrol/manager.h"

namespace {

namespace asio = boost::asio;
using namespace tarvex;  // NOLINT(build/namespaces)
using experimental::clashapi::trafficontrol::AsStream;
using experimental::clashapi::trafficontrol::Manager;
using experimental::clashapi::trafficontrol::NewTCPTracker;

constexpr size_t kChunk = 32 * 1024;
constexpr int kChunksPerIteration = 256;

void BM_PipeTransfer(benchmark::State& state) {
  const bool tracked = state.range(0) != 0;
  asio::io_context io;
  auto [a, b] = adapter::MakePipe(io.get_executor(), 1 << 20);
  auto manager = std::make_shared<Manager>();
  adapter::StreamPtr writer = a, reader = b;
  std::shared_ptr<experimental::clashapi::trafficontrol::Tracker> wt, rt;
  if (tracked) {
    wt = NewTCPTracker(a, manager, nullptr, nullptr, adapter::InboundContext());
    rt = NewTCPTracker(b, manager, nullptr, nullptr, adapter::InboundContext());
    writer = AsStream(wt);
    reader = AsStream(rt);
  }
  std::vector<uint8_t> out(kChunk, 'x'), in(kChunk);
  for (auto _ : state) {
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kChunksPerIteration; ++i) {
            (void)co_await writer->Write(out);
            size_t got = 0;
            while (got < kChunk) {
              auto n = co_await reader->ReadSome(std::span<uint8_t>(in.data(), kChunk - got));
              if (!n.ok()) co_return;
              got += *n;
            }
          }
        },
        asio::use_future);
    io.restart();
    io.run();
    done.get();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk * kChunksPerIteration);
  state.SetLabel(tracked ? "tracked" : "bare");
}

void BM_TrackerLifecycle(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = adapter::MakePipe(io.get_executor());
  auto manager = std::make_shared<Manager>();
  adapter::InboundContext metadata;
  metadata.network = "tcp";
  metadata.destination = Destination("example.com", 443);
  for (auto _ : state) {
    auto tracker = NewTCPTracker(a, manager, nullptr, nullptr, metadata);
    tracker->Leave();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PipeTransfer)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackerLifecycle);

}  // namespace
