// The DNS client against scripted servers on loopback and in-process servers.

#include "tarvex/dns/client.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <tuple>

#include "tarvex/dns/errors.h"
#include "tarvex/dns/resolve_dialer.h"
#include "tarvex/dns/testing/dns_test_support.h"
#include "tarvex/dns/transports.h"

namespace tarvex::dns {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLogger;
using testing::DirectDialer;
using testing::RunTask;
using testing::ScriptedServer;

// Runs the DNS client through a fixture that starts each lookup or exchange as a coroutine on its
// own io_context, mostly against a loopback server whose replies come from Answer. The tests judge
// the client by what it returns, by captured log lines and by how many queries reached the server,
// which is how a cache hit is told from a real exchange. Those counts add up over a test, so an
// absolute count depends on the exchanges before it; gtest builds a new fixture, and so a new
// server, for each test. In-process transports take over where a server must call back into the
// client or can only look names up.
const IPAddr kV4 = IPAddr::V4(192, 0, 2, 2);
// Both addresses come from documentation ranges, and each stands for one family, so a result shows
// which questions were answered and in what order.
const IPAddr kV6 = *ParseAddr("2001:db8::2");

// The class is fixed to IN; the TTL is a parameter because the caching tests depend on the
// sections of a reply having different ones.
message::ResourceRecord Record(const std::string& name, uint32_t ttl, message::Rdata data) {
  return message::ResourceRecord{name, message::kClassIN, ttl, std::move(data)};
}

// Answers A with kV4 and AAAA with kV6 (TTL 300, and an authority record with TTL 60), names
// under "gone." with NXDOMAIN and an SOA of TTL 30, and HTTPS with both address hints.
std::optional<message::Message> Answer(const message::Message& query, bool) {
  message::Message reply = message::NewReply(query);
  // Needs at least one question. The client answers a message without one by itself, so such a
  // message does not get this far.
  const message::Question& q = query.questions.front();
  // A prefix test on the fully qualified name: "gone.test." matches, "x.gone.test." does not.
  if (q.name.find("gone.") == 0) {
    reply.rcode = message::kRcodeNameError;
    reply.authorities.push_back(
        Record("test.", 30, message::SOA{"ns.test.", "h.test.", 1, 2, 3, 4, 30}));
    // Returning here keeps the NS record below out of name errors, so 30 is the one TTL in such a
    // reply.
    return reply;
  }
  if (q.type == message::kTypeA) reply.answers.push_back(Record(q.name, 300, message::A{kV4}));
  if (q.type == message::kTypeAAAA)
    reply.answers.push_back(Record(q.name, 300, message::AAAA{kV6}));
  if (q.type == message::kTypeHTTPS) {
    message::HTTPS https;
    https.priority = 1;
    // In an HTTPS record a target of "." means the owner name itself.
    https.target = ".";
    auto v4 = kV4.As4();
    auto v6 = kV6.As16();
    // Key 4 takes the four raw bytes of the IPv4 hint and key 6 the sixteen of the IPv6 hint;
    // IPv4Hint() and IPv6Hint() read them back in the strategy test.
    https.params.push_back(message::SvcParam{4, std::vector<uint8_t>(v4.begin(), v4.end())});
    https.params.push_back(message::SvcParam{6, std::vector<uint8_t>(v6.begin(), v6.end())});
    reply.answers.push_back(Record(q.name, 300, https));
  }
  // Lower than the 300 of the answers on purpose: a client that looked at the answer section alone
  // would keep 300, and the TTL test would notice.
  reply.authorities.push_back(Record("test.", 60, message::NS{"ns.test."}));
  return reply;
}

// Remembers rejections in a set keyed by server name, domain and query type. Saving finishes
// before the call returns, despite the method's name, so a test can look for the entry as soon as
// its lookup is done.
class MemoryRDRC : public RDRCStore {
 public:
  bool LoadRDRC(const std::string& server, const std::string& domain, uint16_t type) override {
    std::lock_guard lock(mu_);
    return saved_.count({server, domain, type}) != 0;
  }
  void SaveRDRCAsync(const std::string& server, const std::string& domain, uint16_t type,
                     std::shared_ptr<log::ContextLogger>) override {
    std::lock_guard lock(mu_);
    saved_.insert({server, domain, type});
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return saved_.size();
  }

