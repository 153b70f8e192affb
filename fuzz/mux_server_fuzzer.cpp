// Feeds arbitrary bytes as a client's connection to the server sides of multiplexing and UDP
// over TCP, or as a server's answers to the multiplex client. The first byte picks the target:
// 0 the multiplex router (session request, smux, yamux or h2mux frames, stream requests), 1 the
// same with padding required, 2 the UDP-over-TCP router at the current pseudo-destination
// (request and datagrams), 3 at the legacy one; 4, 5 and 6 a smux, yamux or h2mux client that
// opens a stream and a packet connection and reads what comes (frames, status bytes, packets).
// The routers below echo streams and datagrams, so answers go through the writers too.
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarvex/adapter/pipe.h"
#include "tarvex/common/mux/mux.h"
#include "tarvex/common/mux/mux_test_support.h"
#include "tarvex/common/uot/uot.h"

namespace asio = boost::asio;
namespace adapter = tarvex::adapter;
namespace mux = tarvex::common::mux;
namespace uot = tarvex::common::uot;

namespace {

asio::awaitable<void> Feed(adapter::StreamPtr client, std::vector<uint8_t> input) {
  (void)co_await client->Write(input);
  (void)co_await client->CloseWrite();
  // Takes the answers so that the server's writes do not stall.
  std::vector<uint8_t> sink(64 * 1024);
  for (;;) {
    auto n = co_await client->ReadSome(sink);
    if (!n.ok()) break;
  }
}

asio::awaitable<void> Serve(std::shared_ptr<adapter::ConnectionRouter> router,
                            adapter::StreamPtr conn, tarvex::Destination destination) {
  adapter::InboundContext metadata;
  metadata.destination = std::move(destination);
  (void)co_await router->RouteConnection(tarvex::Context(), conn, metadata);
  conn->Close();
}

// A multiplex client whose one session connection is `conn`.
asio::awaitable<void> RunClient(std::string protocol, adapter::StreamPtr conn) {
  tarvex::option::OutboundMultiplexOptions options;
  options.enabled = true;
  options.protocol = protocol;
  options.max_connections = 1;
  auto dial = [conn](tarvex::Context, std::string_view,
                     tarvex::Destination) -> asio::awaitable<tarvex::Result<adapter::StreamPtr>> {
    co_return conn;
  };
  auto client = mux::NewClientWithOptions(dial, nullptr, options).value();
  const tarvex::Destination to(std::string("echo.test"), 80);
  auto stream = co_await client->DialContext(tarvex::Context(), "tcp", to);
  auto packets = co_await client->ListenPacket(tarvex::Context(), to);
  std::vector<uint8_t> buf(4096);
  const uint8_t hello[] = {'h', 'i'};
  if (stream.ok()) {
    (void)co_await (*stream)->Write(hello);
    for (int i = 0; i < 64; ++i) {
      if (!(co_await (*stream)->ReadSome(buf)).ok()) break;
    }
    (*stream)->Close();
  }
  if (packets.ok()) {
    (void)co_await (*packets)->WriteTo(hello, to);
    for (int i = 0; i < 64; ++i) {
      if (!(co_await (*packets)->ReadFrom(buf)).ok()) break;
    }
    (*packets)->Close();
  }
  (void)client->Close();
}

// Every path ends once the input is used up; the bound only keeps a fault from hanging.
void RunAndClose(asio::io_context& io, const adapter::StreamPtr& a, const adapter::StreamPtr& b) {
  io.run_for(std::chrono::seconds(10));
  a->Close();
  b->Close();
  io.restart();
  io.run_for(std::chrono::seconds(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  const uint8_t target = data[0] % 7;
  std::vector<uint8_t> input(data + 1, data + size);

  if (target >= 4) {
    asio::io_context io;
    auto [client, server] = adapter::MakePipe(io.get_executor(), 1 << 20);
    const char* protocol = target == 4 ? "smux" : target == 5 ? "yamux" : "h2mux";
    asio::co_spawn(io, Feed(server, std::move(input)), asio::detached);
    asio::co_spawn(io, RunClient(protocol, client), asio::detached);
    RunAndClose(io, client, server);
    return 0;
  }

  auto echo = std::make_shared<mux::testing::EchoRouter>();
  std::shared_ptr<adapter::ConnectionRouter> router;
  tarvex::Destination destination;
  if (target <= 1) {
    tarvex::option::InboundMultiplexOptions options;
    options.enabled = true;
    options.padding = target == 1;
    router = mux::NewRouterWithOptions(echo, nullptr, options).value();
    destination = mux::SessionDestination();
  } else {
    router = std::make_shared<uot::Router>(echo, nullptr);
    destination = uot::RequestDestination(target == 2 ? uot::kVersion : uot::kLegacyVersion);
  }

  asio::io_context io;
  auto [client, server] = adapter::MakePipe(io.get_executor(), 1 << 20);
  asio::co_spawn(io, Feed(client, std::move(input)), asio::detached);
  asio::co_spawn(io, Serve(router, server, destination), asio::detached);
  RunAndClose(io, client, server);
  return 0;
}
