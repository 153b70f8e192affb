// Bulk throughput through each stream transport over loopback TCP: one stream, 64 KiB writes,
// the server side echoing every byte back.

#include <benchmark/benchmark.h>

#include "tarvex/transport/v2ray/test_support.h"
#include "tarvex/transport/v2ray/v2ray.h"

namespace tarvex::transport::v2ray {
namespace {

void BM_Transport(benchmark::State& state, const char* type) {
  option::V2RayTransportOptions o;
  o.type = type;
  auto handler = std::make_shared<testing::EchoHandler>();
  testing::Served served(*NewServerTransport(Context(), o, nullptr, handler));
  auto client = *NewClientTransport(Context(), std::make_shared<testing::TcpDialer>(),
                                    served.addr(), o, nullptr);
  asio::io_context io;
  auto conn = *tls::testing::RunTask(io, client->DialContext(Context()));
  constexpr size_t kChunk = 64 * 1024;
  for (auto _ : state) {
    auto got = tls::testing::RunTask(io, testing::RoundTrip(*conn, testing::Pattern(kChunk)));
    if (!got.ok()) state.SkipWithError(got.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  conn->Close();
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
}

BENCHMARK_CAPTURE(BM_Transport, ws, "ws")->UseRealTime();
BENCHMARK_CAPTURE(BM_Transport, httpupgrade, "httpupgrade")->UseRealTime();

}  // namespace
}  // namespace tarvex::transport::v2ray