 private:
  // Held for every access to saved_, whichever thread the client calls from.
  std::mutex mu_;
  // Being a set, it keeps one entry however often the same rejection is saved.
  std::set<std::tuple<std::string, std::string, uint16_t>> saved_;
};

class ClientTest : public ::testing::Test {
 protected:
  // Each call makes a new transport to the same scripted server. A different name therefore gives
  // one server two identities, which the per-server cache test needs.
  std::shared_ptr<Transport> Udp(const std::string& name = "udp",
                                 IPPrefix client_subnet = IPPrefix()) {
    TransportOptions options{.logger = logger_,
                             .name = name,
                             .dialer = dialer_,
                             .address = "127.0.0.1:" + std::to_string(server_.port()),
                             .client_subnet = client_subnet};
    return CreateTransport(options).value();
  }
  // Without a transport every call gets a fresh one named "udp", so a hit on a second lookup
  // cannot come from state held in the transport object.
  Result<std::vector<IPAddr>> Lookup(Client& client, const std::string& name, Strategy strategy,
                                     Context ctx = Context(), ResponseChecker checker = nullptr,
                                     std::shared_ptr<Transport> transport = nullptr) {
    if (!transport) transport = Udp();
    return RunTask(io_, client.Lookup(ctx, transport, name, strategy, std::move(checker)));
  }
  // Copies the message into a new shared object, so a test can send the same message again
  // whatever the client does to the one it was given.
  Result<DNSMessagePtr> Exchange(Client& client, message::Message message, Strategy strategy,
                                 Context ctx = Context(),
                                 std::shared_ptr<Transport> transport = nullptr) {
    if (!transport) transport = Udp();
    return RunTask(io_, client.Exchange(ctx, transport, std::make_shared<message::Message>(message),
                                        strategy));
  }
  // Counts since the fixture was built, across all clients and transports of the test that use
  // server_.
  size_t Queries() { return server_.Queries().size(); }

  ScriptedServer server_{Answer};
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<DirectDialer> dialer_ = std::make_shared<DirectDialer>();
  // Declared last and so destroyed first: work still queued on it goes away while the dialer,
  // logger and server exist.
  asio::io_context io_;
};

// The client makes this reply itself, with the id of the request, and sends nothing to the server.
TEST_F(ClientTest, MessageWithoutQuestionGetsAFormatError) {
  Client client(ClientOptions{.logger = logger_});
  // Built by hand because NewQuery would put a question in.
  message::Message empty;
  empty.id = 4321;
  auto reply = Exchange(client, empty, Strategy::kAsIs);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)->id, 4321);
  EXPECT_EQ((*reply)->rcode, message::kRcodeFormatError);
  EXPECT_TRUE(logger_->Has(log::kLevelWarn, "bad question size: 0"));
  EXPECT_EQ(Queries(), 0u);
}

TEST_F(ClientTest, StrategiesChooseAndOrderTheFamilies) {
  struct Case {
    Strategy strategy;
    std::vector<IPAddr> want;
    // Two when both families are asked, one when the strategy excludes a family: the excluded one
    // must not be asked and then dropped.
    size_t queries;
  };
  for (const Case& c :
       {Case{Strategy::kAsIs, {kV4, kV6}, 2}, Case{Strategy::kPreferIPv4, {kV4, kV6}, 2},
        Case{Strategy::kPreferIPv6, {kV6, kV4}, 2}, Case{Strategy::kIPv4Only, {kV4}, 1},
        Case{Strategy::kIPv6Only, {kV6}, 1}}) {
    // A new client for each case, with its cache off, keeps the repeated name x.test from being
    // answered by an earlier case.
    Client client(ClientOptions{.disable_cache = true});
    size_t before = Queries();
    auto got = Lookup(client, "x.test", c.strategy);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Compares order as well as content, which is what separates kPreferIPv6 from the two
    // strategies before it.
    EXPECT_EQ(*got, c.want) << static_cast<int>(c.strategy);
    EXPECT_EQ(Queries() - before, c.queries) << static_cast<int>(c.strategy);
  }

  // A question of the family a strategy excludes is answered empty, without a query.
  Client client(ClientOptions{.logger = logger_});
  auto reply =
      Exchange(client, message::NewQuery(9, "x.test", message::kTypeAAAA), Strategy::kIPv4Only);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)->rcode, message::kRcodeSuccess);
  EXPECT_TRUE((*reply)->answers.empty());
  EXPECT_EQ((*reply)->id, 9);
  EXPECT_TRUE(logger_->Has(log::kLevelDebug, "strategy rejected"));
  // The cases above sent 2 + 2 + 2 + 1 + 1 = 8 queries; the rejected question must add none.
  EXPECT_EQ(Queries(), 8u);

  // An address text is its own answer.
  auto literal = Lookup(client, "198.51.100.7", Strategy::kAsIs);
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(*literal, std::vector<IPAddr>{IPAddr::V4(198, 51, 100, 7)});
  // Still 8, so the literal was parsed locally and not sent as a name.
  EXPECT_EQ(Queries(), 8u);
}

