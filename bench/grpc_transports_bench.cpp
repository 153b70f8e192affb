// Bulk throughput through the gRPC and gRPC-lite transports over loopback TCP, plain and over
// TLS, with the WebSocket transport as a reference: one stream, the client writing 64 KiB
// pieces while it reads the server's echo (bytes counted one way). And the cost of one short
// stream (open, 1 KiB there and back, close) on the shared connection.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <optional>

#include "tarvex/common/tls/client.h"
#include "tarvex/common/tls/server.h"
#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/transport/v2ray/v2ray.h"
#include "tarvex/transport/v2ray/v2ray_test_support.h"

namespace tarvex::transport::v2ray {
namespace {

// Runs `task` until it has finished, whatever other work the shared sessions keep on `io`.
template <class T>
T RunUntil(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T value) {
    out = std::move(value);
    io.stop();
  });
  io.restart();
  io.run();
  return std::move(*out);
}

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kPerIteration = 4 << 20;

asio::awaitable<Status> Bulk(adapter::Stream& s, const std::vector<uint8_t>& chunk) {
  auto writer = [&s, &chunk]() -> asio::awaitable<Status> {
    for (size_t sent = 0; sent < kPerIteration; sent += chunk.size()) {
      if (auto st = co_await s.Write(chunk); !st.ok()) co_return st;
    }
    co_return Ok();
  };
  auto written = std::make_shared<std::optional<Status>>();
  auto executor = co_await asio::this_coro::executor;
  // Named first: a capturing lambda inside an expression with co_await is freed twice (g++ 12).
  auto done = [written](std::exception_ptr, Status st) { *written = st; };
  asio::co_spawn(executor, writer(), std::move(done));
  std::vector<uint8_t> buf(kChunk);
  for (size_t got = 0; got < kPerIteration;) {
    auto n = co_await s.ReadSome(buf);
    if (!n.ok()) co_return n.error();
    got += *n;
  }
  if (written->has_value() && !(*written)->ok()) co_return (*written)->error();
  co_return Ok();
}

struct Setup {
  explicit Setup(const char* type, bool lite, bool with_tls) {
    o.type = type;
    if (o.type == "grpc") {
      auto& g = o.Mutable<option::V2RayGRPCOptions>();
      g.service_name = "bench.Tunnel";
      g.force_lite = lite;
    }
    if (with_tls) {
      pki = std::make_unique<common::tls::testing::TestPKI>();
      server_tls = *common::tls::NewSTDServer(Context(), nullptr, pki->ServerOptions());
      client_tls = *common::tls::NewSTDClient(Context(), "127.0.0.1:443", pki->ClientOptions());
    }
    handler = std::make_shared<testing::EchoHandler>();
    served =
        std::make_unique<testing::Served>(*NewServerTransport(Context(), o, server_tls, handler));
    client = *NewClientTransport(Context(), std::make_shared<testing::TcpDialer>(), served->addr(),
                                 o, client_tls);
  }
  ~Setup() {
    (void)client->Close();
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
  }
  asio::io_context io;
  option::V2RayTransportOptions o;
  std::unique_ptr<common::tls::testing::TestPKI> pki;
  common::tls::ServerConfigPtr server_tls;
  common::tls::ConfigPtr client_tls;
  std::shared_ptr<testing::EchoHandler> handler;
  std::unique_ptr<testing::Served> served;
  std::shared_ptr<adapter::V2RayClientTransport> client;
};

void BM_Bulk(benchmark::State& state, const char* type, bool lite, bool with_tls) {
  Setup setup(type, lite, with_tls);
  auto conn = RunUntil(setup.io, setup.client->DialContext(Context()));
  if (!conn.ok()) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  auto chunk = testing::Pattern(kChunk);
  for (auto _ : state) {
    Status st = RunUntil(setup.io, Bulk(**conn, chunk));
    if (!st.ok()) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
  (*conn)->Close();
}

void BM_ShortStream(benchmark::State& state, bool lite) {
  Setup setup("grpc", lite, false);
  auto data = testing::Pattern(1024);
  for (auto _ : state) {
    Status st = RunUntil(setup.io, [&]() -> asio::awaitable<Status> {
      auto conn = co_await setup.client->DialContext(Context());
      if (!conn.ok()) co_return conn.error();
      auto got = co_await testing::RoundTrip(**conn, data);
      if (!got.ok()) co_return got.error();
      // A graceful end (half-close, then the server's end) rather than a reset.
      (void)co_await (*conn)->CloseWrite();
      uint8_t buf[64];
      while ((co_await (*conn)->ReadSome(buf)).ok()) {
      }
      (*conn)->Close();
      co_return Ok();
    }());
    if (!st.ok()) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
}

BENCHMARK_CAPTURE(BM_Bulk, grpc, "grpc", false, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk, grpc_lite, "grpc", true, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk, ws, "ws", false, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk, grpc_tls, "grpc", false, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk, grpc_lite_tls, "grpc", true, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk, ws_tls, "ws", false, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_ShortStream, grpc, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_ShortStream, grpc_lite, true)->UseRealTime();

}  // namespace
}  // namespace tarvex::transport::v2ray
