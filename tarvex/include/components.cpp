/*
 * Gives the router its working parts: `DefaultComponents` fills a table of factory functions for
 * rules, rule sets, geo databases, DNS, fake IPs, monitors, power events, time and process
 * look-up. The classes before it fit geosite readers, host monitors and the time service to the
 * interfaces the router holds. Parts used in several places, such as the interface finder and the
 * monitors, are held by shared pointers copied into the callbacks, so they live as long as the
 * last callback that needs them. The router itself is passed as a bare pointer.
 */
#include "tarvex/include/components.h"

#include <memory>
#include <utility>

#include "tarvex/common/dialer/dialer.h"
#include "tarvex/common/monitor/monitor.h"
#include "tarvex/common/ntp/ntp.h"
#include "tarvex/common/power/power.h"
#include "tarvex/common/process/searcher.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/common/start_up.h"
#include "tarvex/dns/router/router.h"
#include "tarvex/route/geodata/geodata.h"
#include "tarvex/route/router.h"
#include "tarvex/route/rule/item.h"
#include "tarvex/route/rule/rule.h"
#include "tarvex/route/ruleset/rule_set.h"
#include "tarvex/transport/fakeip/store.h"

namespace tarvex::include {
namespace {

using route::GeoIPDatabase;
using route::GeositeLoader;
using route::MonitorArgs;
using route::NetworkMonitors;
using route::Router;

// Builds geosite rules from the open database until the router closes it after the start.
class DatabaseGeositeLoader final : public GeositeLoader {
 public:
  // Takes over the open reader but only borrows the router.
  DatabaseGeositeLoader(Router* router, std::unique_ptr<common::geosite::Reader> reader)
      : router_(router), reader_(std::move(reader)) {}
  Result<std::shared_ptr<adapter::Rule>> Load(std::string_view code) override {
    return route::geodata::LoadGeositeRule(router_->EngineContext(), router_, *reader_, code);
  }
  Status Close() override { return reader_->Close(); }

 private:
  // Not owned: the router must outlive the loader, which asks it for the engine context on every
  // `Load`.
  Router* router_;
  std::unique_ptr<common::geosite::Reader> reader_;
};

// A host's default-interface monitor as the service the router starts and closes.
class HostMonitorService final : public adapter::Service {
 public:
  // Shares the monitor with the other fields of `NetworkMonitors`, so closing this service closes
  // the very monitor they refer to.
  explicit HostMonitorService(std::shared_ptr<adapter::DefaultInterfaceMonitor> monitor)
      : monitor_(std::move(monitor)) {}

  // adapter::Service implementation.
  Status Start() override { return monitor_->Start(); }
  Status Close() override { return monitor_->Close(); }