// A strategy does not refuse an HTTPS question as it refuses one for the other address family. The
// record is returned and just the hints of the excluded family are taken out.
TEST_F(ClientTest, OnlyStrategiesStripTheOtherFamilysHttpsHints) {
  // With the cache on, the second and third strategy could be given the record fetched for the
  // first.
  Client client(ClientOptions{.disable_cache = true});
  auto hints = [&](Strategy strategy) {
    auto reply = Exchange(client, message::NewQuery(1, "h.test", message::kTypeHTTPS), strategy);
    EXPECT_TRUE(reply.ok());
    const auto& https = std::get<message::HTTPS>((*reply)->answers.at(0).data);
    // make_pair copies the hints, which matters because the record they come from dies with reply
    // at the end of the lambda.
    return std::make_pair(https.IPv4Hint(), https.IPv6Hint());
  };
  EXPECT_EQ(hints(Strategy::kAsIs), std::make_pair(std::vector{kV4}, std::vector{kV6}));
  EXPECT_EQ(hints(Strategy::kIPv4Only), std::make_pair(std::vector{kV4}, std::vector<IPAddr>{}));
  EXPECT_EQ(hints(Strategy::kIPv6Only), std::make_pair(std::vector<IPAddr>{}, std::vector{kV6}));
}

TEST_F(ClientTest, AnswersGetOneTTLAndAreCachedForIt) {
  Client client(ClientOptions{});
  // The smallest non-zero TTL (the authority record's 60) goes on every record.
  auto reply = Exchange(client, message::NewQuery(1, "t.test", message::kTypeA), Strategy::kAsIs);
  ASSERT_TRUE(reply.ok());
  // The A record arrived with 300 and the NS record with 60, so min(300, 60) = 60 is written to
  // both.
  EXPECT_EQ((*reply)->answers.at(0).ttl, 60u);
  EXPECT_EQ((*reply)->authorities.at(0).ttl, 60u);
  // The cache ignores the case of a name, yet the reply must carry the id and the spelling of this
  // request, not those of the one that filled the entry.
  auto again = Exchange(client, message::NewQuery(2, "T.Test", message::kTypeA), Strategy::kAsIs);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->id, 2);
  EXPECT_EQ((*again)->questions.at(0).name, "T.Test.");
  EXPECT_EQ(Queries(), 1u);

  // A rewritten TTL of 1 second: cached for that second only.
  Context one = ContextWithRewriteTTL(Context(), 1);
  auto short_lived =
      Exchange(client, message::NewQuery(3, "s.test", message::kTypeA), Strategy::kAsIs, one);
  ASSERT_TRUE(short_lived.ok());
  EXPECT_EQ((*short_lived)->answers.at(0).ttl, 1u);
  // ExchangeCache takes no transport and gives null on a miss, so it can probe the cache without
  // changing the query count.
  EXPECT_NE(client.ExchangeCache(Context(), message::NewQuery(4, "s.test", message::kTypeA)),
            nullptr);
  // A little over the one-second TTL, so the entry has expired when it is probed again.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(client.ExchangeCache(Context(), message::NewQuery(4, "s.test", message::kTypeA)),
            nullptr);
  ASSERT_TRUE(
      Exchange(client, message::NewQuery(5, "s.test", message::kTypeA), Strategy::kAsIs).ok());
  // One query for t.test and two for s.test, before and after its expiry.
  EXPECT_EQ(Queries(), 3u);

  // With expiry off the same answer outlives its TTL.
  Client keep(ClientOptions{.disable_expire = true});
  ASSERT_TRUE(
      Exchange(keep, message::NewQuery(6, "k.test", message::kTypeA), Strategy::kAsIs, one).ok());
  std::this_thread::sleep_for(1100ms);
  auto kept = keep.ExchangeCache(Context(), message::NewQuery(7, "k.test", message::kTypeA));
  ASSERT_NE(kept, nullptr);
  // The stored TTL comes back as it was, although more than a second has gone by.
  EXPECT_EQ(kept->answers.at(0).ttl, 1u);
  // The first k.test exchange is the fourth query; the reply after the sleep came from the cache.
  EXPECT_EQ(Queries(), 4u);
}

