// Cost of the local proxy handshakes: parsing a browser-like HTTP request head and a SOCKS 5
// request, and whole SOCKS 5 and HTTP CONNECT handshakes (greeting, request, replies, hand-over)
// over an in-memory pipe on one thread, to the point where the connection is handed on.
#include <benchmark/benchmark.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarvex/adapter/pipe.h"
#include "tarvex/inbound/http_codec.h"
#include "tarvex/inbound/http_proxy.h"
#include "tarvex/inbound/socks.h"
#include "tarvex/inbound/socks_codec.h"

namespace asio = boost::asio;
namespace adapter = tarvex::adapter;
namespace inbound = tarvex::inbound;

namespace {

// Views the string's own bytes without copying, so the string must outlive the span; the length
// comes from size(), which keeps zero bytes inside SOCKS messages.
std::span<const uint8_t> B(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const std::string kGet =
    "GET http://www.example.com/index.html?q=1 HTTP/1.1\r\nHost: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, deflate, br\r\n"
    "Proxy-Connection: keep-alive\r\nUpgrade-Insecure-Requests: 1\r\n"
    "Cookie: session=0123456789abcdef0123456789abcdef\r\n\r\n";

void BM_ParseHttpRequestHead(benchmark::State& state) {
  for (auto _ : state) {
    auto r = inbound::ParseRequestHead(B(kGet));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGet.size()));
}
BENCHMARK(BM_ParseHttpRequestHead);

void BM_ParseSocks5Request(benchmark::State& state) {
  std::string request =
      std::string("\x05\x01\x00\x03\x0f", 5) + "www.example.com" + std::string("\x01\xbb", 2);
  for (auto _ : state) {
    auto r = inbound::ParseSocks5Request(B(request));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseSocks5Request);

// Takes the hand-over and closes it.
class Sink : public adapter::UpstreamHandlerAdapter {
 public:
  // Closing here is what ends the client's read loop in RunHandshake, and so lets io.run() return.
  asio::awaitable<tarvex::Status> NewConnection(tarvex::Context, adapter::StreamPtr conn,
                                                adapter::ConnectionMetadata) override {
    conn->Close();
    co_return tarvex::Ok();
  }
  asio::awaitable<tarvex::Status> NewPacketConnection(tarvex::Context, adapter::PacketConnPtr conn,
                                                      adapter::ConnectionMetadata) override {
    conn->Close();
    co_return tarvex::Ok();
  }
  void NewError(const tarvex::Context&, const tarvex::Error&) override {}
};

enum class Kind { kSocks5, kHTTPConnect };

void RunHandshake(benchmark::State& state, Kind kind) {
  // The client's whole side goes out in one write. For SOCKS 5 that is the greeting (version 5,
  // one method, no authentication) with the request right behind it, so the client never waits for
  // the method reply and the server side finds the request already queued.
  const std::string sent =
      kind == Kind::kSocks5
          ? std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00\x03\x0f", 5) +
                "www.example.com" + std::string("\x01\xbb", 2)
          : "CONNECT www.example.com:443 HTTP/1.1\r\nHost: www.example.com:443\r\n"
            "User-Agent: curl/7.88.1\r\nProxy-Connection: Keep-Alive\r\n\r\n";
  auto handler = std::make_shared<Sink>();
  const tarvex::Destination client(tarvex::IPAddr::V4(127, 0, 0, 1), 40000);
  const tarvex::Destination server(tarvex::IPAddr::V4(127, 0, 0, 1), 1080);
  adapter::ConnectionMetadata start{"", client, server};
  asio::io_context io;
  for (auto _ : state) {
    auto [a, b] = adapter::MakePipe(io.get_executor(), 1 << 16, client, server);
    tarvex::Status status;
    // The coroutine reaches its captures through the lambda object, so `serve` and `talk` must
    // stay named locals that live until io.run() returns; spawning a temporary lambda would leave
    // the captures dangling.
    auto serve = [&, conn = b]() -> asio::awaitable<void> {
      inbound::internal::ReadBuffer reader(conn, 4096, 65536);
      if (kind == Kind::kSocks5) {
        status = co_await inbound::HandleSocks(tarvex::Context(), reader, nullptr, handler, start);
      } else {
        status = co_await inbound::HandleHTTP(tarvex::Context(), reader, nullptr, handler, start);
      }
    };
    auto talk = [&, conn = a]() -> asio::awaitable<void> {
      co_await conn->Write(B(sent));
      std::vector<uint8_t> buf(256);
      // Drains the replies, whose content is not checked, until a read fails once the other end is
      // closed.
      while ((co_await conn->ReadSome(buf)).ok()) {
      }
    };
    asio::co_spawn(io, serve(), asio::detached);
    asio::co_spawn(io, talk(), asio::detached);
    // The previous iteration's run() ended for lack of work and left the context stopped; without
    // restart() the next run() would return at once and the handshake would not take place. The
    // coroutines spawned above stay queued across it.
    io.restart();
    io.run();
    if (!status.ok()) state.SkipWithError(status.error().message().c_str());
  }
}

void BM_Socks5Handshake(benchmark::State& state) { RunHandshake(state, Kind::kSocks5); }
BENCHMARK(BM_Socks5Handshake);

void BM_HttpConnectHandshake(benchmark::State& state) { RunHandshake(state, Kind::kHTTPConnect); }
BENCHMARK(BM_HttpConnectHandshake);

}  // namespace
