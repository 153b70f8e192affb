// Bulk throughput through each stream transport over loopback TCP: one stream, 64 KiB writes,
// the server side echoing every byte back. The "tls" cases run the transport over TLS (the HTTP
// transport then uses HTTP/2).

#include <benchmark/benchmark.h>

#include <boost/asio/use_future.hpp>
#include <thread>

#include "tarvex/common/tls/client.h"
#include "tarvex/common/tls/server.h"
#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/transport/v2ray/v2ray.h"
#include "tarvex/transport/v2ray/v2ray_test_support.h"

namespace tarvex::transport::v2ray {
namespace {

void BM_Transport(benchmark::State& state, const char* type, bool with_tls) {
  option::V2RayTransportOptions o;
  o.type = type;
  common::tls::ServerConfigPtr server_tls;
  common::tls::ConfigPtr client_tls;
  std::unique_ptr<common::tls::testing::TestPKI> pki;
  if (with_tls) {
    pki = std::make_unique<common::tls::testing::TestPKI>();
    server_tls = *common::tls::NewSTDServer(Context(), nullptr, pki->ServerOptions());
    client_tls = *common::tls::NewSTDClient(Context(), "127.0.0.1:443", pki->ClientOptions());
  }
  auto handler = std::make_shared<testing::EchoHandler>();
  testing::Served served(*NewServerTransport(Context(), o, server_tls, handler));
  auto client = *NewClientTransport(Context(), std::make_shared<testing::TcpDialer>(),
                                    served.addr(), o, client_tls);
  // The client side runs on a thread of its own: pooled HTTP/2 connections keep their context
  // busy between the round trips.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread thread([&io] { io.run(); });
  auto run = [&io](auto task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  };
  auto conn = *run(client->DialContext(Context()));
  constexpr size_t kChunk = 64 * 1024;
  auto pattern = testing::Pattern(kChunk);
  for (auto _ : state) {
    auto got = run(testing::RoundTrip(*conn, pattern));
    if (!got.ok()) state.SkipWithError(got.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  conn->Close();
  (void)client->Close();
  conn.reset();
  work.reset();
  io.run_for(std::chrono::milliseconds(50));
  io.stop();
  thread.join();
}

BENCHMARK_CAPTURE(BM_Transport, ws, "ws", false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Transport, httpupgrade, "httpupgrade", false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Transport, http_h1, "http", false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Transport, ws_tls, "ws", true)->UseRealTime();
BENCHMARK_CAPTURE(BM_Transport, httpupgrade_tls, "httpupgrade", true)->UseRealTime();
BENCHMARK_CAPTURE(BM_Transport, http_h2_tls, "http", true)->UseRealTime();

}  // namespace
}  // namespace tarvex::transport::v2ray
