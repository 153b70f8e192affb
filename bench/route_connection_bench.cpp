// The cost of one connection through the router's stream road: 20 route rules (domain
// suffixes, the matching one last), no sniffing, an outbound that takes the connection and
// closes it. With and without the control API's tracker, and with sniffing of a ready HTTP
// request.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarvex/adapter/pipe.h"
#include "tarvex/include/components.h"
#include "tarvex/route/router.h"

namespace {

using namespace tarvex;  // NOLINT(build/namespaces)
namespace asio = boost::asio;

// Sends one in-memory connection per iteration through a router with 20 suffix rules, ending at an
// outbound that closes whatever it is given. RunRoad builds the router once, then for each
// iteration makes a new pipe, starts the routing coroutine and runs the io_context on the
// benchmark thread until no work is left. The plain case names the domain in the destination; the
// sniffing case gives only an address and has a second coroutine write an HTTP request carrying
// the host name. Both dial methods return errors, so a connection is served only through the
// New... handlers.
class ClosingOutbound : public adapter::Outbound {
 public:
  explicit ClosingOutbound(std::string tag) : tag_(std::move(tag)) {}
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context, std::string_view,
                                                          Destination) override {
    co_return Error::New("no");
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context, Destination) override {
    co_return Error::New("no");
  }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  asio::awaitable<Status> NewConnection(Context, adapter::StreamPtr conn,
                                        adapter::InboundContext) override {
    conn->Close();
    co_return Ok();
  }
  asio::awaitable<Status> NewPacketConnection(Context, adapter::PacketConnPtr conn,
                                              adapter::InboundContext) override {
    conn->Close();
    co_return Ok();
  }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "closing"; }

 private:
  std::string tag_;
};

std::shared_ptr<route::Router> MakeRouter() {
  std::string rules;
  for (int i = 0; i < 19; ++i) {
    rules += R"({"domain_suffix": ["other)" + std::to_string(i) + R"(.test"], "outbound": "a"},)";
  }
  rules += R"({"domain_suffix": ["hit.test"], "outbound": "b"})";
  // Static because args.route points into it and the router is used after this function returns.
  // It is parsed on the first call only; later calls build the same rule text.
  static auto options =
      option::ParseOptions(R"({"route": {"rules": [)" + rules + R"(], "final": "a"}})");
  route::RouterArgs args;
  args.route = &*options->route;
  args.components = include::DefaultComponents();
  auto router = route::NewRouter(args);
  if (!router.ok()) std::abort();
  (void)(*router)->Initialize(
      {}, {std::make_shared<ClosingOutbound>("a"), std::make_shared<ClosingOutbound>("b")},
      nullptr);
  (void)(*router)->PostStart();
  return *router;
}

asio::awaitable<void> Route(route::Router* router, adapter::StreamPtr conn,
                            adapter::InboundContext metadata) {
  (void)co_await router->RouteConnection(Context(), conn, std::move(metadata));
}

// The coroutine keeps only a view of the data, so the text must outlive it; the caller passes a
// string literal.
asio::awaitable<void> Send(adapter::StreamPtr conn, std::string_view data) {
  (void)co_await conn->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

void RunRoad(benchmark::State& state, bool sniff) {
  auto router = MakeRouter();
  asio::io_context io;
  adapter::InboundContext metadata;
  metadata.inbound = "in";
  metadata.destination = Destination(sniff ? IPAddr::V4(192, 0, 2, 1) : IPAddr(), 80);
  if (!sniff) metadata.destination = Destination("www.hit.test", 80);
  metadata.inbound_options.sniff = sniff;
  for (auto _ : state) {
    // Each iteration needs its own pipe because the outbound closes the connection it receives.
    auto [client, server] = adapter::MakePipe(io.get_executor());
    if (sniff)
      asio::co_spawn(io, Send(client, "GET / HTTP/1.1\r\nHost: www.hit.test\r\n\r\n"),
                     asio::detached);
    // The metadata is copied for each call, so changes made while routing do not carry over to the
    // next iteration.
    asio::co_spawn(io, Route(router.get(), server, metadata), asio::detached);
    // Once run has used up its work the context counts as stopped, and without a restart the next
    // run would return at once with the new coroutines untouched.
    io.restart();
    io.run();
  }
}

void BM_RouteConnection(benchmark::State& state) { RunRoad(state, false); }
BENCHMARK(BM_RouteConnection);

void BM_RouteConnectionSniffingHTTP(benchmark::State& state) { RunRoad(state, true); }
BENCHMARK(BM_RouteConnectionSniffingHTTP);

}  // namespace
