/*
 * Answers DNS questions through a given server, placing a cache and a memory of rejected answers
 * in front of it. Exchange screens a message, ExchangeOne consults the cache and the store, and
 * Dispatch either sends the message or builds a reply from a plain address lookup. Lookup sends
 * raw servers through that same path once per family, while LookupNonRaw repeats the steps around
 * a single server call. Context values carry the request's options and the chain of servers
 * already in use, and Start must have run before rejections can be remembered.
 */
#include "tarvex/dns/client.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tarvex/adapter/cache_file.h"
#include "tarvex/dns/errors.h"
#include "tarvex/dns/internal/answer_cache.h"
#include "tarvex/dns/internal/base.h"

namespace tarvex::dns {
namespace {

using internal::CachedAnswer;
using internal::Clock;

constexpr std::chrono::seconds kDefaultTimeout(10);
constexpr size_t kDefaultCacheCapacity = 4096;

struct DisableCacheValue {
  bool disable = false;
};
struct RewriteTTLValue {
  uint32_t ttl = 0;
};
struct ClientSubnetValue {
  IPPrefix prefix;
};
// The servers exchanging on behalf of a request, outermost first.
struct ExchangingValue {
  // The pointers are not owned; they serve only as identities to compare in ExchangeContext.
  std::vector<const Transport*> chain;
};

// Forwards to the cache file and shares its ownership, so the file lives at least as long as the
// store.
class CacheFileRDRCStore final : public RDRCStore {
 public:
  explicit CacheFileRDRCStore(std::shared_ptr<adapter::CacheFile> file) : file_(std::move(file)) {}
  bool LoadRDRC(const std::string& server, const std::string& domain,
                uint16_t query_type) override {
    return file_->LoadRDRC(server, domain, query_type);
  }
  void SaveRDRCAsync(const std::string& server, const std::string& domain, uint16_t query_type,
                     std::shared_ptr<log::ContextLogger> logger) override {
    file_->SaveRDRCAsync(server, domain, query_type, std::move(logger));
  }

