// Feeds arbitrary bytes as a client's connection to the server sides of multiplexing and UDP
// over TCP. The first byte picks the target: 0 the multiplex router (session request, smux,
// yamux or h2mux frames, stream requests), 1 the same with padding required, 2 the UDP-over-TCP
// router at the current pseudo-destination (request and datagrams), 3 at the legacy one. The
// routers below echo streams and datagrams, so answers go through the writers too.
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarvex/adapter/pipe.h"
#include "tarvex/common/mux/mux.h"
#include "tarvex/common/mux/test_support.h"
#include "tarvex/common/uot/uot.h"

namespace asio = boost::asio;
namespace adapter = tarvex::adapter;
namespace mux = tarvex::mux;
namespace uot = tarvex::uot;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  const uint8_t target = data[0] % 4;
  std::vector<uint8_t> input(data + 1, data + size);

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
  // Every path ends once the input is used up; the bound only keeps a fault from hanging.
  io.run_for(std::chrono::seconds(10));
  client->Close();
  server->Close();
  io.restart();
  io.run_for(std::chrono::seconds(1));
  return 0;
}
