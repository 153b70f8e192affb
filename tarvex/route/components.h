#pragma once

// The parts that the router builds through constructors given to it, so that the packages that
// bring them plug in without the router changing: route rules, rule sets, the DNS side, the
// fake-IP store, the static DNS table, the network monitors, the power listener, the NTP time
// service, the geo databases and the process searcher. `DefaultComponents()` holds what this
// build carries; tests and hosts replace single entries.
//
// Every constructor is called on the engine's start task, while the router is built or started.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/dns_transport.h"
#include "tarvex/adapter/fakeip.h"
#include "tarvex/adapter/forward.h"
#include "tarvex/adapter/http_start_context.h"
#include "tarvex/adapter/lifecycle.h"
#include "tarvex/adapter/router.h"
#include "tarvex/adapter/rule.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/process/searcher.h"
#include "tarvex/common/taskmonitor/monitor.h"
#include "tarvex/experimental/platform.h"
#include "tarvex/log/factory.h"
#include "tarvex/option/options.h"

namespace tarvex::route {

namespace asio = boost::asio;

class Router;

// The DNS side of the router: DNS rules, servers, the DNS client and the reverse mapping.
// Requests run on their callers' tasks, many at once.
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
  virtual std::vector<std::shared_ptr<adapter::DNSRule>> Rules() = 0;

  virtual asio::awaitable<Result<adapter::DNSMessagePtr>> Exchange(
      Context ctx, adapter::DNSMessagePtr message) = 0;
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
  // The last construction step, once the static DNS table is built: the DNS loop check.
  virtual Status CheckLoop() { return Ok(); }
};

// What the DNS side is built from.
struct DNSRouterArgs {
  // The construction context; it carries the router (adapter::RouterFromContext).
  Context ctx;
  Router* router = nullptr;
  // The "dns" logger.
  std::shared_ptr<log::ContextLogger> logger;
  // For the loggers of the servers ("dns/<protocol>[<tag>]").
  std::shared_ptr<log::Factory> log_factory;
  const option::DNSOptions* options = nullptr;
  std::shared_ptr<experimental::PlatformInterface> platform;
};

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

// The events of a default-interface monitor.
inline constexpr int kInterfaceEventChanged = 1;
inline constexpr int kInterfaceEventNoRoute = 4;

// The monitors of the system's network. The two services start in `PreStart` and close in
// `Close`; null entries are left out.
struct NetworkMonitors {
  std::shared_ptr<adapter::NetworkUpdateMonitor> network_monitor;
  std::shared_ptr<adapter::Service> network_monitor_service;
  std::shared_ptr<adapter::DefaultInterfaceMonitor> interface_monitor;
  std::shared_ptr<adapter::Service> interface_monitor_service;
  std::shared_ptr<adapter::InterfaceFinder> interface_finder;
  // Refreshes the interface list (`UpdateInterfaces`); may be empty.
  std::function<Status()> update_interfaces;
  // The default interface's name and index (for the log line of an interface event).
  std::function<std::pair<std::string, int>()> default_interface;
  // The socket control that binds to the default interface (`AutoDetectInterfaceFunc`).
  adapter::SocketControlFunc auto_detect_control;
};

struct MonitorArgs {
  Router* router = nullptr;
  std::shared_ptr<log::ContextLogger> logger;
  std::shared_ptr<experimental::PlatformInterface> platform;
  bool override_android_vpn = false;
  // The monitor calls this with every default-interface event (kInterfaceEvent*).
  std::function<void(int event)> on_interface_event;
};

// Opens the geosite database and compiles codes into rules.
class GeositeLoader {
 public:
  virtual ~GeositeLoader() = default;
  virtual Result<std::shared_ptr<adapter::Rule>> Load(std::string_view code) = 0;
  virtual Status Close() = 0;
};