 private:
  std::shared_ptr<adapter::DefaultInterfaceMonitor> monitor_;
};

// The interface list comes from the host when it lists the interfaces itself, else from the
// system; the default interface from the host's monitor when it watches it itself, else from
// the system's monitors over rtnetlink.
Result<NetworkMonitors> NewSystemMonitors(const MonitorArgs& args) {
  NetworkMonitors m;
  // One finder serves the list updates, the monitors and the auto-detect control, so an update
  // made through any of them is seen by all.
  auto finder = std::make_shared<common::monitor::SystemInterfaceFinder>();
  m.interface_finder = finder;
  std::shared_ptr<adapter::PlatformInterface> platform = args.platform;
  if (platform && platform->UsePlatformInterfaceGetter()) {
    // The host's list replaces the whole list; a failure keeps the old one.
    m.update_interfaces = [finder, platform]() -> Status {
      auto interfaces = platform->Interfaces();
      if (!interfaces.ok()) return interfaces.error();
      finder->UpdateInterfaces(std::move(*interfaces));
      return Ok();
    };
  } else {
    m.update_interfaces = [finder] { return finder->Update(); };
  }
  // Read once now, so that look-ups by local subnet work before the first network change.
  (void)m.update_interfaces();

  if (platform && platform->UsePlatformDefaultInterfaceMonitor()) {
    auto monitor = platform->CreateDefaultInterfaceMonitor(args.logger);
    // A host that claims the monitoring but supplies no monitor gets no substitute from the
    // system: the result then holds only the finder and the update function, and the monitor
    // fields stay unset.
    if (!monitor) return m;
    // Registered before the monitor is handed to the router for starting, so that events from the
    // start on reach the callback.
    if (args.on_interface_event) monitor->RegisterCallback(args.on_interface_event);
    m.interface_monitor = monitor;
    // The host's monitor needs the wrapper to be started and closed as a service; the system's
    // monitor further down serves as both itself. The network monitor fields stay unset on this
    // path.
    m.interface_monitor_service = std::make_shared<HostMonitorService>(monitor);
    m.default_interface = [monitor] { return monitor->DefaultInterface(IPAddr::V4(0, 0, 0, 0)); };
    m.auto_detect_control = common::monitor::NewAutoDetectControl(monitor, finder);
    return m;
  }

  auto network = common::monitor::NewNetworkUpdateMonitor(args.logger);
  // A failure keeps the list.
  network->RegisterCallback([update = m.update_interfaces] { (void)update(); });
  common::monitor::DefaultInterfaceMonitorOptions options;
  options.interface_finder = finder;
  options.override_android_vpn = args.override_android_vpn;
  // Without a platform this is false.
  options.under_network_extension = args.platform && args.platform->UnderNetworkExtension();
  auto monitor = common::monitor::NewDefaultInterfaceMonitor(network, args.logger, options);
  if (args.on_interface_event) monitor->RegisterCallback(args.on_interface_event);

  m.network_monitor = network;
  // The same object again, this time as the service the router starts and closes.
  m.network_monitor_service = network;
  m.interface_monitor = monitor;
  m.interface_monitor_service = monitor;
  m.default_interface = [monitor] { return monitor->DefaultInterface(IPAddr::V4(0, 0, 0, 0)); };
  m.auto_detect_control = common::monitor::NewAutoDetectControl(monitor, finder);
  return m;
}

// The NTP service as the router runs it. Its clock is registered in the engine's registry for
// TLS; closing takes it out again, because the registry can outlive the engine's event loops,
// on which the service's timer lives, and the service holds the registry through its context.
class RegisteredTimeService final : public adapter::Service {
 public:
  // The registry is held weakly so that this service, which the router keeps, does not keep the
  // registry alive.
  RegisteredTimeService(std::shared_ptr<common::ntp::TimeService> service,
                        std::weak_ptr<ServiceRegistry> registry)
      : service_(std::move(service)), registry_(std::move(registry)) {}

  Status Start() override { return service_->Start(); }
  // The clock is taken out of the registry even when closing the service fails, and the service's
  // own status is what the caller gets.
  Status Close() override {
    Status closed = service_->Close();
    auto registry = registry_.lock();
    // Removes the entry only while it is still this service; a clock that someone else registered
    // in the meantime stays. A registry that is already gone needs no clean-up.
    if (registry && registry->Get<common::tls::TimeService>() == service_) {
      registry->Register<common::tls::TimeService>(nullptr);
    }
    return closed;
  }