TEST_F(ClientTest, NameErrorsAreCachedAsHitsWithoutAddresses) {
  Client client(ClientOptions{});
  auto got = Lookup(client, "gone.test", Strategy::kIPv4Only);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "name error");
  // An empty list and no value mean different things here: the first says the name is known to
  // have no addresses, the second that nothing is cached.
  auto cached = client.LookupCache(Context(), "gone.test", Strategy::kIPv4Only);
  ASSERT_TRUE(cached.has_value());
  EXPECT_TRUE(cached->empty());
  // The cached name error must come back as the same error, not as a successful lookup with no
  // addresses.
  got = Lookup(client, "gone.test", Strategy::kIPv4Only);
  EXPECT_TRUE(got.error().Is(message::RcodeError(message::kRcodeNameError)));
  EXPECT_EQ(Queries(), 1u);
}

TEST_F(ClientTest, RequestsThatBypassTheCache) {
  Client client(ClientOptions{});
  // The flag works in both directions: the second lookup does not read an entry, and the probe
  // below shows that neither lookup wrote one.
  Context bypass = ContextWithDisableCache(Context(), true);
  ASSERT_TRUE(Lookup(client, "b.test", Strategy::kIPv4Only, bypass).ok());
  ASSERT_TRUE(Lookup(client, "b.test", Strategy::kIPv4Only, bypass).ok());
  EXPECT_EQ(Queries(), 2u);
  EXPECT_FALSE(client.LookupCache(Context(), "b.test", Strategy::kIPv4Only).has_value());

  // A message with an additional record (here an OPT) is not cached either.
  message::Message with_opt = message::NewQuery(1, "o.test", message::kTypeA);
  message::EnsureOpt(with_opt);
  ASSERT_TRUE(Exchange(client, with_opt, Strategy::kAsIs).ok());
  ASSERT_TRUE(Exchange(client, with_opt, Strategy::kAsIs).ok());
  EXPECT_EQ(Queries(), 4u);

  // The cache can be off as a whole, and emptied.
  Client off(ClientOptions{.disable_cache = true});
  ASSERT_TRUE(Lookup(off, "c.test", Strategy::kIPv4Only).ok());
  ASSERT_TRUE(Lookup(off, "c.test", Strategy::kIPv4Only).ok());
  EXPECT_EQ(Queries(), 6u);
  // Query 7, since the lookups of c.test above went through another client. The lookup after
  // ClearCache is query 8; if the entry survived the clearing, the count would stay at 7.
  ASSERT_TRUE(Lookup(client, "c.test", Strategy::kIPv4Only).ok());
  client.ClearCache();
  ASSERT_TRUE(Lookup(client, "c.test", Strategy::kIPv4Only).ok());
  EXPECT_EQ(Queries(), 8u);
}

// The order of precedence is the request's subnet, then the one in the message, then the server's
// own. Each pair of them is set against each other below.
TEST_F(ClientTest, ClientSubnets) {
  const IPPrefix request = *ParsePrefix("198.51.100.0/24");
  const IPPrefix server = *ParsePrefix("203.0.113.0/24");
  Client client(ClientOptions{});
  // Reads the latest query, so it has to be called right after the exchange it checks. The lookups
  // use kIPv4Only to send a single query, which leaves no doubt about which one is last.
  auto sent_subnet = [&] { return message::GetClientSubnet(server_.Queries().back()); };

  // The request's subnet: sent, and the request bypasses the cache.
  Context with_subnet = ContextWithClientSubnet(Context(), request);
  ASSERT_TRUE(Lookup(client, "e.test", Strategy::kIPv4Only, with_subnet).ok());
  ASSERT_TRUE(sent_subnet().has_value());
  EXPECT_EQ(sent_subnet()->source, request);
  ASSERT_TRUE(Lookup(client, "e.test", Strategy::kIPv4Only, with_subnet).ok());
  // Two queries for one name: an answer chosen for a subnet is not reused, even for the same
  // subnet.
  EXPECT_EQ(Queries(), 2u);

  // It replaces a subnet the message carries.
  message::Message carrying = message::NewQuery(1, "f.test", message::kTypeA);
  ASSERT_TRUE(message::SetClientSubnet(carrying, *ParsePrefix("192.0.2.0/24")).ok());
  ASSERT_TRUE(Exchange(client, carrying, Strategy::kAsIs, with_subnet).ok());
  EXPECT_EQ(sent_subnet()->source, request);

  // The server's own subnet goes only on queries without one.
  auto subnet_server = Udp("ecs", server);
  ASSERT_TRUE(
      Lookup(client, "g.test", Strategy::kIPv4Only, Context(), nullptr, subnet_server).ok());
  EXPECT_EQ(sent_subnet()->source, server);
  ASSERT_TRUE(Exchange(client, carrying, Strategy::kAsIs, Context(), subnet_server).ok());
  EXPECT_EQ(sent_subnet()->source, *ParsePrefix("192.0.2.0/24"));
  ASSERT_TRUE(
      Lookup(client, "h.test", Strategy::kIPv4Only, with_subnet, nullptr, subnet_server).ok());
  EXPECT_EQ(sent_subnet()->source, request);
}