 private:
  std::shared_ptr<adapter::CacheFile> file_;
};

// Lookups use the dotted form for cache keys and rejection records, so "example.com" and
// "example.com." share entries. An empty name becomes the root, ".".
std::string Fqdn(std::string name) {
  if (name.empty() || name.back() != '.') name.push_back('.');
  return name;
}

// Servers that only look names up get this form. The size test keeps the root name "." from
// becoming empty.
std::string WithoutFinalDot(std::string name) {
  if (!name.empty() && name.back() == '.' && name.size() > 1) name.pop_back();
  return name;
}

// The addresses of one family: A answers keep IPv4 addresses, AAAA answers the others.
std::vector<IPAddr> FamilyOf(std::span<const IPAddr> addresses, uint16_t type) {
  return SortAddresses(addresses,
                       type == message::kTypeA ? Strategy::kIPv4Only : Strategy::kIPv6Only);
}

std::vector<uint16_t> WantedTypes(Strategy strategy) {
  std::vector<uint16_t> types;
  if (WantsIPv4(strategy)) types.push_back(message::kTypeA);
  if (WantsIPv6(strategy)) types.push_back(message::kTypeAAAA);
  return types;
}

}  // namespace

std::shared_ptr<RDRCStore> RDRCStoreFromCacheFile(std::shared_ptr<adapter::CacheFile> cache_file) {
  // With a null store the client skips both the check for remembered rejections and the saving of
  // new ones.
  if (!cache_file || !cache_file->StoreRDRC()) return nullptr;
  return std::make_shared<CacheFileRDRCStore>(std::move(cache_file));
}

Context ContextWithDisableCache(const Context& ctx, bool disable) {
  return WithValue(ctx, DisableCacheValue{disable});
}
bool DisableCacheFromContext(const Context& ctx) {
  const auto* v = ctx.Value<DisableCacheValue>();
  return v != nullptr && v->disable;
}
Context ContextWithRewriteTTL(const Context& ctx, uint32_t ttl) {
  return WithValue(ctx, RewriteTTLValue{ttl});
}
std::optional<uint32_t> RewriteTTLFromContext(const Context& ctx) {
  const auto* v = ctx.Value<RewriteTTLValue>();
  // Absent and zero differ: absent keeps the answer's own TTL, while zero is written to the
  // records and keeps the answer out of the cache.
  if (v == nullptr) return std::nullopt;
  return v->ttl;
}
Context ContextWithClientSubnet(const Context& ctx, IPPrefix prefix) {
  return WithValue(ctx, ClientSubnetValue{std::move(prefix)});
}
std::optional<IPPrefix> ClientSubnetFromContext(const Context& ctx) {
  const auto* v = ctx.Value<ClientSubnetValue>();
  // An invalid prefix counts as none, so it neither changes the query nor bypasses the cache.
  if (v == nullptr || !v->prefix.IsValid()) return std::nullopt;
  return v->prefix;
}

Result<std::vector<IPAddr>> MessageToAddresses(const message::Message& message) {
  return message::ResponseAddresses(message);
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  // A negative limit is replaced by the default as well as zero.
  if (options_.timeout <= Clock::duration::zero()) options_.timeout = kDefaultTimeout;
  if (!options_.disable_cache) {
    // A null cache_ is what marks caching as off, so each use has to be guarded by a test of it.
    cache_ = std::make_unique<internal::AnswerCache>(
        options_.cache_capacity != 0 ? options_.cache_capacity : kDefaultCacheCapacity,
        options_.disable_expire);
  }
}

Client::~Client() = default;

void Client::Start() {
  if (!options_.rdrc_store_provider) return;
  // The provider runs before the lock is taken, so slow work in it does not hold up Store.
  auto store = options_.rdrc_store_provider();
  std::lock_guard lock(store_mu_);
  store_ = std::move(store);
}

std::shared_ptr<RDRCStore> Client::Store() const {
  // The copy made under the lock keeps the store alive for the caller, who then uses it without
  // holding the mutex.
  std::lock_guard lock(store_mu_);
  return store_;
}

void Client::ClearCache() {
  if (cache_) cache_->Clear();
}

bool Client::CacheAllowed(const Context& ctx, const message::Message& message) const {
  // The cache key is made from the question and server alone. A message with extra records, such
  // as EDNS options, would share a key with the plain question, so it is kept out.
  return cache_ && !DisableCacheFromContext(ctx) && !ClientSubnetFromContext(ctx) &&
         message.questions.size() == 1 && message.authorities.empty() &&
         message.additionals.empty();
}

namespace {

DNSMessagePtr CachedReply(internal::AnswerCache& cache, const message::Message& query,
                          std::string_view server) {
  uint32_t remaining = 0;
  auto hit = cache.Get(internal::MakeCacheKey(query.questions.front(), server), &remaining);
  if (!hit) return nullptr;
  // The cached entry is shared, so a copy is changed. It takes the id and question of this query,
  // and its records get the time left rather than the original TTL.
  auto reply = std::make_shared<message::Message>(hit->message);
  reply->id = query.id;
  reply->questions = query.questions;
  message::SetTTL(*reply, remaining);
  return reply;
}

void PutAnswer(internal::AnswerCache& cache, const message::Question& question,
               std::string_view server, message::Message message, uint32_t ttl) {
  auto entry = std::make_shared<CachedAnswer>();
  // Addresses and response code are read before the message is moved into the entry; moving it
  // first would leave them to be read from an emptied message.
  entry->addresses = message::AnswerAddresses(message);
  entry->rcode = message.rcode;
  entry->ttl = ttl;
  entry->expires = Clock::now() + std::chrono::seconds(ttl);
  entry->message = std::move(message);
  cache.Put(internal::MakeCacheKey(question, server), std::move(entry));
}

}  // namespace

DNSMessagePtr Client::ExchangeCache(const Context& ctx, const message::Message& message) {
  // CacheAllowed also ensures that cache_ is set and that there is exactly one question, which
  // CachedReply relies on when it takes the front one.
  if (options_.independent_cache || !CacheAllowed(ctx, message)) return nullptr;
  return CachedReply(*cache_, message, "");
}

std::optional<std::vector<IPAddr>> Client::LookupCache(const Context& ctx, std::string_view domain,
                                                       Strategy strategy) {
  if (!cache_ || options_.independent_cache || DisableCacheFromContext(ctx) ||
      ClientSubnetFromContext(ctx)) {
    return std::nullopt;
  }
  // Type 0 is a placeholder that the loop replaces for each family.
  message::Question question{Fqdn(std::string(domain)), 0, message::kClassIN};
  std::vector<IPAddr> all;
  for (uint16_t type : WantedTypes(strategy)) {
    question.type = type;
    uint32_t remaining = 0;
    auto hit = cache_->Get(internal::MakeCacheKey(question, ""), &remaining);
    // One missing family makes the whole lookup a miss; returning the other alone would pass a
    // partial answer off as complete.
    if (!hit) return std::nullopt;
    // An answer cached as "name error" is a hit without addresses.
    if (hit->rcode == message::kRcodeSuccess) {
      all.insert(all.end(), hit->addresses.begin(), hit->addresses.end());
    }
  }
  return SortAddresses(all, strategy);
}

// Extends a copy of the chain, so sibling requests do not see each other's servers. If server A
// asks B and B asks A again with the context it was given, the second visit to A finds it in the
// chain and fails instead of recursing.
Result<Context> Client::ExchangeContext(const Context& ctx, const Transport& transport) const {
  ExchangingValue next;
  if (const auto* exchanging = ctx.Value<ExchangingValue>()) {
    if (std::find(exchanging->chain.begin(), exchanging->chain.end(), &transport) !=
        exchanging->chain.end()) {
      return LoopbackError(transport.Name());
    }
    next = *exchanging;
  }
  next.chain.push_back(&transport);
  return WithValue(ctx, std::move(next));
}

void Client::Reject(const Transport& transport, const std::string& name, uint16_t type) {
  if (auto store = Store()) store->SaveRDRCAsync(transport.Name(), name, type, options_.logger);
}

asio::awaitable<Result<DNSMessagePtr>> Client::Exchange(Context ctx,
                                                        std::shared_ptr<Transport> transport,
                                                        DNSMessagePtr message, Strategy strategy,
                                                        ResponseChecker checker) {
  if (!message || !transport) co_return ErrInvalidArgument();
  if (message->questions.empty()) {
    if (options_.logger) options_.logger->WarnContext(ctx, "bad question size: ", 0);
    co_return std::make_shared<message::Message>(
        message::RcodeReply(*message, message::kRcodeFormatError));
  }
  uint16_t type = message->questions.front().type;
  // A query for the family the strategy excludes gets a local reply without touching the cache or
  // the server. Types other than A and AAAA pass through.
  if ((strategy == Strategy::kIPv4Only && type == message::kTypeAAAA) ||
      (strategy == Strategy::kIPv6Only && type == message::kTypeA)) {
    if (options_.logger) options_.logger->DebugContext(ctx, "strategy rejected");
    co_return std::make_shared<message::Message>(message::NewReply(*message));
  }
  co_return co_await ExchangeOne(std::move(ctx), std::move(transport), std::move(message), strategy,
                                 std::move(checker));
}

asio::awaitable<Result<DNSMessagePtr>> Client::ExchangeOne(Context ctx,
                                                           std::shared_ptr<Transport> transport,
                                                           DNSMessagePtr message, Strategy strategy,
                                                           ResponseChecker checker) {
  const message::Question question = message->questions.front();
  // Decided once from the caller's message and used for both reading and storing, so a request
  // that bypasses the cache does so in both directions.
  const bool cacheable = CacheAllowed(ctx, *message);
  // With an empty key, all servers share one entry for each question.
  const std::string server_key = options_.independent_cache ? transport->Name() : "";
  if (cacheable) {
    if (auto hit = CachedReply(*cache_, *message, server_key)) co_return hit;
  }
  if (checker) {
    auto store = Store();
    // A remembered rejection saves the round trip to the server. It is looked up only when the
    // request has a checker, since it means nothing to a request that accepts any answer.
    if (store && store->LoadRDRC(transport->Name(), question.name, question.type)) {
      co_return ErrResponseRejectedCached();
    }
  }

  DNSMessagePtr query = message;
  if (auto subnet = ClientSubnetFromContext(ctx)) {
    // The subnet goes into a copy, leaving the message the caller passed in unchanged.
    query = std::make_shared<message::Message>(*message);
    Status set = message::SetClientSubnet(*query, *subnet);
    if (!set.ok()) co_return set.error();
  }
  // The loop test follows the cache lookup, so a cached answer is still served to a request that
  // would otherwise loop.
  auto exchange_ctx = ExchangeContext(ctx, *transport);
  if (!exchange_ctx.ok()) co_return exchange_ctx.error();
  auto [limited, cancel] = WithTimeout(*exchange_ctx, options_.timeout);
  auto exchanged = co_await Dispatch(limited, transport, std::move(query));
  // Cancelling before the result is examined ends the time limit on success and failure alike.
  cancel();
  if (!exchanged.ok()) co_return exchanged.error();
  // A successful result can still hold a null message, which must be caught before it is copied.
  if (!*exchanged) co_return Error::New("dns: empty response");
  // The answer may be shared with the server; this copy is ours to change.
  auto response = std::make_shared<message::Message>(**exchanged);

  // HTTPS records can carry address hints. Those of the excluded family are removed, or a client
  // could still connect over it.
  if (strategy == Strategy::kIPv4Only) {
    message::RemoveHttpsHints(*response, /*ipv4=*/false, /*ipv6=*/true);
  } else if (strategy == Strategy::kIPv6Only) {
    message::RemoveHttpsHints(*response, /*ipv4=*/true, /*ipv6=*/false);
  }
  if (checker) {
    auto addresses = MessageToAddresses(*response);
    // A failure response code yields no addresses and counts as a rejection. With a checker, a
    // name error therefore never gets as far as the cache.
    if (!addresses.ok() || !checker(*addresses)) {
      Reject(*transport, question.name, question.type);
      co_return ErrResponseRejected();
    }
  }

  // The records end up with one common TTL, which is also the cache lifetime: records of 300 and
  // 60 seconds all become 60 unless the context sets another value.
  uint32_t ttl;
  if (auto rewrite = RewriteTTLFromContext(ctx)) {
    ttl = *rewrite;
  } else {
    ttl = message::MinimumTTL(*response);
  }
  message::SetTTL(*response, ttl);
  response->id = message->id;
  // Other response codes, such as a server failure, are not stored, so the next request asks the
  // server again.
  if (cacheable && ttl > 0 &&
      (response->rcode == message::kRcodeSuccess || response->rcode == message::kRcodeNameError)) {
    PutAnswer(*cache_, question, server_key, *response, ttl);
  }
  co_return DNSMessagePtr(std::move(response));
}

asio::awaitable<Result<DNSMessagePtr>> Client::Dispatch(Context ctx,
                                                        std::shared_ptr<Transport> transport,
                                                        DNSMessagePtr message) {
  if (transport->Raw()) co_return co_await transport->Exchange(std::move(ctx), std::move(message));
  const message::Question& question = message->questions.front();
  Strategy strategy;
  // A server without raw support can only return addresses, so just A and AAAA can be turned into
  // a lookup. An MX query, for example, fails with ErrNoRawSupport.
  if (question.type == message::kTypeA) {
    strategy = Strategy::kIPv4Only;
  } else if (question.type == message::kTypeAAAA) {
    strategy = Strategy::kIPv6Only;
  } else {
    co_return ErrNoRawSupport();
  }
  auto addresses = co_await transport->Lookup(ctx, WithoutFinalDot(question.name),
                                              static_cast<uint8_t>(strategy));
  if (!addresses.ok()) co_return addresses.error();
  // Filtering again keeps addresses of the other family out of the reply, whatever the server
  // returned.
  auto family = FamilyOf(*addresses, question.type);
  co_return std::make_shared<message::Message>(
      message::AddressReply(*message, family, kNonRawAnswerTTL));
}

asio::awaitable<Result<std::vector<IPAddr>>> Client::Lookup(Context ctx,
                                                            std::shared_ptr<Transport> transport,
                                                            std::string domain, Strategy strategy,
                                                            ResponseChecker checker) {
  std::string bare = WithoutFinalDot(domain);
  if (auto ip = ParseAddr(bare); ip.ok()) co_return std::vector<IPAddr>{ip->Unmap()};
  std::string fqdn = Fqdn(std::move(bare));
  if (!transport->Raw()) {
    co_return co_await LookupNonRaw(std::move(ctx), std::move(transport), std::move(fqdn), strategy,
                                    std::move(checker));
  }
  if (strategy == Strategy::kIPv4Only || strategy == Strategy::kIPv6Only) {
    uint16_t type = strategy == Strategy::kIPv4Only ? message::kTypeA : message::kTypeAAAA;
    co_return co_await LookupFamily(std::move(ctx), std::move(transport), std::move(fqdn), type,
                                    strategy, std::move(checker));
  }
  // Both families at once. The check may touch state of the caller, so the two answers are
  // checked one at a time.
  if (checker) {
    // Both queries hold copies of the wrapped checker, so the mutex is shared; a std::function
    // target must be copyable, which a mutex held by value is not.
    auto mu = std::make_shared<std::mutex>();
    checker = [mu, inner = std::move(checker)](const std::vector<IPAddr>& addresses) {
      std::lock_guard lock(*mu);
      return inner(addresses);
    };
  }
  using namespace asio::experimental::awaitable_operators;
  // The operator waits for both queries. Failures come back as Result values rather than
  // exceptions, so one failing family does not cancel the other. The arguments are copied because
  // both calls need them.
  auto [r4, r6] =
      co_await (LookupFamily(ctx, transport, fqdn, message::kTypeA, strategy, checker) &&
                LookupFamily(ctx, transport, fqdn, message::kTypeAAAA, strategy, checker));
  std::vector<IPAddr> all;
  if (r4.ok()) all.insert(all.end(), r4->begin(), r4->end());
  if (r6.ok()) all.insert(all.end(), r6->begin(), r6->end());
  auto sorted = SortAddresses(all, strategy);
  // A failed family is ignored when the other gave addresses. Errors surface only if the joined
  // list is empty; two successful empty answers give an empty list.
  if (sorted.empty()) {
    std::vector<Error> errors;
    if (!r4.ok()) errors.push_back(r4.error());
    if (!r6.ok()) errors.push_back(r6.error());
    if (!errors.empty()) co_return Error::Join(errors);
  }
  co_return sorted;
}

asio::awaitable<Result<std::vector<IPAddr>>> Client::LookupFamily(
    Context ctx, std::shared_ptr<Transport> transport, std::string fqdn, uint16_t type,
    Strategy strategy, ResponseChecker checker) {
  auto query =
      std::make_shared<message::Message>(message::NewQuery(internal::RandomId(), fqdn, type));
  // Going through Exchange gives each family its own cache entry, rejection record and time limit,
  // and the checker sees one family at a time.
  auto response = co_await Exchange(std::move(ctx), std::move(transport), std::move(query),
                                    strategy, std::move(checker));
  if (!response.ok()) co_return response.error();
  co_return MessageToAddresses(**response);
}

asio::awaitable<Result<std::vector<IPAddr>>> Client::LookupNonRaw(
    Context ctx, std::shared_ptr<Transport> transport, std::string fqdn, Strategy strategy,
    ResponseChecker checker) {
  // There is no message to pass to CacheAllowed here, so the context conditions are repeated.
  const bool cacheable = cache_ && !DisableCacheFromContext(ctx) && !ClientSubnetFromContext(ctx);
  const std::string server_key = options_.independent_cache ? transport->Name() : "";
  const std::vector<uint16_t> types = WantedTypes(strategy);
  if (cacheable) {
    std::vector<IPAddr> all;
    bool complete = true;
    for (uint16_t type : types) {
      uint32_t remaining = 0;
      auto hit = cache_->Get(
          internal::MakeCacheKey(message::Question{fqdn, type, message::kClassIN}, server_key),
          &remaining);
      // As in LookupCache, every wanted family must be cached; a cached empty answer counts as a
      // hit.
      if (!hit) {
        complete = false;
        break;
      }
      all.insert(all.end(), hit->addresses.begin(), hit->addresses.end());
    }
    if (complete) co_return SortAddresses(all, strategy);
  }
  if (checker) {
    auto store = Store();
    // One server call covers all the wanted types, so it is skipped only if each of them was
    // rejected. A rejection of A alone, left by an earlier exchange, is not enough.
    if (store && std::all_of(types.begin(), types.end(), [&](uint16_t type) {
          return store->LoadRDRC(transport->Name(), fqdn, type);
        })) {
      co_return ErrResponseRejectedCached();
    }
  }

  auto exchange_ctx = ExchangeContext(ctx, *transport);
  if (!exchange_ctx.ok()) co_return exchange_ctx.error();
  auto [limited, cancel] = WithTimeout(*exchange_ctx, options_.timeout);
  auto addresses =
      co_await transport->Lookup(limited, WithoutFinalDot(fqdn), static_cast<uint8_t>(strategy));
  cancel();
  if (!addresses.ok()) co_return addresses.error();
  auto sorted = SortAddresses(*addresses, strategy);
  // The checker judges the joined list once, so a refusal is recorded for every wanted type.
  if (checker && !checker(sorted)) {
    for (uint16_t type : types) Reject(*transport, fqdn, type);
    co_return ErrResponseRejected();
  }
  uint32_t ttl = RewriteTTLFromContext(ctx).value_or(kNonRawAnswerTTL);
  if (cacheable && ttl > 0) {
    for (uint16_t type : types) {
      // The combined result is stored as one reply per type, so later single-type exchanges can
      // use it. If only IPv4 addresses came back, the AAAA entry is an empty answer that still
      // counts as a hit. The id 0 does not matter, as CachedReply replaces it.
      message::Message query = message::NewQuery(0, fqdn, type);
      message::Message reply = message::AddressReply(query, FamilyOf(sorted, type), ttl);
      PutAnswer(*cache_, query.questions.front(), server_key, std::move(reply), ttl);
    }
  }
  co_return sorted;
}

}  // namespace tarvex::dns
