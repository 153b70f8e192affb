// Costs of the standard TLS layer: bulk transfer through a client and a server layer over an
// in-memory pipe, a whole handshake against an insecure-mode server (fresh certificate per
// handshake over the configuration's one key), and making a new RSA key pair, which is what
// that server would pay per handshake without the shared key.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

#include "tarvex/adapter/pipe.h"
#include "tarvex/common/tls/certificate.h"
#include "tarvex/common/tls/client.h"
#include "tarvex/common/tls/server.h"

namespace tarvex::common::tls {
namespace {

namespace asio = boost::asio;

ServerConfigPtr InsecureServer() {
  option::InboundTLSOptions o;
  o.enabled = true;
  o.insecure = true;
  return *NewServer(Context(), nullptr, o);
}

ConfigPtr InsecureClient() {
  option::OutboundTLSOptions o;
  o.enabled = true;
  o.insecure = true;
  o.server_name = "bench.test";
  return *NewClient(Context(), "", o);
}

// A side whose handshake failed stays empty, which is what the benchmarks test for.
struct Pair {
  ConnPtr client;
  ConnPtr server;
};

// The coroutine runs after the call that created it has returned, so it takes its stream and
// configuration by value. The target of out must outlive it; on failure it is left untouched.
asio::awaitable<void> Accept(adapter::StreamPtr conn, ServerConfigPtr config, ConnPtr* out) {
  auto tls = co_await ServerHandshake(Context(), conn, config);
  if (tls.ok()) *out = *tls;
}

asio::awaitable<void> Connect(adapter::StreamPtr conn, ConfigPtr config, ConnPtr* out) {
  auto tls = co_await ClientHandshake(Context(), conn, config);
  if (tls.ok()) *out = *tls;
}

// Runs both sides on the calling thread, interleaved by the io_context. The coroutines write into
// the local pair, which is sound because run() comes back only when the context has no work left.
Pair Handshake(asio::io_context& io, const ServerConfigPtr& server, const ConfigPtr& client) {
  auto [a, b] = adapter::MakePipe(io.get_executor(), 1 << 20);
  Pair pair;
  asio::co_spawn(io, Accept(b, server, &pair.server), asio::detached);
  asio::co_spawn(io, Connect(a, client, &pair.client), asio::detached);
  // A context whose run() ran out of work stays stopped, and the next run() would return at once.
  // Benchmarks call this repeatedly on one context, so it has to be restarted first.
  io.restart();
  io.run();
  return pair;
}

// The chunk is borrowed and must live until the context has finished running. Sending ends early
// at the first failed write.
asio::awaitable<void> Send(ConnPtr conn, const std::vector<uint8_t>* chunk, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!(co_await conn->Write(*chunk)).ok()) co_return;
  }
}

asio::awaitable<void> Receive(ConnPtr conn, size_t total) {
  std::vector<uint8_t> buf(32 * 1024);
  while (total > 0) {
    auto n = co_await conn->ReadSome(buf);
    if (!n.ok()) co_return;
    // The min keeps the unsigned count from wrapping below zero should a read return more than is
    // still expected: with 100 left and 150 read, total becomes 0 and the loop ends.
    total -= std::min(total, *n);
  }
}

void BM_BulkTransfer(benchmark::State& state) {
  asio::io_context io;
  // One handshake, outside the timed loop, serves all iterations, so the loop measures data
  // transfer alone.
  Pair pair = Handshake(io, InsecureServer(), InsecureClient());
  if (!pair.client || !pair.server) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::vector<uint8_t> chunk(static_cast<size_t>(state.range(0)), 'x');
  // About 4 MiB per iteration whatever the chunk size: 16 KiB gives 256 writes and 256 KiB gives
  // 16. For 1400 bytes the division rounds down to 2995 writes, 4,193,000 bytes; the receiver and
  // the throughput figure use that product, not 4 MiB.
  const size_t count = (4 << 20) / chunk.size();
  for (auto _ : state) {
    asio::co_spawn(io, Send(pair.client, &chunk, count), asio::detached);
    asio::co_spawn(io, Receive(pair.server, count * chunk.size()), asio::detached);
    io.restart();
    io.run();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * chunk.size()));
}
BENCHMARK(BM_BulkTransfer)->Arg(1400)->Arg(16 * 1024)->Arg(256 * 1024)->UseRealTime();

void BM_InsecureServerHandshake(benchmark::State& state) {
  asio::io_context io;
  // Both configurations are made once, before the loop, so their construction is not timed and the
  // handshakes share the server configuration's key.
  auto server = InsecureServer();
  auto client = InsecureClient();
  for (auto _ : state) {
    Pair pair = Handshake(io, server, client);
    if (!pair.client) state.SkipWithError("handshake failed");
  }
}
BENCHMARK(BM_InsecureServerHandshake)->UseRealTime();

void BM_GenerateCertificateWithNewKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GenerateCertificate(nullptr, "bench.test"));
}
BENCHMARK(BM_GenerateCertificateWithNewKey)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvex::common::tls