// By default the cache key leaves the server out, so an answer from "a" also serves "b".
TEST_F(ClientTest, IndependentCacheKeepsAnswersPerServer) {
  Client shared(ClientOptions{});
  ASSERT_TRUE(Lookup(shared, "i.test", Strategy::kIPv4Only, Context(), nullptr, Udp("a")).ok());
  ASSERT_TRUE(Lookup(shared, "i.test", Strategy::kIPv4Only, Context(), nullptr, Udp("b")).ok());
  EXPECT_EQ(Queries(), 1u);

  Client independent(ClientOptions{.independent_cache = true});
  // One object for both lookups, so the second is a hit; "b" then misses.
  auto a = Udp("a");
  ASSERT_TRUE(Lookup(independent, "i.test", Strategy::kIPv4Only, Context(), nullptr, a).ok());
  ASSERT_TRUE(Lookup(independent, "i.test", Strategy::kIPv4Only, Context(), nullptr, a).ok());
  ASSERT_TRUE(
      Lookup(independent, "i.test", Strategy::kIPv4Only, Context(), nullptr, Udp("b")).ok());
  // One from the shared client, then one each for "a" and "b" from the independent one.
  EXPECT_EQ(Queries(), 3u);
  // Without a server the cache cannot be asked.
  EXPECT_FALSE(independent.LookupCache(Context(), "i.test", Strategy::kIPv4Only).has_value());
  EXPECT_EQ(independent.ExchangeCache(Context(), message::NewQuery(1, "i.test", message::kTypeA)),
            nullptr);
}

TEST_F(ClientTest, RejectedResponsesAreRemembered) {
  auto store = std::make_shared<MemoryRDRC>();
  int provided = 0;
  // The provider captures store and provided by reference, so both are declared before the client
  // and outlive it.
  Client client(ClientOptions{.rdrc_store_provider = [&]() -> std::shared_ptr<RDRCStore> {
    ++provided;
    return store;
  }});
  // The store is fetched here, once; the provider is not called for each lookup.
  client.Start();
  EXPECT_EQ(provided, 1);
  ResponseChecker refuse = [](const std::vector<IPAddr>&) { return false; };
  ResponseChecker accept = [](const std::vector<IPAddr>& a) { return !a.empty(); };

  // The first lookup has to ask the server, as the check needs addresses to judge. The refusal is
  // then saved.
  auto got = Lookup(client, "r.test", Strategy::kIPv4Only, Context(), refuse);
  EXPECT_TRUE(got.error().Is(ErrResponseRejected()));
  EXPECT_EQ(got.error().message(), "response rejected");
  // The key is the transport's name and the name with its final dot, not the text passed to
  // Lookup.
  EXPECT_TRUE(store->LoadRDRC("udp", "r.test.", message::kTypeA));
  EXPECT_EQ(Queries(), 1u);

  got = Lookup(client, "r.test", Strategy::kIPv4Only, Context(), refuse);
  // The suffix tells a remembered rejection from a new one, and callers can test for it with
  // IsRejectedCached. Both kinds satisfy IsRejected.
  EXPECT_EQ(got.error().message(), "response rejected: cached");
  EXPECT_TRUE(IsRejected(got.error()));
  EXPECT_TRUE(IsRejectedCached(got.error()));
  EXPECT_EQ(Queries(), 1u);
  // Without a check the remembered rejection does not apply.
  EXPECT_TRUE(Lookup(client, "r.test", Strategy::kIPv4Only).ok());

  // An answer without addresses to give (a name error) fails any check.
  got = Lookup(client, "gone.test", Strategy::kIPv4Only, Context(), accept);
  // With a check in place the caller sees a rejection instead of the name error it would get
  // without one.
  EXPECT_TRUE(got.error().Is(ErrResponseRejected()));
  // Both families: one rejected family and one accepted give the accepted addresses.
  ResponseChecker only_v6 = [](const std::vector<IPAddr>& a) {
    return !a.empty() && a.front().Is6();
  };
  got = Lookup(client, "two.test", Strategy::kAsIs, Context(), only_v6);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::vector<IPAddr>{kV6});

  // Without a store a rejection is not remembered.
  Client forgetful(ClientOptions{});
  forgetful.Start();
  size_t before = Queries();
  EXPECT_TRUE(Lookup(forgetful, "q.test", Strategy::kIPv4Only, Context(), refuse)
                  .error()
                  .Is(ErrResponseRejected()));
  EXPECT_TRUE(Lookup(forgetful, "q.test", Strategy::kIPv4Only, Context(), refuse)
                  .error()
                  .Is(ErrResponseRejected()));
  // This client has its answer cache on, so two queries also show that a refused answer is not
  // stored there.
  EXPECT_EQ(Queries() - before, 2u);
}

