// Costs on the connection path: moving bytes through a kernel TCP stream (with and without a
// read deadline, which adds a timer per read), through the read-deadline wrapper, and copying
// the per-connection record for a dial.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex/adapter/context.h"
#include "tarvex/adapter/deadline.h"
#include "tarvex/adapter/pipe.h"
#include "tarvex/adapter/tcp_stream.h"

namespace tarvex::adapter {
namespace {

// Drives one coroutine to its end on the calling thread and hands back its result; an exception
// thrown inside the task is rethrown by the future's get.
template <class T>
T Run(asio::io_context& io, asio::awaitable<T> task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  // A run that has used up its work leaves the context stopped. Without this restart the next
  // call's run would return at once and get would wait forever.
  io.restart();
  io.run();
  return fut.get();
}

// Writes `chunk` bytes `rounds` times on `out` while reading them all from `in`.
asio::awaitable<bool> Transfer(StreamPtr out, StreamPtr in, size_t chunk, int rounds,
                               bool deadline) {
  std::vector<uint8_t> wbuf(chunk, 'x'), rbuf(chunk);
  for (int i = 0; i < rounds; ++i) {
    // Reading starts only after this write has finished, in the same coroutine, so a chunk must
    // fit in what the stream can buffer or both would wait.
    if (!(co_await out->Write(wbuf)).ok()) co_return false;
    size_t got = 0;
    while (got < chunk) {
      // The deadline is a fixed point in time, so it is moved forward before every read; a chunk
      // that arrives in three pieces sets it three times.
      if (deadline) in->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      auto n = co_await in->ReadSome(std::span(rbuf).subspan(got));
      if (!n.ok()) co_return false;
      got += *n;
    }
  }
  co_return true;
}

std::pair<StreamPtr, StreamPtr> TcpPair(asio::io_context& io) {
  return Run(io, [](Executor ex) -> asio::awaitable<std::pair<StreamPtr, StreamPtr>> {
    auto listener = TcpListener::Listen(ex, Destination(IPAddr::V4(127, 0, 0, 1), 0)).value();
    // Port 0 lets the kernel pick a free port, which LocalAddr then reports. The dial can finish
    // before Accept is called because the kernel queues the connection on the listening socket.
    auto client = co_await DialTcp(ex, listener->LocalAddr());
    auto server = co_await listener->Accept();
    co_return std::make_pair(StreamPtr(client.value()), server.value());
  }(io.get_executor()));
}

void BM_TcpStream(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = TcpPair(io);
  size_t chunk = static_cast<size_t>(state.range(0));
  bool deadline = state.range(1) != 0;
  for (auto _ : state) {
    if (!Run(io, Transfer(a, b, chunk, 16, deadline))) state.SkipWithError("transfer failed");
  }
  // The 16 matches the rounds passed to Transfer: with 512-byte chunks an iteration counts 8,192
  // bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16 *
                          static_cast<int64_t>(chunk));
}
BENCHMARK(BM_TcpStream)->ArgsProduct({{512, 16 * 1024}, {0, 1}})->ArgNames({"chunk", "deadline"});

// A pipe end that hides its own deadlines, so the wrapper does the work.
class Plain final : public Stream {
 public:
  explicit Plain(StreamPtr s) : s_(std::move(s)) {}
  // The calls below only forward. SetReadDeadline is not among them, so a call to it does not
  // reach the inner stream.
  Executor GetExecutor() override { return s_->GetExecutor(); }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    return s_->ReadSome(buf);
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override { return s_->Write(buf); }
  void Close() override { s_->Close(); }

 private:
  StreamPtr s_;
};

void BM_PipeThroughDeadlineWrapper(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = MakePipe(io.get_executor(), 1 << 20);
  bool wrapped = state.range(0) != 0;
  // Both cases set a deadline before each read, so the difference between them is the cost of the
  // wrapper and the forwarding layer.
  StreamPtr reader = wrapped ? NewDeadlineStream(std::make_shared<Plain>(b)) : b;
  for (auto _ : state) {
    if (!Run(io, Transfer(a, reader, 16 * 1024, 16, true))) state.SkipWithError("failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16 * 16 * 1024);
}
BENCHMARK(BM_PipeThroughDeadlineWrapper)->Arg(0)->Arg(1)->ArgName("wrapped");

void BM_ExtendContext(benchmark::State& state) {
  auto held = std::make_shared<InboundContext>();
  held->inbound = "mixed-in";
  held->inbound_type = "mixed";
  held->network = "tcp";
  held->destination = Destination(std::string("www.example.com"), 443);
  held->destination_addresses = {IPAddr::V4(192, 0, 2, 1), IPAddr::V4(192, 0, 2, 2)};
  Context ctx = WithContext(Context(), held);
  for (auto _ : state) {
    // Each iteration extends the same parent context, so the chain of contexts does not grow as
    // the benchmark runs.
    auto [child, record] = ExtendContext(ctx);
    record->outbound = "proxy";
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_ExtendContext);

}  // namespace
}  // namespace tarvex::adapter
