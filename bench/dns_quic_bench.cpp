// The QUIC-based DNS servers and the QUIC connection under them, against the loopback test
// server (tests/tools/quic-test-server): one query over a kept DNS-over-QUIC or DNS-over-HTTP/3
// connection, a whole new connection (handshake included), and bulk stream throughput over an
// engine packet connection and over the connection's own socket.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/quic/connection.h"
#include "tarvex/dns/h3/transport.h"
#include "tarvex/dns/quic/transport.h"
#include "tests/tools/quic-test-server/loop_test_support.h"
#include "tests/tools/quic-test-server/peers_test_support.h"

namespace {

namespace asio = boost::asio;
namespace quic = tarvex::common::quic;
namespace dns = tarvex::dns;
using tarvex::Context;
using tarvex::Destination;
using tarvex::IPAddr;
using tarvex::Result;
using tarvex::Status;

// Packet connections on loopback sockets.
class LoopbackDialer : public tarvex::adapter::Dialer {
 public:
  // QUIC travels in datagrams, so only ListenPacket has to work.
  asio::awaitable<Result<tarvex::adapter::StreamPtr>> DialContext(Context, std::string_view,
                                                                  Destination) override {
    co_return tarvex::Error::New("not supported");
  }
  asio::awaitable<Result<tarvex::adapter::PacketConnPtr>> ListenPacket(Context,
                                                                       Destination) override {
    // Port 0 lets the system pick a free port. The socket belongs to the executor of the awaiting
    // coroutine, so it must not outlive that loop.
    auto conn = tarvex::adapter::ListenUdp(co_await asio::this_coro::executor,
                                           Destination(IPAddr::V4(127, 0, 0, 1), 0));
    if (!conn.ok()) co_return conn.error();
    co_return tarvex::adapter::PacketConnPtr(*conn);
  }
};

// The test servers with the loop and dialer that talk to them. A failed start leaves its text in
// the error member, which callers check before running a query. Members are destroyed in reverse
// order, so the dialer and the loop go before the servers.
struct Env {
  Env() {
    error = peers.Start({"doq", "h3", "echo"});
    // OpenSSL reads this variable for its default CA file, which lets clients verify the test
    // server's certificate. It has to be set before a client loads its trusted certificates.
    if (error.empty()) setenv("SSL_CERT_FILE", peers.pki->ca_path().c_str(), 1);
  }
  std::string Address(const char* scheme, const char* path = "") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(peers.server->port()) + path;
  }
  quic::testing::Peers peers;
  std::string error;
  quic::testing::Loop loop;
  std::shared_ptr<LoopbackDialer> dialer = std::make_shared<LoopbackDialer>();
};


// The transport is taken by value, so the coroutine frame keeps it alive while the exchange is
// suspended.
asio::awaitable<Result<dns::DNSMessagePtr>> Ask(std::shared_ptr<dns::Transport> transport) {
  auto query = std::make_shared<dns::message::Message>(
      dns::message::NewQuery(7, "a.test", dns::message::kTypeA));
  co_return co_await transport->Exchange(Context(), query);
}

void Exchange(benchmark::State& state, const char* scheme, const char* path, bool reset_each) {
  // Built per run and torn down before the next, so that no connection outlives its loop.
  Env env;
  const std::string address = env.Address(scheme, path);
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  // The scheme in the address selects the transport, which is why the callers register theirs
  // first.
  auto transport = dns::CreateTransport(
      dns::TransportOptions{.name = "bench", .dialer = env.dialer, .address = address});
  if (!transport.ok()) return state.SkipWithError(transport.error().message().c_str());
  for (auto _ : state) {
    // Drops the kept connection, so that the query below has to pay for a handshake.
    if (reset_each) (*transport)->Reset();
    auto answer = env.loop.Run(Ask(*transport));
    if (!answer.ok()) return state.SkipWithError(answer.error().message().c_str());
  }
  (void)(*transport)->Close();
}

void BM_DoQExchange(benchmark::State& state) {
  // The library may call a benchmark function several times while it settles on an iteration
  // count, so registration is repeated.
  dns::quic::RegisterTransport();
  Exchange(state, "quic", "", false);
}
BENCHMARK(BM_DoQExchange)->UseRealTime();