TEST_F(ClientTest, EveryExchangeHasATimeLimit) {
  // Returning no message leaves the query unanswered, so a deadline and not a reply has to end the
  // lookup.
  ScriptedServer silent([](const message::Message&, bool) { return std::nullopt; });
  Client client(ClientOptions{.timeout = 200ms});
  TransportOptions options{.name = "silent",
                           .dialer = dialer_,
                           .address = "udp://127.0.0.1:" + std::to_string(silent.port())};
  auto start = std::chrono::steady_clock::now();
  auto got = Lookup(client, "x.test", Strategy::kIPv4Only, Context(), nullptr,
                    CreateTransport(options).value());
  EXPECT_EQ(got.error().message(), "context deadline exceeded");
  // Ten times the configured limit: loose enough for a slow machine, yet it fails if the option is
  // ignored in favour of a much longer wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A server whose dialer resolves through the client, with the server given by `next`.
class ResolvingTransport : public Transport {
 public:
  // The client is a plain pointer and not owned; it has to outlive the transport.
  ResolvingTransport(Client* client, std::string name) : client_(client), name_(std::move(name)) {}
  // Set after construction because the loop test makes a transport its own next server, which no
  // constructor argument could express.
  void SetNext(std::shared_ptr<Transport> next) { next_ = std::move(next); }

  Status Close() override { return Ok(); }
  Status Start() override { return Ok(); }
  asio::awaitable<Result<DNSMessagePtr>> Exchange(Context ctx, DNSMessagePtr message) override {
    // Hands the context of the outer exchange on, so the nested lookup runs as part of it and the
    // client can tell that it is coming back to a server already in use.
    auto resolved = co_await client_->Lookup(ctx, next_, "server.test", Strategy::kIPv4Only);
    // The inner error goes out unchanged, which is how the loop message reaches the outermost
    // caller.
    if (!resolved.ok()) co_return resolved.error();
    // Answers the original question with the addresses found for server.test, so the test can see
    // that the nested lookup took place.
    co_return std::make_shared<message::Message>(message::AddressReply(*message, *resolved, 60));
  }
  // Raw() is true, so the client is expected to use Exchange. A call here would surface as an
  // error in the test.
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context, std::string, uint8_t) override {
    co_return ErrInvalidArgument();
  }
  std::string Name() const override { return name_; }
  bool Raw() const override { return true; }
  void Reset() override {}

 private:
  Client* client_;
  std::string name_;
  std::shared_ptr<Transport> next_;
};

TEST_F(ClientTest, AServerReachedAgainInsideItsOwnExchangeIsALoop) {
  Client client(ClientOptions{.disable_cache = true});
  auto loop = std::make_shared<ResolvingTransport>(&client, "loop");
  // The transport now owns itself through next_.
  loop->SetNext(loop);
  auto got = Lookup(client, "x.test", Strategy::kIPv4Only, Context(), nullptr, loop);
  EXPECT_EQ(got.error().message(), "DNS query loopback in transport[loop]");
  // Breaks that ownership cycle; without it the transport would not be freed.
  loop->SetNext(nullptr);

  // Resolving through another server is fine.
  auto outer = std::make_shared<ResolvingTransport>(&client, "outer");
  outer->SetNext(Udp());
  got = Lookup(client, "x.test", Strategy::kIPv4Only, Context(), nullptr, outer);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The path is x.test to outer, then server.test to the UDP server, which gives kV4, and outer
  // returns that as the answer for x.test.
  EXPECT_EQ(*got, std::vector<IPAddr>{kV4});
}

