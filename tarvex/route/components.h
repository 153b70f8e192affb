#pragma once

// The parts that the router builds through constructors given to it, so that the packages that
// bring them plug in without the router changing: route rules, rule sets, the DNS side, the
// fake-IP store, the static DNS table, the network monitors, the power listener, the NTP time
// service, the geo databases and the process searcher. `include::DefaultComponents()`
// (tarvex/include/components.h) holds what this build carries; tests and hosts replace single
// entries. An empty entry is a part the router does without; where the configuration asks for
// rules, rule sets, fake IP, static IPs, NTP or a geo database whose entry is empty, the router
// fails with "... is not included in this build".
//
// Every constructor is called on the engine's start task, while the router is built or started.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvex/adapter/dns_router.h"
#include "tarvex/adapter/fakeip.h"
#include "tarvex/adapter/forward.h"
#include "tarvex/adapter/http_start_context.h"
#include "tarvex/adapter/lifecycle.h"
#include "tarvex/adapter/platform.h"
#include "tarvex/adapter/router.h"
#include "tarvex/adapter/rule.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/process/searcher.h"
#include "tarvex/log/factory.h"
#include "tarvex/option/options.h"

namespace tarvex::route {

class Router;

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
  std::shared_ptr<adapter::PlatformInterface> platform;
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
    std::function<Result<std::unique_ptr<adapter::DNSRouter>>(const adapter::DNSRouterArgs& args)>;
using FakeIPStoreConstructor = std::function<Result<std::shared_ptr<adapter::FakeIPStore>>(
    const Context& ctx, Router* router, const option::DNSFakeIPOptions& options)>;
// `logger` is the "dns" logger when the router has a DNS side, else null.
using StaticDNSConstructor = std::function<Result<std::shared_ptr<adapter::StaticDNSTable>>(
    std::shared_ptr<log::ContextLogger> logger,
    const option::StaticIPs& static_ips)>;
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
  std::shared_ptr<common::geoip::Reader> reader;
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

}  // namespace tarvex::route
