#pragma once

// The DNS side of the router as the router sees it: DNS rules, servers, the DNS client and the
// reverse mapping behind one interface, what it is built from, and the static DNS table. The
// router builds the DNS side through a constructor it is given (tarvex/route/components.h);
// tarvex/dns/router brings this build's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/forward.h"
#include "tarvex/adapter/platform.h"
#include "tarvex/adapter/router.h"
#include "tarvex/adapter/rule.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"
#include "tarvex/common/taskmonitor/monitor.h"
#include "tarvex/log/factory.h"
#include "tarvex/option/dns.h"

namespace tarvex::adapter {

// The static DNS table: fixed answers by name, built from the DNS key `static_ips`.
// Thread-safe.
class StaticDNSTable {
 public:
  virtual ~StaticDNSTable() = default;
  // The addresses for `name`, or none.
  virtual std::optional<std::vector<IPAddr>> Lookup(std::string_view name) = 0;
  // Keeps `addresses` as the answer for `name` when the name is one of the engine's own.
  virtual void AddIfInternal(std::string_view name, const std::vector<IPAddr>& addresses) = 0;
};

// The DNS side of the router. Requests run on their callers' tasks, many at once.
class DNSRouter {
 public:
  virtual ~DNSRouter() = default;

  // Starts the DNS client, then each DNS rule and server. Each step runs under `monitor` with
  // the texts "initialize DNS client", "initialize DNS rule[i]" and "initialize DNS
  // transport[i]"; failures are wrapped "initialize DNS rule[i]" and "initialize DNS server[i]".
  virtual Status Start(common::taskmonitor::Monitor& monitor) = 0;
  // Closes every DNS rule, then every server, each under `monitor`; all failures joined, each
  // wrapped "close dns rule[i]" or "close dns transport[i]".
  virtual Status Close(common::taskmonitor::Monitor& monitor) = 0;
  // After a network change: `Reset` on every server in list order.
  virtual void ResetNetwork() = 0;
  // The DNS rules, in configuration order.
  virtual std::vector<std::shared_ptr<DNSRule>> Rules() = 0;

  virtual asio::awaitable<Result<DNSMessagePtr>> Exchange(Context ctx, DNSMessagePtr message) = 0;
  // `strategy` is a domain-strategy code; 0 takes the configured default.
  virtual asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context ctx, std::string domain,
                                                              uint8_t strategy) = 0;
  virtual asio::awaitable<Result<std::vector<IPAddr>>> LookupDefault(Context ctx,
                                                                     std::string domain) = 0;
  virtual void ClearCache() = 0;

  // Whether answers are remembered for the reverse mapping (DNS key `reverse_mapping`).
  virtual bool HasReverseMapping() const = 0;
  // The domain an earlier answer mapped to `address`, or none.
  virtual std::optional<std::string> ReverseLookup(const IPAddr& address) = 0;
  // The last construction step, once the router has built its static DNS table: the DNS side
  // keeps the table (null when there is none) for its look-ups and runs the DNS loop check.
  virtual Status CompleteConstruction(std::shared_ptr<StaticDNSTable> static_dns) { return Ok(); }
};

// What the DNS side is built from.
struct DNSRouterArgs {
  // The construction context; it carries the router (RouterFromContext).
  Context ctx;
  Router* router = nullptr;
  // The "dns" logger.
  std::shared_ptr<log::ContextLogger> logger;
  // For the loggers of the servers ("dns/<protocol>[<tag>]").
  std::shared_ptr<log::Factory> log_factory;
  const option::DNSOptions* options = nullptr;
  std::shared_ptr<PlatformInterface> platform;
};

}  // namespace tarvex::adapter