// A server that only looks names up.
class LookupOnly : public Transport {
 public:
  Status Close() override { return Ok(); }
  Status Start() override { return Ok(); }
  asio::awaitable<Result<DNSMessagePtr>> Exchange(Context, DNSMessagePtr) override {
    co_return ErrInvalidArgument();
  }
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context, std::string domain,
                                                      uint8_t strategy) override {
    ++lookups;
    last_strategy = strategy;
    // Compared without a final dot, the form in which the client hands names to a lookup; the name
    // error checked below depends on it.
    if (domain == "missing.test") co_return message::RcodeError(message::kRcodeNameError);
    // Returns both families, IPv6 first, whatever strategy was asked for. Filtering and ordering
    // are thus left to the client, and the tests can see it do them.
    co_return std::vector<IPAddr>{kV6, kV4};
  }
  std::string Name() const override { return "lookup-only"; }
  bool Raw() const override { return false; }
  void Reset() override {}

  int lookups = 0;
  uint8_t last_strategy = 0;
};

TEST_F(ClientTest, ServersThatOnlyLookUp) {
  Client client(ClientOptions{});
  auto server = std::make_shared<LookupOnly>();
  auto reply = Exchange(client, message::NewQuery(3, "n.test", message::kTypeAAAA), Strategy::kAsIs,
                        Context(), server);
  ASSERT_TRUE(reply.ok());
  // The strategy passed to the server comes from the question's type: an AAAA question becomes
  // kIPv6Only although the caller said kAsIs.
  EXPECT_EQ(server->last_strategy, static_cast<uint8_t>(Strategy::kIPv6Only));
  // The server returned two addresses; kV4 must not appear in an answer to an AAAA question.
  ASSERT_EQ((*reply)->answers.size(), 1u);
  // A lookup yields addresses without TTLs, so the client supplies a constant, unless the context
  // rewrites it as in the next exchange.
  EXPECT_EQ((*reply)->answers[0].ttl, kNonRawAnswerTTL);
  EXPECT_EQ(std::get<message::AAAA>((*reply)->answers[0].data).addr, kV6);
  EXPECT_EQ((*reply)->id, 3);

  Context rewrite = ContextWithRewriteTTL(Context(), 30);
  reply = Exchange(client, message::NewQuery(4, "m.test", message::kTypeA), Strategy::kAsIs,
                   rewrite, server);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)->answers.at(0).ttl, 30u);

  // A TXT question cannot be put as an address lookup, so it fails even though n.test was answered
  // above.
  auto txt = Exchange(client, message::NewQuery(5, "n.test", message::kTypeTXT), Strategy::kAsIs,
                      Context(), server);
  EXPECT_EQ(txt.error().message(), "no raw query support by current transport");
  auto missing = Exchange(client, message::NewQuery(6, "missing.test", message::kTypeA),
                          Strategy::kAsIs, Context(), server);
  EXPECT_TRUE(missing.error().Is(message::RcodeError(message::kRcodeNameError)));

  // Lookups ask once for both families and are cached per family.
  int before = server->lookups;
  auto got = Lookup(client, "l.test", Strategy::kPreferIPv4, Context(), nullptr, server);
  ASSERT_TRUE(got.ok());
  // The server gave {kV6, kV4}; the client turned it round for the strategy.
  EXPECT_EQ(*got, (std::vector<IPAddr>{kV4, kV6}));
  got = Lookup(client, "l.test", Strategy::kIPv6Only, Context(), nullptr, server);
  EXPECT_EQ(*got, std::vector<IPAddr>{kV6});
  // The first lookup filled the entries of both families, so the IPv6 one is served without
  // calling the server.
  EXPECT_EQ(server->lookups - before, 1);
  // Lookups and exchanges share the cache: the entry a lookup left can be read as a full reply to
  // an A question.
  auto cached = client.ExchangeCache(Context(), message::NewQuery(7, "l.test", message::kTypeA));
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->answers.at(0).ttl, kNonRawAnswerTTL);
}

