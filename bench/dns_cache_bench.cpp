// Cache hits of the DNS client on 8 threads: the router's cache-only look-up (addresses of both
// families for a name), the cache-only exchange (a copy of the cached answer), and a whole
// `Lookup` coroutine answered from the cache.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex/dns/client.h"

namespace dns = tarvex::dns;
namespace asio = boost::asio;
using tarvex::Context;
using tarvex::IPAddr;
using tarvex::Result;

namespace {

// Also the modulus for every index into the fixture's names and queries, which hold exactly this
// many entries.
constexpr int kNames = 1000;

// Answers every lookup at once with one address per family.
class Fixed : public dns::Transport {
 public:
  tarvex::Status Close() override { return tarvex::Ok(); }
  tarvex::Status Start() override { return tarvex::Ok(); }
  asio::awaitable<Result<dns::DNSMessagePtr>> Exchange(Context, dns::DNSMessagePtr) override {
    co_return tarvex::Error::New("not raw");
  }
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context, std::string, uint8_t) override {
    co_return std::vector<IPAddr>{IPAddr::V4(192, 0, 2, 1), *tarvex::ParseAddr("2001:db8::1")};
  }
  std::string Name() const override { return "fixed"; }
  // Goes with Exchange above, which only returns an error: this transport gives its addresses
  // through Lookup.
  bool Raw() const override { return false; }
  void Reset() override {}
};

std::string Name(int i) { return "host" + std::to_string(i) + ".example.com"; }

// Fills the client's cache by resolving each name once, before any timed loop starts. Names and
// queries are built here too, so that the loops do not pay for making them.
struct Fixture {
  // Room for four entries per name, more than the two address families need.
  Fixture() : client(dns::ClientOptions{.cache_capacity = 4 * kNames}) {
    auto transport = std::make_shared<Fixed>();
    asio::io_context io;
    for (int i = 0; i < kNames; ++i) {
      auto fut = asio::co_spawn(
          io, client.Lookup(Context(), transport, Name(i), dns::Strategy::kAsIs), asio::use_future);
      // An io_context that ran out of work stays stopped, and run() would return at once without
      // restart(). When run() returns here the lookup has ended, so the get() below does not
      // block.
      io.restart();
      io.run();
      (void)fut.get();
    }
    for (int i = 0; i < kNames; ++i) {
      names.push_back(Name(i));
      queries.push_back(dns::message::NewQuery(1, Name(i), dns::message::kTypeA));
    }
    this->transport = transport;
  }
  dns::Client client;
  std::shared_ptr<dns::Transport> transport;
  std::vector<std::string> names;
  std::vector<dns::message::Message> queries;
};

// Initialisation of a local static happens once even when eight benchmark threads arrive together;
// the others wait for it. The object is never deleted.
Fixture& TheFixture() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

void BM_LookupCacheHit(benchmark::State& state) {
  Fixture& f = TheFixture();
  // Spreads the threads over the names: thread 0 starts at 0, thread 1 at 127 and thread 7 at 889,
  // so they do not ask for the same name in step.
  size_t i = static_cast<size_t>(state.thread_index()) * 127;
  for (auto _ : state) {
    auto hit = f.client.LookupCache(Context(), f.names[i++ % kNames], dns::Strategy::kAsIs);
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations());
}
// With several threads the rate is taken from wall time, so the 1 and 8 thread results can be
// compared for scaling.
BENCHMARK(BM_LookupCacheHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_ExchangeCacheHit(benchmark::State& state) {
  Fixture& f = TheFixture();
  size_t i = static_cast<size_t>(state.thread_index()) * 127;
  for (auto _ : state) {
    auto hit = f.client.ExchangeCache(Context(), f.queries[i++ % kNames]);
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExchangeCacheHit)->Threads(1)->Threads(8)->UseRealTime();

// A whole `Lookup` from the cache, 64 per run of the thread's own event loop.
void BM_LookupCoroutineHit(benchmark::State& state) {
  // The client, transport and names are shared between the threads, while each has its own event
  // loop.
  Fixture& f = TheFixture();
  asio::io_context io;
  size_t i = static_cast<size_t>(state.thread_index()) * 127;
  for (auto _ : state) {
    // Spawning 64 lookups per run spreads the cost of restarting and running the loop over them;
    // the item count below multiplies by the same 64.
    for (int k = 0; k < 64; ++k) {
      asio::co_spawn(
          io, f.client.Lookup(Context(), f.transport, f.names[i++ % kNames], dns::Strategy::kAsIs),
          [](std::exception_ptr, Result<std::vector<IPAddr>> r) { benchmark::DoNotOptimize(r); });
    }
    io.restart();
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_LookupCoroutineHit)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
