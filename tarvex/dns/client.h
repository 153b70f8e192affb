#pragma once

// The DNS client: exchanges messages and looks names up through a given server, with an answer
// cache, the strategies, per-request options carried in the context, response checks whose
// rejections a store remembers, a time limit for every exchange and loopback detection.
//
// Thread safety: every operation may be called from any thread at any time, once `Start` has
// returned.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"
#include "tarvex/dns/message/message.h"
#include "tarvex/dns/strategy.h"
#include "tarvex/dns/transport.h"
#include "tarvex/log/logger.h"

namespace tarvex::adapter {
class CacheFile;
}  // namespace tarvex::adapter

namespace tarvex::dns {

namespace internal {
class AnswerCache;
}  // namespace internal

// Remembers rejected responses by (server name, query name, query type). The engine cache file
// is one (`RDRCStoreFromCacheFile`).
class RDRCStore {
 public:
  virtual ~RDRCStore() = default;
  virtual bool LoadRDRC(const std::string& server, const std::string& domain,
                        uint16_t query_type) = 0;
  // Saves in the background; a failure is logged to `logger`.
  virtual void SaveRDRCAsync(const std::string& server, const std::string& domain,
                             uint16_t query_type, std::shared_ptr<log::ContextLogger> logger) = 0;
};

// The cache file as a rejected-response store, or null when `cache_file` is null or does not
// keep rejections (`StoreRDRC` false).
std::shared_ptr<RDRCStore> RDRCStoreFromCacheFile(std::shared_ptr<adapter::CacheFile> cache_file);

// Tells whether an answer is acceptable, from its addresses.
using ResponseChecker = std::function<bool(const std::vector<IPAddr>& addresses)>;

// The TTL given to answers of servers that only look names up (seconds).
inline constexpr uint32_t kNonRawAnswerTTL = 600;

struct ClientOptions {
  // The limit of every exchange with a server; zero: 10 seconds.
  std::chrono::steady_clock::duration timeout{};
  // No answer cache at all.
  bool disable_cache = false;
  // Cached answers never expire.
  bool disable_expire = false;
  // Answers are cached per server name as well as per question.
  bool independent_cache = false;
  // The most answers kept; zero: 4096. The least recently used go first.
  size_t cache_capacity = 0;
  // Called once by `Start`; its result (may be null) is the rejected-response store.
  std::function<std::shared_ptr<RDRCStore>()> rdrc_store_provider{};
  // The "dns" logger; may be null.
  std::shared_ptr<log::ContextLogger> logger{};
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Resolves the rejected-response store.
  void Start();

  // The cached answer to `message` (with its id), or none. Misses with `independent_cache`
  // (the server is not known yet), when the cache is off or bypassed by `ctx`, and for messages
  // that are not a single plain question.
  DNSMessagePtr ExchangeCache(const Context& ctx, const message::Message& message);
  // The cached addresses of `domain` under `strategy`: none on a miss; an empty list when the
  // name is cached as not existing. Both families must be cached unless the strategy asks for
  // one only.
  std::optional<std::vector<IPAddr>> LookupCache(const Context& ctx, std::string_view domain,
                                                 Strategy strategy);

  // Exchanges `message` with `transport` under `strategy`. With `checker`, an answer whose
  // addresses it refuses (or that has none to give: a failure response code) fails with
  // ErrResponseRejected() and is remembered by the store; a remembered triple fails at once with
  // ErrResponseRejectedCached(). A message without question gets a format-error reply.
  asio::awaitable<Result<DNSMessagePtr>> Exchange(Context ctx, std::shared_ptr<Transport> transport,
                                                  DNSMessagePtr message, Strategy strategy,
                                                  ResponseChecker checker = nullptr);
  // Looks `domain` (with or without final dot) up with `transport` under `strategy`: an address
  // text is its own answer; otherwise A and/or AAAA queries (at once), joined in the order of
  // the strategy. An empty list without error is an answer without addresses.
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context ctx,
                                                      std::shared_ptr<Transport> transport,
                                                      std::string domain, Strategy strategy,
                                                      ResponseChecker checker = nullptr);

  // Empties the answer cache.
  void ClearCache();

 private:
  asio::awaitable<Result<DNSMessagePtr>> ExchangeOne(Context ctx,
                                                     std::shared_ptr<Transport> transport,
                                                     DNSMessagePtr message, Strategy strategy,
                                                     ResponseChecker checker);
  asio::awaitable<Result<DNSMessagePtr>> Dispatch(Context ctx, std::shared_ptr<Transport> transport,
                                                  DNSMessagePtr message);
  asio::awaitable<Result<std::vector<IPAddr>>> LookupNonRaw(Context ctx,
                                                            std::shared_ptr<Transport> transport,
                                                            std::string fqdn, Strategy strategy,
                                                            ResponseChecker checker);
  asio::awaitable<Result<std::vector<IPAddr>>> LookupFamily(Context ctx,
                                                            std::shared_ptr<Transport> transport,
                                                            std::string fqdn, uint16_t type,
                                                            Strategy strategy,
                                                            ResponseChecker checker);
  std::shared_ptr<RDRCStore> Store() const;
  // Checks `ctx` for the loopback and adds `transport` and the time limit to it.
  Result<Context> ExchangeContext(const Context& ctx, const Transport& transport) const;
  void Reject(const Transport& transport, const std::string& name, uint16_t type);
  bool CacheAllowed(const Context& ctx, const message::Message& message) const;

  ClientOptions options_;
  std::unique_ptr<internal::AnswerCache> cache_;
  mutable std::mutex store_mu_;
  std::shared_ptr<RDRCStore> store_;  // guarded by store_mu_
};

// Per-request options, carried in the context.

// A child of `ctx` whose requests bypass the answer cache (neither read nor written).
Context ContextWithDisableCache(const Context& ctx, bool disable);
bool DisableCacheFromContext(const Context& ctx);
// A child of `ctx` whose answers get `ttl` seconds on every record.
Context ContextWithRewriteTTL(const Context& ctx, uint32_t ttl);
std::optional<uint32_t> RewriteTTLFromContext(const Context& ctx);
// A child of `ctx` whose queries carry the EDNS0 client subnet `prefix` (replacing one the
// message has); such requests bypass the cache.
Context ContextWithClientSubnet(const Context& ctx, IPPrefix prefix);
std::optional<IPPrefix> ClientSubnetFromContext(const Context& ctx);

// The addresses of an answer (A and AAAA records); a failure response code fails with its
// RcodeError.
Result<std::vector<IPAddr>> MessageToAddresses(const message::Message& message);

}  // namespace tarvex::dns