// Only names of the hosts file: the test must not send queries off this machine.
TEST_F(ClientTest, LocalServerAsksTheSystemResolver) {
  Client client(ClientOptions{});
  auto local = CreateTransport(TransportOptions{.name = "local", .address = "local"}).value();
  // Not raw, so the client goes through the transport's Lookup and not through Exchange.
  EXPECT_FALSE(local->Raw());
  auto got = Lookup(client, "localhost", Strategy::kIPv4Only, Context(), nullptr, local);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Looks at the first address alone, as a hosts file may list more for the name.
  EXPECT_EQ(got->front(), IPAddr::V4(127, 0, 0, 1));
}

TEST_F(ClientTest, TCPServerKeepsItsConnectionUntilReset) {
  // Cached answers would let the later lookups pass without touching a connection.
  Client client(ClientOptions{.disable_cache = true});
  TransportOptions options{.name = "tcp",
                           .dialer = dialer_,
                           .address = "tcp://127.0.0.1:" + std::to_string(server_.port())};
  auto tcp = CreateTransport(options).value();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Lookup(client, "p.test", Strategy::kAsIs, Context(), nullptr, tcp).ok());
  }
  // The two families of a lookup go at once, so at most two connections are open.
  EXPECT_LE(dialer_->tcp_dials.load(), 2);
  // May be 1 or 2, depending on whether the second family found a free connection, so the value is
  // recorded and compared against.
  int dials = dialer_->tcp_dials.load();
  tcp->Reset();
  ASSERT_TRUE(Lookup(client, "p.test", Strategy::kIPv4Only, Context(), nullptr, tcp).ok());
  // Reset drops the open connections but leaves the transport usable: the next single-family
  // lookup dials exactly once more.
  EXPECT_EQ(dialer_->tcp_dials.load(), dials + 1);
  EXPECT_TRUE(tcp->Close().ok());
  // Close is final, unlike Reset: the same lookup no longer succeeds.
  EXPECT_FALSE(Lookup(client, "p.test", Strategy::kIPv4Only, Context(), nullptr, tcp).ok());
}

TEST_F(ClientTest, ServersWhoseHostNameAnotherServerResolves) {
  ScriptedServer named(
      [](const message::Message& query, bool tcp) -> std::optional<message::Message> {
        // One server plays both parts. It resolves server.test to loopback, where it listens
        // itself, and answers other names as usual.
        if (query.questions.front().name != "server.test.") return Answer(query, tcp);
        return message::AddressReply(query, std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 1)}, 60);
      });
  // Shared because the resolving dialer is given the client too: a lookup through server makes a
  // second lookup on the same client, by way of resolver.
  auto client = std::make_shared<Client>(ClientOptions{.disable_cache = true});
  auto port = std::to_string(named.port());
  auto resolver = CreateTransport(TransportOptions{.name = "resolver",
                                                   .dialer = dialer_,
                                                   .address = "udp://127.0.0.1:" + port})
                      .value();
  // The resolver itself uses the plain dialer and a literal address. Giving it the resolving
  // dialer would make reaching it depend on itself.
  auto resolving = NewResolveDialer(dialer_, client, resolver, Strategy::kIPv4Only, {});
  for (const std::string scheme : {"tcp", "udp"}) {
    auto server = CreateTransport(TransportOptions{.name = scheme,
                                                   .dialer = resolving,
                                                   .address = scheme + "://server.test:" + port})
                      .value();
    auto got = RunTask(io_, client->Lookup(Context(), server, "x.test", Strategy::kIPv4Only));
    ASSERT_TRUE(got.ok()) << scheme << ": " << got.error().message();
    EXPECT_EQ(*got, std::vector<IPAddr>{kV4}) << scheme;
  }
  auto unknown = CreateTransport(TransportOptions{.name = "gone",
                                                  .dialer = resolving,
                                                  .address = "tcp://gone.test:" + port})
                     .value();
  auto got = RunTask(io_, client->Lookup(Context(), unknown, "x.test", Strategy::kIPv4Only));
  // The failure to resolve gone.test happens while dialing, and it has to reach the caller of the
  // x.test lookup with its identity kept.
  EXPECT_TRUE(got.error().Is(message::RcodeError(message::kRcodeNameError)))
      << got.error().message();
}

}  // namespace
}  // namespace tarvex::dns
