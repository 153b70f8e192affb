/*
 * Checks how the fake-IP store hands out addresses and how the DNS transport answers from it. The
 * store tests cover allocation order, wrap-around, missing families, concurrent callers and
 * restarts over a shared in-memory cache file. The transport tests put a store behind a test
 * router, reach it through the context, and query it both directly and through the DNS client.
 * Expected addresses depend on the order of earlier Create and Lookup calls in the same test, so
 * inserting or moving a call shifts the ones after it.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex/adapter/cache_file.h"
#include "tarvex/adapter/context.h"
#include "tarvex/adapter/router.h"
#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/dns/client.h"
#include "tarvex/dns/errors.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/transport/fakeip/memory_storage.h"
#include "tarvex/transport/fakeip/store.h"
#include "tarvex/transport/fakeip/transport.h"

namespace tarvex::transport::fakeip {
namespace {

using tarvex::testing::RunTask;

const IPPrefix kRange4 = *ParsePrefix("198.18.0.0/15");
const IPPrefix kRange6 = *ParsePrefix("fc00::/18");

// The parse result is dereferenced unchecked, so pass only valid literals.
IPAddr V4(const char* text) { return *ParseAddr(text); }

// An empty prefix leaves that family without a range. The default context has no registry and so
// offers no cache file; the restart test passes one that does.
std::shared_ptr<Store> Started(IPPrefix v4, IPPrefix v6, Context ctx = Context()) {
  auto store = NewStore(ctx, nullptr, std::move(v4), std::move(v6));
  EXPECT_TRUE(store->Start().ok());
  return store;
}

TEST(StoreTest, AllocatesFromA3AndWrapsToA2) {
  auto store = Started(kRange4, IPPrefix());
  EXPECT_EQ(*store->Create("a.test", false), V4("198.18.0.3"));
  EXPECT_EQ(*store->Create("b.test", false), V4("198.18.0.4"));
  EXPECT_EQ(*store->Create("c.test", false), V4("198.18.0.5"));
  // A known domain keeps its address and does not advance the allocator.
  EXPECT_EQ(*store->Create("a.test", false), V4("198.18.0.3"));
  EXPECT_EQ(*store->Create("d.test", false), V4("198.18.0.6"));

  // Up to the last address of the prefix...
  IPAddr last;
  for (int i = 0;; ++i) {
    last = *store->Create("fill" + std::to_string(i) + ".test", false);
    if (last == V4("198.19.255.255")) break;
  }
  // ...then A + 2, and A + 3 taken over from its first owner.
  EXPECT_EQ(*store->Create("after-wrap.test", false), V4("198.18.0.2"));
  EXPECT_EQ(*store->Create("takeover.test", false), V4("198.18.0.3"));
  // The reverse entry must follow the takeover, or the address would still resolve to a.test.
  EXPECT_EQ(store->Lookup(V4("198.18.0.3")), "takeover.test");
  // The first owner no longer resolves to it: it gets a new address.
  EXPECT_EQ(*store->Create("a.test", false), V4("198.18.0.4"));
  // This address belonged to b.test until now, so a second owner has been displaced in the same
  // way.
  EXPECT_EQ(store->Lookup(V4("198.18.0.4")), "a.test");
}

TEST(StoreTest, RangesContainsAndMissingFamilies) {
  auto store = Started(kRange4, IPPrefix());
  EXPECT_TRUE(store->Contains(V4("198.19.1.1")));
  // The first /16 past the end of the range.
  EXPECT_FALSE(store->Contains(V4("198.20.0.1")));
  EXPECT_FALSE(store->Contains(*ParseAddr("fc00::5")));
  auto v6 = store->Create("a.test", true);
  // Both the error's identity and its text are checked, since callers may compare either.
  EXPECT_TRUE(v6.error().Is(ErrMissingIPv6Range()));
  EXPECT_EQ(v6.error().message(), "missing IPv6 fakeip address range");
  EXPECT_EQ(Started(IPPrefix(), kRange6)->Create("a.test", false).error().message(),
            "missing IPv4 fakeip address range");

  auto both = Started(kRange4, kRange6);
  // Each family has its own allocator: the IPv6 address taken first does not move IPv4 past its
  // own first address, A + 3.
  EXPECT_EQ(*both->Create("a.test", true), *ParseAddr("fc00::3"));
  EXPECT_EQ(*both->Create("a.test", false), V4("198.18.0.3"));
  EXPECT_EQ(both->Lookup(*ParseAddr("fc00::3")), "a.test");
  EXPECT_TRUE(both->Reset().ok());
  EXPECT_EQ(both->Lookup(*ParseAddr("fc00::3")), std::nullopt);

  // Not started: nothing is handed out, and closing is fine.
  auto idle = NewStore(Context(), nullptr, kRange4, IPPrefix());
  EXPECT_FALSE(idle->Create("a.test", false).ok());
  EXPECT_TRUE(idle->Close().ok());
}

// Eight threads ask for the same 100000 domains at once. Every thread must see the same address
// for a domain, and no two domains may share one. The domains fit in the 131069 addresses from A +
// 3 to the end, so no wrap-around takes an address from its owner.
TEST(StoreTest, ConcurrentCreatesGiveEachDomainOneAddress) {
  auto store = Started(kRange4, IPPrefix());
  constexpr int kDomains = 100000;
  constexpr int kThreads = 8;
  // Sized before the threads start, and each thread writes only its own row, so the results need
  // no lock.
  std::vector<std::vector<IPAddr>> got(kThreads, std::vector<IPAddr>(kDomains));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks the domains from a different starting point.
      for (int k = 0; k < kDomains; ++k) {
        // Starting points are 12500 apart: thread 7 begins at 87500 and wraps to 0 after 12500
        // steps. Threads therefore begin on separate stretches of new domains and later reach ones
        // that others may have created.
        int i = (k + t * (kDomains / kThreads)) % kDomains;
        got[t][i] = store->Create("d" + std::to_string(i) + ".test", false).value();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Safe to read `got` from here on, because the joins above have ended all writers.
  std::set<IPAddr> distinct;
  for (int i = 0; i < kDomains; ++i) {
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(got[t][i], got[0][i]) << i;
    distinct.insert(got[0][i]);
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kDomains));
  EXPECT_EQ(store->Lookup(got[0][12345]), "d12345.test");
}

// A cache file that keeps fake-IP data in memory and its metadata as bytes, as the engine
// cache file does.
class FakeCacheFile final : public adapter::CacheFile {
 public:
  Status Close() override { return Ok(); }
  Status Start() override { return Ok(); }
  Status PreStart() override { return Ok(); }
  std::optional<std::string> FakeIPLoad(const IPAddr& a) override { return table_.FakeIPLoad(a); }
  std::optional<IPAddr> FakeIPLoadDomain(const std::string& d, bool v6) override {
    return table_.FakeIPLoadDomain(d, v6);
  }
  // Reading the saved state removes it, as the engine cache file does.
  std::optional<adapter::FakeIPMetadata> FakeIPMetadata() override {
    // Empty bytes mean that nothing was saved, or that an earlier read already took it.
    if (metadata_.empty()) return std::nullopt;
    adapter::FakeIPMetadata m;
    auto read = m.UnmarshalBinary(metadata_);
    // Cleared even when decoding failed, so a damaged state is reported once as absent and not
    // tried again.
    metadata_.clear();
    if (!read.ok()) return std::nullopt;
    return m;
  }
  Status FakeIPReset() override { return table_.FakeIPReset(); }
  Status FakeIPSaveMetadata(const adapter::FakeIPMetadata& m) override {
    metadata_ = m.MarshalBinary();
    return Ok();
  }
  // Saves before returning, so a test can start the next store at once without waiting for a
  // background write.
  void FakeIPSaveMetadataAsync(const adapter::FakeIPMetadata& m) override {
    (void)FakeIPSaveMetadata(m);
  }
  Status FakeIPStore(const IPAddr& a, const std::string& d) override {
    return table_.FakeIPStore(a, d);
  }
  void FakeIPStoreAsync(const IPAddr& a, const std::string& d,
                        std::shared_ptr<log::ContextLogger>) override {
    (void)table_.FakeIPStore(a, d);
  }
  // From here on, apart from the fake-IP switch, the overrides only satisfy the interface: loads
  // report nothing stored, and saves succeed without keeping anything.
  std::optional<bool> LoadGroupExpand(const std::string&) override { return std::nullopt; }
  std::string LoadMode() override { return ""; }
  bool LoadRDRC(const std::string&, const std::string&, uint16_t) override { return false; }
  std::optional<adapter::SavedRuleSet> LoadRuleSet(const std::string&) override {
    return std::nullopt;
  }
  std::string LoadSelected(const std::string&) override { return ""; }
  Status SaveRDRC(const std::string&, const std::string&, uint16_t) override { return Ok(); }
  void SaveRDRCAsync(const std::string&, const std::string&, uint16_t,
                     std::shared_ptr<log::ContextLogger>) override {}
  Status SaveRuleSet(const std::string&, const adapter::SavedRuleSet&) override { return Ok(); }
  bool StoreFakeIP() override { return store_fakeip; }
  Status StoreGroupExpand(const std::string&, bool) override { return Ok(); }
  Status StoreMode(const std::string&) override { return Ok(); }
  bool StoreRDRC() override { return false; }
  Status StoreSelected(const std::string&, const std::string&) override { return Ok(); }

  // Tests flip this to make the file decline fake-IP data while its table stays filled.
  bool store_fakeip = true;

 private:
  // Lives as long as the cache file, not the store using it, which is what lets one store find the
  // addresses of the one before.
  MemoryStorage table_;
  std::vector<uint8_t> metadata_;
};

TEST(StoreTest, RestartContinuesWithTheSameRangesOnly) {
  auto registry = std::make_shared<ServiceRegistry>();
  auto file = std::make_shared<FakeCacheFile>();
  registry->Register<adapter::CacheFile>(file);
  // Every store below gets this context and so the same cache file; each `Started` call acts as a
  // new run of the program.
  Context ctx = WithRegistry(Context(), registry);

  auto first = Started(kRange4, IPPrefix(), ctx);
  EXPECT_EQ(*first->Create("a.test", false), V4("198.18.0.3"));
  EXPECT_EQ(*first->Create("b.test", false), V4("198.18.0.4"));
  EXPECT_TRUE(first->Close().ok());

  auto second = Started(kRange4, IPPrefix(), ctx);
  EXPECT_EQ(second->Lookup(V4("198.18.0.3")), "a.test");
  EXPECT_EQ(*second->Create("c.test", false), V4("198.18.0.5"));
  EXPECT_TRUE(second->Close().ok());

  // A run that ends without `Close` (a crash) right after its start keeps the state.
  auto crashed = Started(kRange4, IPPrefix(), ctx);
  // Reading the metadata removes it, so this start can continue only if the one before saved it
  // again right away.
  auto after_crash = Started(kRange4, IPPrefix(), ctx);
  EXPECT_EQ(after_crash->Lookup(V4("198.18.0.5")), "c.test");
  EXPECT_EQ(*after_crash->Create("d.test", false), V4("198.18.0.6"));

  // Another range: everything stored is gone and allocation starts over.
  const IPPrefix other = *ParsePrefix("198.18.0.0/16");
  // The /16 has the same base address as the /15 and differs only in length. The old addresses
  // would still lie inside it, yet they must be dropped.
  auto third = Started(other, IPPrefix(), ctx);
  EXPECT_EQ(third->Lookup(V4("198.18.0.3")), std::nullopt);
  EXPECT_EQ(*third->Create("d.test", false), V4("198.18.0.3"));

  // A cache file that does not keep fake-IP data is not used.
  file->store_fakeip = false;
  auto memory = Started(other, IPPrefix(), ctx);
  // The file's table still maps this address to d.test from the run before, so an empty result
  // shows that the table was not consulted.
  EXPECT_EQ(memory->Lookup(V4("198.18.0.3")), std::nullopt);
}

// The engine's test router with the fake-IP store the server asks for.
class StoreRouter final : public common::dialer::testing::FakeRouter {
 public:
  // A null store plays the part of a router with fake-IP turned off.
  explicit StoreRouter(std::shared_ptr<adapter::FakeIPStore> store) : store_(std::move(store)) {}

  std::shared_ptr<adapter::FakeIPStore> FakeIPStore() override { return store_; }

 private:
  std::shared_ptr<adapter::FakeIPStore> store_;
};

TEST(TransportTest, BuiltFromTheAddressAndAnswersFromTheStore) {
  // Registration comes before the first CreateTransport call, which selects the transport by its
  // address.
  RegisterTransport();
  auto make = [](Context ctx, const std::string& address) {
    return dns::CreateTransport(
        dns::TransportOptions{.context = ctx, .name = "fake", .address = address});
  };
  EXPECT_EQ(make(Context(), "fakeip").error().message(), "missing router in context");

  StoreRouter disabled(nullptr);
  // Creation succeeds without a store; the missing one is reported only by Start.
  auto without = make(adapter::ContextWithRouter(Context(), &disabled), "fakeip").value();
  EXPECT_EQ(without->Start().error().message(), "fakeip not enabled");

  auto store = Started(kRange4, kRange6);
  StoreRouter router(store);
  Context ctx = adapter::ContextWithRouter(Context(), &router);
  // The address is accepted with the scheme separator as well as in the bare form used above. The
  // context refers to `router` by pointer, and `router` is declared earlier, so it outlives the
  // transport.
  auto transport = make(ctx, "fakeip://").value();
  ASSERT_TRUE(transport->Start().ok());
  auto* fake = dynamic_cast<adapter::FakeIPTransport*>(transport.get());
  ASSERT_NE(fake, nullptr);
  // Compares pointers: the transport must expose the router's own store, not a copy.
  EXPECT_EQ(fake->Store(), store);
  EXPECT_FALSE(transport->Raw());
  EXPECT_EQ(transport->Name(), "fake");

  // One context serves all the calls below, as RunTask restarts it each time.
  asio::io_context io;
  // IPv4 first whatever the preference.
  auto got = RunTask(
      io, transport->Lookup(Context(), "a.test", static_cast<uint8_t>(dns::Strategy::kPreferIPv6)));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<IPAddr>{V4("198.18.0.3"), *ParseAddr("fc00::3")}));
  // A null message must come back as an error result, not as a crash or an exception.
  auto exchanged = RunTask(io, transport->Exchange(Context(), nullptr));
  EXPECT_EQ(exchanged.error().message(), "invalid argument");

  // Through the DNS client: A questions become ipv4_only lookups with the TTL 600.
  dns::Client client(dns::ClientOptions{});
  auto query = std::make_shared<dns::message::Message>(
      dns::message::NewQuery(5, "b.test", dns::message::kTypeA));
  // With the cache off, the reply has to come from the transport.
  Context no_cache = dns::ContextWithDisableCache(Context(), true);
  auto reply = RunTask(io, client.Exchange(no_cache, transport, query, dns::Strategy::kAsIs));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  ASSERT_EQ((*reply)->answers.size(), 1u);
  EXPECT_EQ(std::get<dns::message::A>((*reply)->answers[0].data).addr, V4("198.18.0.4"));
  EXPECT_EQ((*reply)->answers[0].ttl, 600u);
}

TEST(TransportTest, AFamilyWithoutRangeFailsTheLookupBeforeAnyAllocation) {
  auto v4_only = Started(kRange4, IPPrefix());
  auto v6_only = Started(IPPrefix(), kRange6);
  StoreRouter router4(v4_only), router6(v6_only);
  // Calls NewTransport directly, so this test does not rely on the registration made in the other
  // one.
  auto make = [](StoreRouter& router) {
    auto transport =
        NewTransport(dns::TransportOptions{
                         .context = adapter::ContextWithRouter(Context(), &router), .name = "fake"})
            .value();
    EXPECT_TRUE(transport->Start().ok());
    return transport;
  };
  auto transport4 = make(router4);
  auto transport6 = make(router6);
  asio::io_context io;
  // Strategies that want both families fail as a whole when one range is missing, instead of
  // returning the half that exists. A single-family strategy succeeds only where its own range is
  // present.
  struct Case {
    dns::Transport* transport;
    dns::Strategy strategy;
    const char* error;  // empty: succeeds
  };
  const Case cases[] = {
      {transport4.get(), dns::Strategy::kAsIs, "missing IPv6 fakeip address range"},
      {transport4.get(), dns::Strategy::kPreferIPv4, "missing IPv6 fakeip address range"},
      {transport4.get(), dns::Strategy::kIPv6Only, "missing IPv6 fakeip address range"},
      {transport6.get(), dns::Strategy::kAsIs, "missing IPv4 fakeip address range"},
      {transport6.get(), dns::Strategy::kIPv4Only, "missing IPv4 fakeip address range"},
      {transport4.get(), dns::Strategy::kIPv4Only, ""},
      {transport6.get(), dns::Strategy::kIPv6Only, ""},
  };
  for (const Case& c : cases) {
    auto got =
        RunTask(io, c.transport->Lookup(Context(), "a.test", static_cast<uint8_t>(c.strategy)));
    // Tests for the terminating zero, that is, an empty error text.
    if (*c.error == 0) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->size(), 1u);
    } else {
      ASSERT_FALSE(got.ok()) << c.error;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // The failed lookups made no address: a.test got the first one only when it succeeded.
  EXPECT_EQ(v4_only->Lookup(V4("198.18.0.3")), "a.test");
  EXPECT_EQ(*v4_only->Create("b.test", false), V4("198.18.0.4"));
  // The IPv6-only store gave fc00::3 to a.test in its one successful case, so the next domain gets
  // fc00::4.
  EXPECT_EQ(*v6_only->Create("b.test", true), *ParseAddr("fc00::4"));

  // Through the DNS client, an AAAA question to the IPv4-only server fails the same way.
  dns::Client client(dns::ClientOptions{.disable_cache = true});
  auto query = std::make_shared<dns::message::Message>(
      dns::message::NewQuery(6, "c.test", dns::message::kTypeAAAA));
  auto reply = RunTask(io, client.Exchange(Context(), transport4, query, dns::Strategy::kAsIs));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "missing IPv6 fakeip address range");
  EXPECT_EQ(v4_only->Lookup(V4("198.18.0.5")), std::nullopt);
}

}  // namespace
}  // namespace tarvex::transport::fakeip