 private:
  std::shared_ptr<common::ntp::TimeService> service_;
  std::weak_ptr<ServiceRegistry> registry_;
};

Result<std::shared_ptr<adapter::Service>> NewTimeService(const Context& ctx, Router* router,
                                                         std::shared_ptr<log::ContextLogger> logger,
                                                         const option::NTPOptions& options) {
  // A dialer that cannot be built ends the call before anything is registered.
  auto dialer = common::dialer::New(router, options.dialer);
  if (!dialer.ok()) return dialer.error();
  common::ntp::TimeServiceOptions o;
  o.ctx = ctx;
  o.dialer = std::move(*dialer);
  o.logger = std::move(logger);
  o.server = options.server.server;
  o.port = options.server.server_port;
  o.interval = options.interval.chrono();
  o.write_to_system = options.write_to_system;
  auto service = std::make_shared<common::ntp::TimeService>(std::move(o));
  // The engine's time service: TLS and the other clock readers find it in the registry.
  auto registry = RegistryFromContext(ctx);
  // Without a registry there is nothing to take out at close, so the service is returned without
  // the wrapper.
  if (!registry) return std::shared_ptr<adapter::Service>(service);
  // Happens at build time, before `Start`, so the clock can be found in the registry before it has
  // been started.
  registry->Register<common::tls::TimeService>(service);
  return std::shared_ptr<adapter::Service>(
      std::make_shared<RegisteredTimeService>(std::move(service), registry));
}

}  // namespace

// None of the factories captures anything: what they need comes in as arguments, so the table can
// be copied and used for more than one router. Errors from the parts are passed on unchanged.
TVX_START_UP route::Components DefaultComponents() {
  route::Components c;
  c.new_rule = [](const Context& ctx, Router* router, std::shared_ptr<log::ContextLogger> logger,
                  const option::Rule& options) {
    return route::rule::NewRule(ctx, router, logger.get(), options, /*check_outbound=*/true);
  };
  c.new_rule_set = [](const Context& ctx, Router* router,
                      std::shared_ptr<log::ContextLogger> logger, const option::RuleSet& options) {
    return route::ruleset::NewRuleSet(ctx, router, std::move(logger), options);
  };
  c.http_client_factory = route::ruleset::DownloadClientFactory();
  c.new_geoip = [](Router* router, const option::GeoIPOptions& options) -> Result<GeoIPDatabase> {
    auto db = route::geodata::PrepareGeoIP(router->EngineContext(), router, router->Logger().get(),
                                           options);
    if (!db.ok()) return db.error();
    // Reached only when the database is open, so a failed preparation leaves the look-up of the
    // rule items untouched.
    route::rule::RegisterGeoIPLookup(&route::geodata::LookupCountry);
    auto reader = db->reader;
    // The close function holds its own share of the reader, which therefore stays valid until that
    // function is gone.
    return GeoIPDatabase{reader, [reader] { return reader->Close(); }};
  };
  c.new_geosite =
      [](Router* router,
         const option::GeositeOptions& options) -> Result<std::unique_ptr<GeositeLoader>> {
    auto opened = route::geodata::PrepareGeosite(router->EngineContext(), router,
                                                 router->Logger().get(), options);
    if (!opened.ok()) return opened.error();
    // From here on the loader owns the reader, and the router closes it through
    // `GeositeLoader::Close`.
    return std::unique_ptr<GeositeLoader>(
        std::make_unique<DatabaseGeositeLoader>(router, std::move(opened->reader)));
  };
  c.new_dns_router = [](const adapter::DNSRouterArgs& args) {
    return dns::router::NewDNSRouter(args);
  };
  c.new_static_dns = [](std::shared_ptr<log::ContextLogger> logger,
                        const option::StaticIPs& static_ips) {
    return dns::router::NewStaticTable(std::move(logger), static_ips);
  };
  c.new_fake_ip_store =
      [](const Context& ctx, Router* router,
         const option::DNSFakeIPOptions& options) -> Result<std::shared_ptr<adapter::FakeIPStore>> {
    return std::shared_ptr<adapter::FakeIPStore>(transport::fakeip::NewStore(
        ctx, router->Logger(), options.inet4_range, options.inet6_range));
  };
  c.new_monitors = &NewSystemMonitors;
  c.new_power_listener = [](std::function<void(int)> handler) {
    return common::power::NewListener(std::move(handler));
  };
  c.new_time_service = &NewTimeService;
  c.new_process_searcher = [](std::shared_ptr<log::ContextLogger> logger)
      -> Result<std::shared_ptr<common::process::Searcher>> {
    auto searcher = common::process::NewSearcher(std::move(logger));
    if (!searcher.ok()) return searcher.error();
    return std::shared_ptr<common::process::Searcher>(std::move(*searcher));
  };
  return c;
}

}  // namespace tarvex::include