void BM_DoH3Exchange(benchmark::State& state) {
  dns::h3::RegisterTransport();
  Exchange(state, "h3", "/dns-query", false);
}
BENCHMARK(BM_DoH3Exchange)->UseRealTime();

// Every query on a new connection: the handshake's cost.
void BM_DoQExchangeNewConnection(benchmark::State& state) {
  dns::quic::RegisterTransport();
  Exchange(state, "quic", "", true);
}
BENCHMARK(BM_DoQExchangeNewConnection)->UseRealTime();

// Sends `size` bytes on one stream of an echo connection and reads them back.
asio::awaitable<Status> Echo(quic::ConnectionPtr conn, size_t size) {
  using namespace asio::experimental::awaitable_operators;
  auto opened = co_await conn->OpenStream(Context());
  if (!opened.ok()) co_return opened.error();
  std::shared_ptr<quic::Stream> stream = *opened;
  // The stream is a parameter, not a capture: parameters are copied into the coroutine frame,
  // while captures stay in the lambda object.
  auto writer = [](std::shared_ptr<quic::Stream> s, size_t size) -> asio::awaitable<Status> {
    std::vector<uint8_t> piece(64 * 1024, 0x5a);
    for (size_t done = 0; done < size;) {
      // The last piece may be shorter: 150 KiB goes out as 64, 64 and 22 KiB.
      size_t n = std::min(piece.size(), size - done);
      Status wrote = co_await s->Write(std::span<const uint8_t>(piece.data(), n));
      if (!wrote.ok()) co_return wrote;
      done += n;
    }
    // Ends the sending side, so that the echo peer can finish its own. The reader stops only at
    // that end or on an error.
    co_return co_await s->CloseWrite();
  };
  auto reader = [](std::shared_ptr<quic::Stream> s) -> asio::awaitable<Status> {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await s->ReadSome(buf);
      if (!n.ok()) {
        if (n.error().Is(tarvex::adapter::ErrEOF())) co_return tarvex::Ok();
        co_return n.error();
      }
    }
  };
  // Both directions must run at once. If everything were written first, flow control could stall
  // the writer once the echoed data filled the windows that nobody was reading. An error Status is
  // an ordinary return value, so it does not cancel the other side.
  auto [wrote, read] = co_await (writer(stream, size) && reader(stream));
  stream->Close();
  // A write error is reported ahead of a read error.
  if (!wrote.ok()) co_return wrote;
  co_return read;
}

// Dials once, before the timed loop, so the handshake is not measured; each iteration then opens a
// new stream on that connection.
void Throughput(benchmark::State& state, bool own_socket) {
  Env env;
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  quic::ClientOptions options;
  options.server_name = "127.0.0.1";
  // Must name a protocol that the test server was started with; Env starts "echo" for this.
  options.alpn = {"echo"};
  Destination server(IPAddr::V4(127, 0, 0, 1), env.peers.server->port());
  Result<quic::ConnectionPtr> conn;
  if (own_socket) {
    conn = env.loop.Run(quic::DialUDP(Context(), env.loop.io().get_executor(), server, options));
  } else {
    conn = env.loop.Run(quic::DialWith(Context(), *env.dialer, server, options));
  }
  if (!conn.ok()) return state.SkipWithError(conn.error().message().c_str());
  // 4 MiB, which the writer sends as 64 pieces of 64 KiB.
  constexpr size_t kSize = 4 << 20;
  for (auto _ : state) {
    Status done = env.loop.Run(Echo(*conn, kSize));
    if (!done.ok()) return state.SkipWithError(done.error().message().c_str());
  }
  // Doubled because every byte goes out and comes back: one iteration counts 8 MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize * 2));
  (*conn)->Close();
}

// Takes the DialWith path, so its datagrams pass through a packet connection from LoopbackDialer.
void BM_QuicEchoEnginePacketConn(benchmark::State& state) { Throughput(state, false); }
BENCHMARK(BM_QuicEchoEnginePacketConn)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_QuicEchoOwnSocket(benchmark::State& state) { Throughput(state, true); }
BENCHMARK(BM_QuicEchoOwnSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
