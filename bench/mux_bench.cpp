// Stream multiplexing against plain loopback connections: 100 concurrent streams each sending
// 1 MiB to a sink that answers one byte at the end (throughput, bytes per second), and the time
// to open one stream and get its first echoed byte back (open latency). "plain" uses one kernel
// TCP connection per stream; smux, yamux and h2mux carry every stream over one session
// (`max_connections` 1) on four I/O threads.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex/common/mux/mux_test_support.h"

namespace {

using tarvex::Context;
using tarvex::Destination;
using tarvex::Error;
using tarvex::Status;
namespace asio = boost::asio;
namespace adapter = tarvex::adapter;
namespace mux = tarvex::common::mux;
using namespace mux::testing;

constexpr int kStreams = 100;
constexpr size_t kPerStream = 1 << 20;
const char* const kProtocols[] = {"plain", "smux", "yamux", "h2mux"};

// Reads a stream to its end, then answers "k"; echoes one-byte probes at once.
class SinkRouter final : public adapter::ConnectionRouter {
 public:
  asio::awaitable<Status> RouteConnection(Context, adapter::StreamPtr conn,
                                          adapter::InboundContext) override {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await conn->ReadSome(buf);
      if (!n.ok()) break;
      if (*n == 1 && buf[0] == 'p')
        (void)co_await conn->Write(std::span<const uint8_t>(buf.data(), 1));
    }
    const uint8_t ack = 'k';
    (void)co_await conn->Write(std::span<const uint8_t>(&ack, 1));
    (void)co_await conn->CloseWrite();
    co_return tarvex::Ok();
  }
  asio::awaitable<Status> RoutePacketConnection(Context, adapter::PacketConnPtr,
                                                adapter::InboundContext) override {
    co_return Error::New("no packets");
  }
};

// One server and one way of opening streams per protocol.
struct Rig {
  explicit Rig(const std::string& protocol) : run(io, 4) {
    auto sink = std::make_shared<SinkRouter>();
    if (protocol == "plain") {
      server.emplace(io, sink, Loopback(9));
      return;
    }
    tarvex::option::InboundMultiplexOptions in;
    in.enabled = true;
    server.emplace(io, *mux::NewRouterWithOptions(sink, nullptr, in));
    tarvex::option::OutboundMultiplexOptions o;
    o.enabled = true;
    o.protocol = protocol;
    o.max_connections = 1;
    client = *mux::NewClientWithOptions(TcpDialFunc(server->port()), nullptr, o);
  }
  ~Rig() {
    if (client) (void)client->Close();
  }

  asio::awaitable<tarvex::Result<adapter::StreamPtr>> Open() {
    if (client) co_return co_await client->DialContext(Context(), "tcp", Loopback(9));
    auto conn =
        co_await adapter::DialTcp(co_await asio::this_coro::executor, Loopback(server->port()));
    if (!conn.ok()) co_return conn.error();
    co_return adapter::StreamPtr(std::move(conn).value());
  }

  asio::io_context io;
  ThreadedRun run;
  std::optional<LoopbackServer> server;
  std::shared_ptr<mux::Client> client;
};

asio::awaitable<bool> SendOne(Rig* rig, const std::vector<uint8_t>* payload) {
  auto conn = co_await rig->Open();
  if (!conn.ok()) co_return false;
  size_t off = 0;
  while (off < payload->size()) {
    size_t n = std::min<size_t>(64 * 1024, payload->size() - off);
    if (!(co_await (*conn)->Write(std::span<const uint8_t>(payload->data() + off, n))).ok()) {
      co_return false;
    }
    off += n;
  }
  (void)co_await (*conn)->CloseWrite();
  uint8_t ack = 0;
  auto n = co_await (*conn)->ReadSome(std::span<uint8_t>(&ack, 1));
  (*conn)->Close();
  co_return n.ok() && ack == 'k';
}

void BM_HundredStreamsThroughput(benchmark::State& state) {
  // Built per run and gone before the program ends, while the engine's static errors live.
  Rig rig(kProtocols[state.range(0)]);
  state.SetLabel(kProtocols[state.range(0)]);
  std::vector<uint8_t> payload(kPerStream, 0x5a);
  for (auto _ : state) {
    std::vector<std::future<bool>> done;
    for (int i = 0; i < kStreams; ++i) {
      done.push_back(asio::co_spawn(rig.io, SendOne(&rig, &payload), asio::use_future));
    }
    for (auto& d : done) {
      if (!d.get()) state.SkipWithError("stream failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreams * kPerStream);
}
BENCHMARK(BM_HundredStreamsThroughput)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

asio::awaitable<bool> OpenAndProbe(Rig* rig) {
  auto conn = co_await rig->Open();
  if (!conn.ok()) {
    std::fprintf(stderr, "open: %s\n", conn.error().message().c_str());
    co_return false;
  }
  const uint8_t probe = 'p';
  auto st = co_await (*conn)->Write(std::span<const uint8_t>(&probe, 1));
  if (!st.ok()) {
    std::fprintf(stderr, "write: %s\n", st.error().message().c_str());
    co_return false;
  }
  uint8_t echo = 0;
  auto n = co_await (*conn)->ReadSome(std::span<uint8_t>(&echo, 1));
  (*conn)->Close();
  if (!n.ok()) std::fprintf(stderr, "read: %s\n", n.error().message().c_str());
  co_return n.ok() && echo == 'p';
}

void BM_StreamOpenLatency(benchmark::State& state) {
  // Built per run and gone before the program ends, while the engine's static errors live.
  Rig rig(kProtocols[state.range(0)]);
  state.SetLabel(kProtocols[state.range(0)]);
  // The session is opened before the timing starts.
  if (!asio::co_spawn(rig.io, OpenAndProbe(&rig), asio::use_future).get()) {
    state.SkipWithError("warm-up failed");
  }
  for (auto _ : state) {
    if (!asio::co_spawn(rig.io, OpenAndProbe(&rig), asio::use_future).get()) {
      state.SkipWithError("probe failed");
      break;
    }
  }
}
BENCHMARK(BM_StreamOpenLatency)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