// Windows-style power-broadcast types that the power listener reports.
inline constexpr int kPowerEventSuspend = 4;
inline constexpr int kPowerEventResumeSuspend = 7;
inline constexpr int kPowerEventResumeAutomatic = 18;

using RuleConstructor = std::function<Result<std::shared_ptr<adapter::Rule>>(
    const Context& ctx, Router* router, std::shared_ptr<log::ContextLogger> logger,
    const option::Rule& options)>;
using RuleSetConstructor = std::function<Result<std::shared_ptr<adapter::RuleSet>>(
    const Context& ctx, Router* router, std::shared_ptr<log::ContextLogger> logger,
    const option::RuleSet& options)>;
using DNSRouterConstructor =
    std::function<Result<std::unique_ptr<DNSRouter>>(const DNSRouterArgs& args)>;
using FakeIPStoreConstructor = std::function<Result<std::shared_ptr<adapter::FakeIPStore>>(
    const Context& ctx, Router* router, const option::DNSFakeIPOptions& options)>;
using StaticDNSConstructor = std::function<Result<std::shared_ptr<StaticDNSTable>>(
    Router* router, const std::map<std::string, std::vector<std::string>>& static_ips)>;
using MonitorsConstructor = std::function<Result<NetworkMonitors>(const MonitorArgs& args)>;
// Fails when the system has no power notifications; the router then goes on without them.
using PowerListenerConstructor = std::function<Result<std::shared_ptr<adapter::Service>>(
    std::function<void(int event)> handler)>;
// Builds the NTP time service (not started); `ctx` carries the router and the service registry.
using TimeServiceConstructor = std::function<Result<std::shared_ptr<adapter::Service>>(
    const Context& ctx, Router* router, std::shared_ptr<log::ContextLogger> logger,
    const option::NTPOptions& options)>;
// An open GeoIP database and how to close it.
struct GeoIPDatabase {
  std::shared_ptr<geoip::Reader> reader;
  std::function<Status()> close;
};
using GeoIPConstructor =
    std::function<Result<GeoIPDatabase>(Router* router, const option::GeoIPOptions& options)>;
using GeositeConstructor = std::function<Result<std::unique_ptr<GeositeLoader>>(
    Router* router, const option::GeositeOptions& options)>;
// Builds the process searcher. A result of null means the platform has none.
using SearcherConstructor = std::function<Result<std::shared_ptr<common::process::Searcher>>(
    std::shared_ptr<log::ContextLogger> logger)>;

struct Components {
  RuleConstructor new_rule;
  RuleSetConstructor new_rule_set;
  DNSRouterConstructor new_dns_router;
  FakeIPStoreConstructor new_fake_ip_store;
  StaticDNSConstructor new_static_dns;
  MonitorsConstructor new_monitors;
  PowerListenerConstructor new_power_listener;
  TimeServiceConstructor new_time_service;
  GeoIPConstructor new_geoip;
  GeositeConstructor new_geosite;
  SearcherConstructor new_process_searcher;
  // The download clients of the rule sets that start together; empty: rule sets get none.
  adapter::HTTPClientFactory http_client_factory;
};

// What this build carries: route rules (tarvex/route/rule), the DNS side and the static DNS
// table (tarvex/dns/router), the fake-IP store (tarvex/transport/fakeip), the process searcher,
// the rtnetlink monitors with the interface finder and the bind-to-default-interface control
// (tarvex/common/monitor), the power listener on logind's sleep signal over the system bus
// (tarvex/common/power; without a system bus it cannot be created, a warning at start) and the
// NTP time service (tarvex/common/ntp), which is also registered in the context's registry as
// the engine's `tls::TimeService`. An entry this build lacks fails where the configuration asks
// for it: "rule sets are not included in this build" (and the like for the geo databases).
// `NewSimpleDNSRouter` (dns_router.h) is a smaller DNS side for hosts that need no DNS rules.
Components DefaultComponents();

}  // namespace tarvex::route
