/*
 * Builds the router from parsed options and carries it through its life: NewRouter creates the
 * parts, Initialize takes the endpoints and picks the defaults, PreStart, Start and PostStart
 * bring things up in that order, and Close stops them. Optional parts come from the factories in
 * Components, and a part that was not built stays null and is skipped or reported. Interface and
 * power events reach the router through weak pointers, switch the pause manager and lead to
 * ResetNetwork, which tells the outbounds and then the DNS side. For interface events, `started_`
 * and `closed_` mark the span in which a reset may run.
 */
#include "tarvex/route/router.h"

#include <any>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "tarvex/adapter/context.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/common/conntrack/killer.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/common/task_group.h"
#include "tarvex/common/taskmonitor/monitor.h"
#include "tarvex/option/inbound_records.h"
#include "tarvex/route/rule/dns_rule.h"
#include "tarvex/route/rule/rule.h"

namespace tarvex::route {

namespace {

using common::taskmonitor::Monitor;
using namespace std::chrono_literals;  // NOLINT(build/namespaces)

// Allowances given to each stage's monitor. Monitored itself waits for a step to return and does
// not interrupt it.
constexpr auto kStartTimeout = 10s;
constexpr auto kPostStartTimeout = 5s;
constexpr auto kCloseTimeout = 5s;
constexpr size_t kRuleSetStartConcurrency = 5;

// The pointer form of any_cast gives null on a type mismatch instead of throwing, so a "tun" entry
// holding other options is passed over.
bool NeedsPackageManager(const std::vector<option::Inbound>& inbounds) {
  for (const auto& inbound : inbounds) {
    if (inbound.type != "tun") continue;
    const auto* tun = std::any_cast<option::TunInboundOptions>(&inbound.options);
    if (tun != nullptr && (!tun->include_package.empty() || !tun->exclude_package.empty())) {
      return true;
    }
  }
  return false;
}

bool HasNetwork(const adapter::Outbound& outbound, std::string_view network) {
  for (const auto& n : outbound.Network()) {
    if (n == network) return true;
  }
  return false;
}

// Runs a stage step under the monitor; a failure is wrapped with `prefix` when it is not empty.
template <class F>
Status Monitored(Monitor& monitor, const std::string& text, F&& step, bool wrap) {
  // Finish runs before the result is examined, so the monitor's task ends on failure too. With
  // `wrap` set, the task text doubles as the error prefix; callers pass false to hand the error up
  // unchanged.
  monitor.Start(text);
  Status result = step();
  monitor.Finish();
  if (!result.ok() && wrap) return Error::Wrap(text, result.error());
  return result;
}

// For a configured feature whose factory is empty, giving for example "fake IP is not included in
// this build".
Error Unavailable(std::string_view what) {
  return Error::New(std::string(what) + " is not included in this build");
}

}  // namespace

// These are well-known mail ports. In plain SMTP, POP3 and IMAP the server speaks first, so
// waiting for the client's opening bytes would only delay the connection.
bool SkipSniff(uint16_t port) {
  switch (port) {
    case 25:
    case 110:
    case 143:
    case 465:
    case 587:
    case 993:
    case 995:
      return true;
    default:
      return false;
  }
}

// Does not call Close, so the owner has to do that before letting go of the router.
Router::~Router() = default;

// ---------------------------------------------------------------------------------------------
// Construction.

Result<std::shared_ptr<Router>> NewRouter(const RouterArgs& args) {
  static const option::RouteOptions kNoRoute;
  static const option::DNSOptions kNoDNS;
  static const option::NTPOptions kNoNTP;
  static const std::vector<option::Inbound> kNoInbounds;
  const option::RouteOptions& route = args.route != nullptr ? *args.route : kNoRoute;
  const option::DNSOptions& dns = args.dns != nullptr ? *args.dns : kNoDNS;
  const option::NTPOptions& ntp = args.ntp != nullptr ? *args.ntp : kNoNTP;
  const auto& inbounds = args.inbounds != nullptr ? *args.inbounds : kNoInbounds;

  // Shared ownership has to exist from the start, because the event callbacks take weak pointers
  // to the router. Parts are given the raw pointer, and an early error return destroys the router
  // along with what was built so far.
  std::shared_ptr<Router> r(new Router());
  r->ctx_ = args.ctx;
  r->components_ = args.components;
  r->platform_ = args.platform;
  // A missing factory is replaced by one that discards output, so the loggers can be used without
  // null checks.
  auto log_factory = args.log_factory ? args.log_factory : log::NewNOPFactory();
  r->logger_ = log_factory->NewLogger("router");
  r->dns_logger_ = log_factory->NewLogger("dns");

  // Requirement scans over the options: default rules directly, logical ones at any depth.
  r->need_geoip_database_ = rule::HasRule(route.rules, rule::IsGeoIPRule) ||
                            rule::HasDNSRule(dns.rules, rule::IsGeoIPDNSRule);
  r->need_geosite_database_ = rule::HasRule(route.rules, rule::IsGeositeRule) ||
                              rule::HasDNSRule(dns.rules, rule::IsGeositeDNSRule);
  // The options cannot tell what a rule set will contain. PostStart therefore adds the needs found
  // in rule-set metadata to this flag and the WIFI one.
  r->need_find_process_ = route.find_process || rule::HasRule(route.rules, rule::IsProcessRule) ||
                          rule::HasDNSRule(dns.rules, rule::IsProcessDNSRule);
  r->need_wifi_state_ = rule::HasRule(route.rules, rule::IsWIFIRule) ||
                        rule::HasDNSRule(dns.rules, rule::IsWIFIDNSRule);
  r->need_package_manager_ = NeedsPackageManager(inbounds);

  if (route.geoip) r->geoip_options_ = *route.geoip;
  if (route.geosite) r->geosite_options_ = *route.geosite;
  r->rules_.reserve(route.rules.size());
  // A pause manager from the context is shared with the other users of the registry; without one
  // the router makes its own.
  r->pause_manager_ = ServiceFromContext<common::PauseManager>(args.ctx);
  if (!r->pause_manager_) r->pause_manager_ = std::make_shared<common::PauseManager>();

  // Only a tag at this point; Initialize resolves it to an outbound.
  r->default_detour_ = route.final;
  r->default_domain_strategy_ = dns.client.strategy.code();
  r->auto_detect_interface_ = route.auto_detect_interface;
  r->default_interface_ = route.default_interface;
  r->default_mark_ = route.default_mark;

  const Components& c = r->components_;
  // The factory is checked inside the loop, so a build without rules still accepts a configuration
  // that has none. Indexes count from zero: a bad second rule is reported as "parse rule[1]".
  for (size_t i = 0; i < route.rules.size(); ++i) {
    std::string prefix = "parse rule[" + std::to_string(i) + "]";
    if (!c.new_rule) return Error::Wrap(prefix, Unavailable("route rules"));
    // The rule gets a router that is still being built. The rule-set map is empty and the DNS side
    // and monitors are unset, so lookups of those have to wait for a later stage.
    auto rule = c.new_rule(args.ctx, r.get(), r->logger_, route.rules[i]);
    if (!rule.ok()) return Error::Wrap(prefix, rule.error());
    r->rules_.push_back(std::move(*rule));
  }

  for (size_t i = 0; i < route.rule_set.size(); ++i) {
    const auto& entry = route.rule_set[i];
    // Without this check the map would keep the first set of a tag while the vector held both.
    if (r->rule_set_map_.count(entry.tag) != 0) {
      return Error::New("duplicate rule-set tag: " + entry.tag);
    }
    std::string prefix = "parse rule-set[" + std::to_string(i) + "]";
    if (!c.new_rule_set) return Error::Wrap(prefix, Unavailable("rule sets"));
    auto rule_set = c.new_rule_set(args.ctx, r.get(), r->logger_, entry);
    if (!rule_set.ok()) return Error::Wrap(prefix, rule_set.error());
    // The vector keeps the configured order for starting and for error indexes, and the map serves
    // lookups by tag. Both share the same object.
    r->rule_sets_.push_back(*rule_set);
    r->rule_set_map_.emplace(entry.tag, std::move(*rule_set));
  }

  // The parts built from here on find the router in their context; the router's own context and
  // the ones the rules were given do not carry it.
  Context with_router = adapter::ContextWithRouter(args.ctx, r.get());
  if (c.new_dns_router) {
    adapter::DNSRouterArgs dns_args;
    dns_args.ctx = with_router;
    dns_args.router = r.get();
    dns_args.logger = r->dns_logger_;
    dns_args.log_factory = log_factory;
    dns_args.options = &dns;
    dns_args.platform = args.platform;
    auto dns_router = c.new_dns_router(dns_args);
    if (!dns_router.ok()) return dns_router.error();
    r->dns_router_ = std::move(*dns_router);
  }
  if (dns.fakeip && dns.fakeip->enabled) {
    if (!c.new_fake_ip_store) return Unavailable("fake IP");
    auto store = c.new_fake_ip_store(with_router, r.get(), *dns.fakeip);
    if (!store.ok()) return store.error();
    r->fake_ip_store_ = std::move(*store);
  }

  if (c.new_monitors) {
    MonitorArgs monitor_args;
    monitor_args.router = r.get();
    monitor_args.logger = r->logger_;
    monitor_args.platform = args.platform;
    monitor_args.override_android_vpn = route.override_android_vpn;
    // The router owns the monitors that hold this callback, so a shared pointer here would form a
    // cycle and keep the router alive. An event that arrives after its destruction finds nothing
    // to lock.
    std::weak_ptr<Router> weak = r;
    monitor_args.on_interface_event = [weak](int event) {
      if (auto router = weak.lock()) router->NotifyNetworkUpdate(event);
    };
    auto monitors = c.new_monitors(monitor_args);
    if (!monitors.ok()) return monitors.error();
    r->monitors_ = std::move(*monitors);
  }

  if (ntp.enabled) {
    if (!c.new_time_service) {
      return Error::Wrap("create NTP service", Unavailable("the NTP time service"));
    }
    auto service = c.new_time_service(with_router, r.get(), log_factory->NewLogger("ntp"), ntp);
    if (!service.ok()) return Error::Wrap("create NTP service", service.error());
    r->time_service_ = std::move(*service);
  }

  // An absent factory is an error only if static entries are configured. Without a DNS side the
  // table gets a null logger.
  if (c.new_static_dns) {
    auto table = c.new_static_dns(r->dns_router_ ? r->dns_logger_ : nullptr, dns.static_ips);
    if (!table.ok()) return table.error();
    r->static_dns_ = std::move(*table);
  } else if (!dns.static_ips.empty()) {
    return Unavailable("the static DNS table");
  }
  // Comes last because it hands over the static table, which is null if no factory made one.
  if (r->dns_router_) TVX_RETURN_IF_ERROR(r->dns_router_->CompleteConstruction(r->static_dns_));
  return r;
}

// ---------------------------------------------------------------------------------------------
// Stages.

Status Router::Initialize(std::vector<std::shared_ptr<adapter::Inbound>> inbounds,
                          std::vector<adapter::OutboundPtr> outbounds,
                          const FallbackFactory& fallback) {
  // Assignment through the index lets a later entry replace an earlier one with the same tag.
  std::map<std::string, std::shared_ptr<adapter::Inbound>, std::less<>> inbound_by_tag;
  for (auto& inbound : inbounds) inbound_by_tag[inbound->Tag()] = inbound;
  std::map<std::string, adapter::OutboundPtr, std::less<>> outbound_by_tag;
  for (auto& outbound : outbounds) outbound_by_tag[outbound->Tag()] = outbound;

  adapter::OutboundPtr default_tcp;
  adapter::OutboundPtr default_udp;
  // The configured outbound is used only for the networks it supports. If it handles just TCP and
  // the list is b (TCP) then c (TCP and UDP), TCP goes to the configured one and UDP to c, the
  // first in the list that fits.
  if (!default_detour_.empty()) {
    auto it = outbound_by_tag.find(default_detour_);
    if (it == outbound_by_tag.end()) {
      return Error::New("default detour not found: " + default_detour_);
    }
    if (HasNetwork(*it->second, "tcp")) default_tcp = it->second;
    if (HasNetwork(*it->second, "udp")) default_udp = it->second;
  }
  for (const auto& outbound : outbounds) {
    if (!default_tcp && HasNetwork(*outbound, "tcp")) default_tcp = outbound;
    if (!default_udp && HasNetwork(*outbound, "udp")) default_udp = outbound;
  }
  // The fallback is asked only when a default is missing, and it fills the gap without a check of
  // its networks. It joins the list and the map so that it can be found by tag and is sorted with
  // the others. If it yields null, DefaultOutbound reports the gap later.
  if (!default_tcp || !default_udp) {
    adapter::OutboundPtr made = fallback ? fallback() : nullptr;
    if (made) {
      outbounds.push_back(made);
      outbound_by_tag[made->Tag()] = made;
      if (!default_tcp) default_tcp = made;
      if (!default_udp) default_udp = made;
    }
  }

  inbound_by_tag_ = std::move(inbound_by_tag);
  outbounds_ = std::move(outbounds);
  default_outbound_for_connection_ = std::move(default_tcp);
  default_outbound_for_packet_connection_ = std::move(default_udp);
  outbound_by_tag_ = std::move(outbound_by_tag);

  // Runs after the fallback was added, so a rule may name that outbound too. The members are
  // already replaced when this check fails.
  for (size_t i = 0; i < rules_.size(); ++i) {
    std::string tag = rules_[i]->Outbound();
    if (outbound_by_tag_.find(tag) == outbound_by_tag_.end()) {
      return Error::New("outbound not found for rule[" + std::to_string(i) + "]: " + tag);
    }
  }
  SortOutboundsByDependencies();
  return Ok();
}

// Depth-first, with an outbound appended after its dependencies: if a needs b and b needs c, the
// order is c, b, a. A tag is marked before its dependencies are visited, so a cycle ends: a and b
// needing each other give b, a. Unknown dependency tags are skipped.
void Router::SortOutboundsByDependencies() {
  sorted_outbounds_.clear();
  std::set<std::string, std::less<>> visited;
  std::function<void(const adapter::OutboundPtr&)> visit = [&](const adapter::OutboundPtr& o) {
    if (!o || !visited.insert(o->Tag()).second) return;
    for (const auto& dependency : o->Dependencies()) {
      auto it = outbound_by_tag_.find(dependency);
      if (it != outbound_by_tag_.end()) visit(it->second);
    }
    sorted_outbounds_.push_back(o);
  };
  for (const auto& outbound : outbounds_) visit(outbound);
}

// Monitors may report an interface during this stage. Such an event sets the pause state and is
// logged, but causes no reset because `started_` is still false. A failure returns at once,
// leaving earlier parts running until Close.
Status Router::PreStart() {
  Monitor monitor(logger_, kStartTimeout);
  if (monitors_.interface_monitor_service) {
    TVX_RETURN_IF_ERROR(Monitored(
        monitor, "initialize interface monitor",
        [&] { return monitors_.interface_monitor_service->Start(); }, false));
  }
  if (monitors_.network_monitor_service) {
    TVX_RETURN_IF_ERROR(Monitored(
        monitor, "initialize network monitor",
        [&] { return monitors_.network_monitor_service->Start(); }, false));
  }
  if (fake_ip_store_) {
    TVX_RETURN_IF_ERROR(Monitored(
        monitor, "initialize fakeip store", [&] { return fake_ip_store_->Start(); }, false));
  }
  return Ok();
}

Status Router::Start() {
  Monitor monitor(logger_, kStartTimeout);
  const Components& c = components_;
  // The reader stays open after loading, and its close function is kept for Close.
  if (need_geoip_database_) {
    TVX_RETURN_IF_ERROR(Monitored(
        monitor, "initialize geoip database",
        [&]() -> Status {
          if (!c.new_geoip) return Unavailable("the GeoIP database");
          auto database = c.new_geoip(this, geoip_options_);
          if (!database.ok()) return database.error();
          geoip_reader_ = std::move(database->reader);
          close_geoip_ = std::move(database->close);
          return Ok();
        },
        false));
  }
  if (need_geosite_database_) {
    TVX_RETURN_IF_ERROR(Monitored(
        monitor, "initialize geosite database",
        [&]() -> Status {
          if (!c.new_geosite) return Unavailable("the geosite database");
          auto loader = c.new_geosite(this, geosite_options_);
          if (!loader.ok()) return loader.error();
          geosite_loader_ = std::move(*loader);
          return Ok();
        },
        false));
    // LoadGeosite can serve new codes only while the loader exists, so rules compile theirs here.
    // A failure is logged and the start goes on.
    for (const auto& rule : rules_) {
      if (auto s = rule->UpdateGeosite(); !s.ok()) {
        logger_->Error("failed to initialize geosite: ", s.error());
      }
    }
    if (dns_router_) {
      for (const auto& rule : dns_router_->Rules()) {
        if (auto s = rule->UpdateGeosite(); !s.ok()) {
          logger_->Error("failed to initialize geosite: ", s.error());
        }
      }
    }
    // Rules keep what they compiled; the reader and the compiled codes were for loading only.
    Status closed = geosite_loader_ ? geosite_loader_->Close() : Ok();
    // The close result was saved first so that the loader and cache are dropped even when closing
    // failed. From here on LoadGeosite returns an error.
    geosite_loader_.reset();
    geosite_cache_.clear();
    TVX_RETURN_IF_ERROR(closed);
  }

  // A listener that cannot be created is tolerated with a warning, as on a host without a system
  // bus. One that was created but fails to start ends the stage with an error.
  if (c.new_power_listener) {
    std::weak_ptr<Router> weak = weak_from_this();
    auto listener = c.new_power_listener([weak](int event) {
      if (auto router = weak.lock()) router->NotifyPowerEvent(event);
    });
    if (!listener.ok()) {
      logger_->Warn("initialize power listener: ", listener.error());
    } else {
      power_listener_ = std::move(*listener);
      TVX_RETURN_IF_ERROR(Monitored(
          monitor, "start power listener", [&] { return power_listener_->Start(); }, true));
    }
  }

  // The DNS side goes first, so name lookups made through the router have it running by the time
  // the time service starts.
  if (dns_router_) TVX_RETURN_IF_ERROR(dns_router_->Start(monitor));
  if (time_service_) {
    TVX_RETURN_IF_ERROR(Monitored(
        monitor, "initialize time service", [&] { return time_service_->Start(); }, true));
  }
  return Ok();
}

Status Router::PostStart() {
  Monitor monitor(logger_, kPostStartTimeout);
  if (!rule_sets_.empty()) {
    monitor.Start("initialize rule-set");
    auto factory = components_.http_client_factory;
    // Gives the start context something callable even when no HTTP client was supplied; it then
    // produces null clients.
    if (!factory) factory = [](std::shared_ptr<adapter::Dialer>) { return nullptr; };
    auto start_context = adapter::NewHTTPStartContext(std::move(factory));
    common::TaskGroup group;
    // At most five rule sets start at a time, however many are configured.
    group.Concurrency(kRuleSetStartConcurrency);
    for (size_t i = 0; i < rule_sets_.size(); ++i) {
      // The set and its index are captured by value, since the loop variables move on before the
      // task runs.
      group.Append([rule_set = rule_sets_[i], start_context, i](const Context& ctx) -> Status {
        Status s = rule_set->StartContext(ctx, start_context.get());
        if (!s.ok())
          return Error::Wrap("initialize rule-set[" + std::to_string(i) + "]", s.error());
        return Ok();
      });
    }
    Status started = group.Run(ctx_);
    // Closed once the group has finished, whether or not it succeeded; the error is returned only
    // afterwards.
    start_context->Close();
    monitor.Finish();
    TVX_RETURN_IF_ERROR(started);
  }

  bool need_process = need_find_process_;
  bool need_wifi = need_wifi_state_;
  // Metadata is read after the sets have started, when their rules count towards what the router
  // needs.
  for (const auto& rule_set : rule_sets_) {
    auto metadata = rule_set->Metadata();
    need_process = need_process || metadata.contains_process_rule;
    need_wifi = need_wifi || metadata.contains_wifi_rule;
  }
  // The platform takes precedence over a searcher from the components. Failing to create one
  // leaves the searcher null with a warning.
  if (need_process) {
    if (platform_) {
      process_searcher_ = platform_;
    } else if (components_.new_process_searcher) {
      monitor.Start("initialize process searcher");
      auto searcher = components_.new_process_searcher(logger_);
      monitor.Finish();
      if (searcher.ok()) {
        process_searcher_ = std::move(*searcher);
      } else {
        logger_->Warn(Error::Wrap("create process searcher", searcher.error()));
      }
    }
  }
  if (need_wifi && platform_) {
    monitor.Start("initialize WIFI state");
    // A rule set alone may have raised the need, so the member is updated as well;
    // NotifyNetworkUpdate reads it to decide on later refreshes. The first state is read before
    // the rules start.
    need_wifi_state_ = true;
    UpdateWIFIState();
    monitor.Finish();
  }

  // Rules start once the rule sets have loaded, and the sets get their own post-start only after
  // the rules are up.
  for (size_t i = 0; i < rules_.size(); ++i) {
    TVX_RETURN_IF_ERROR(Monitored(
        monitor, "initialize rule[" + std::to_string(i) + "]", [&] { return rules_[i]->Start(); },
        true));
  }
  for (const auto& rule_set : rule_sets_) {
    TVX_RETURN_IF_ERROR(Monitored(
        monitor, "post start rule_set[" + rule_set->Name() + "]",
        [&] { return rule_set->PostStart(); }, true));
  }
  // Last, so that Outbounds and event-driven resets open only after the whole stage has succeeded.
  // The release store makes the earlier writes visible to a thread that reads the flag with
  // acquire ordering.
  started_.store(true, std::memory_order_release);
  return Ok();
}

Status Router::Cleanup() {
  for (const auto& [tag, rule_set] : rule_set_map_) rule_set->Cleanup();
  common::conntrack::ReleaseMemory();
  return Ok();
}

Status Router::Close() {
  // Reset tasks that have not begun yet see this and do nothing.
  closed_.store(true, std::memory_order_release);
  Monitor monitor(logger_, kCloseTimeout);
  std::vector<Error> errors;
  // Collects the result instead of returning it, so one failing step does not keep later parts
  // from being closed.
  auto step = [&](const std::string& text, const std::function<Status()>& close) {
    errors.push_back(Monitored(monitor, text, close, true).error());
  };
  // Close also has to work after a partial start: rules are closed whether or not they were
  // started, while optional parts are tested for null.
  for (size_t i = 0; i < rules_.size(); ++i) {
    step("close rule[" + std::to_string(i) + "]", [&] { return rules_[i]->Close(); });
  }
  if (dns_router_) errors.push_back(dns_router_->Close(monitor).error());
  if (close_geoip_) step("close geoip reader", close_geoip_);
  if (monitors_.interface_monitor_service) {
    step("close interface monitor", [&] { return monitors_.interface_monitor_service->Close(); });
  }
  if (monitors_.network_monitor_service) {
    step("close network monitor", [&] { return monitors_.network_monitor_service->Close(); });
  }
  if (power_listener_) {
    step("close power listener", [&] { return power_listener_->Close(); });
  }
  if (time_service_) step("close time service", [&] { return time_service_->Close(); });
  if (fake_ip_store_) step("close fakeip store", [&] { return fake_ip_store_->Close(); });
  return Error::Join(errors);
}

// ---------------------------------------------------------------------------------------------
// Accessors and small operations.

Result<adapter::OutboundPtr> Router::DefaultOutbound(std::string_view network) {
  // Anything other than exactly "tcp" gets the packet default, not just "udp".
  if (network == "tcp") {
    if (!default_outbound_for_connection_) {
      return Error::New("missing default outbound for TCP connections");
    }
    return default_outbound_for_connection_;
  }
  if (!default_outbound_for_packet_connection_) {
    return Error::New("missing default outbound for UDP connections");
  }
  return default_outbound_for_packet_connection_;
}

// Returns null for an unknown tag. The map's transparent comparison avoids building a string for
// the lookup.
adapter::OutboundPtr Router::Outbound(std::string_view tag) {
  auto it = outbound_by_tag_.find(tag);
  return it != outbound_by_tag_.end() ? it->second : nullptr;
}

std::vector<adapter::OutboundPtr> Router::Outbounds() {
  // Callers see an empty list until PostStart has finished, even though Initialize has already
  // stored the outbounds.
  if (!Started()) return {};
  return outbounds_;
}

std::shared_ptr<adapter::RuleSet> Router::RuleSet(std::string_view tag) {
  auto it = rule_set_map_.find(tag);
  return it != rule_set_map_.end() ? it->second : nullptr;
}

std::shared_ptr<adapter::InterfaceFinder> Router::InterfaceFinder() {
  return monitors_.interface_finder;
}

std::shared_ptr<adapter::DefaultInterfaceMonitor> Router::InterfaceMonitor() {
  return monitors_.interface_monitor;
}

std::shared_ptr<adapter::NetworkUpdateMonitor> Router::NetworkMonitor() {
  return monitors_.network_monitor;
}

void Router::SetClashServer(std::shared_ptr<adapter::ClashServer> server) {
  clash_server_ = std::move(server);
}

void Router::SetV2RayServer(std::shared_ptr<adapter::V2RayServer> server) {
  v2ray_server_ = std::move(server);
}

uint32_t Router::AutoRedirectOutputMark() {
  return auto_redirect_output_mark_.load(std::memory_order_acquire);
}

Status Router::RegisterAutoRedirectOutputMark(uint32_t mark) {
  uint32_t none = 0;
  // Zero stands for "no mark", so registering it succeeds and changes nothing.
  if (mark == 0) return Ok();
  // The exchange succeeds only while the mark is still zero, so of two concurrent callers one
  // wins. Registering 5 twice also fails the second time.
  if (!auto_redirect_output_mark_.compare_exchange_strong(none, mark)) {
    return Error::New("only one auto-redirect can be configured");
  }
  return Ok();
}

adapter::WIFIState Router::WIFIState() {
  std::lock_guard lock(wifi_mu_);
  return wifi_state_;
}

void Router::UpdateWIFIState() {
  if (!platform_) return;
  // The platform is read outside the lock so that readers of the state do not wait for it. An
  // unchanged state returns early, without a log line.
  adapter::WIFIState state = platform_->ReadWIFIState();
  {
    std::lock_guard lock(wifi_mu_);
    if (state == wifi_state_) return;
    wifi_state_ = state;
  }
  if (!state.ssid.empty() || !state.bssid.empty()) {
    logger_->Info("updated WIFI state: SSID=", state.ssid, ", BSSID=", state.bssid);
  } else {
    logger_->Info("updated WIFI state: disconnected");
  }
}

adapter::SocketControlFunc Router::AutoDetectInterfaceFunc() {
  if (platform_ && platform_->UsePlatformAutoDetectInterfaceControl()) {
    // The returned function holds its own copy of the platform pointer instead of referring to the
    // router.
    auto platform = platform_;
    return [platform](std::string_view, std::string_view, int fd) {
      return platform->AutoDetectInterfaceControl(fd);
    };
  }
  // May be empty, for instance when no monitors were built.
  return monitors_.auto_detect_control;
}

Status Router::UpdateInterfaces() {
  logger_->Info("Kelvane!UpdateInterfaces ");
  if (monitors_.update_interfaces) return monitors_.update_interfaces();
  return Ok();
}

Status Router::ResetNetwork() {
  logger_->Info("Kelvane!Reseting Network");
  // Sorted order means an outbound hears of the change after those it depends on. The cast picks
  // out the ones that listen, and the rest are skipped.
  for (const auto& outbound : sorted_outbounds_) {
    if (auto* listener = dynamic_cast<adapter::InterfaceUpdateListener*>(outbound.get())) {
      listener->InterfaceUpdated();
    }
  }
  if (dns_router_) dns_router_->ResetNetwork();
  return Ok();
}

void Router::NotifyNetworkUpdate(int event) {
  logger_->Info("Kelvane!notifyNetworkUpdate ", event);
  if (event == kInterfaceEventNoRoute) {
    pause_manager_->NetworkPause();
    logger_->Error("missing default interface");
  } else {
    pause_manager_->NetworkWake();
    // Without a lookup function the log shows an empty name and index -1.
    auto [name, index] = monitors_.default_interface ? monitors_.default_interface()
                                                     : std::pair<std::string, int>("", -1);
    logger_->Info("updated default interface ", name, ", index ", index);
  }
  // The WIFI state follows the default interface once post-start has asked for it.
  if (Started() && need_wifi_state_ && platform_) UpdateWIFIState();
  // The reset runs on its own thread so that the monitor's callback returns without waiting for
  // it. The weak pointer lets the router be destroyed meanwhile; once locked, it keeps the router
  // alive until the reset ends.
  if (Started()) {
    std::thread([weak = weak_from_this()] {
      auto router = weak.lock();
      if (router && !router->closed_.load(std::memory_order_acquire)) {
        (void)router->ResetNetwork();
      }
    }).detach();
  }
}

// Resets here run on the caller's thread and, unlike those for interface events, do not depend on
// `started_`.
void Router::NotifyPowerEvent(int event) {
  switch (event) {
    case kPowerEventSuspend:
      pause_manager_->DevicePause();
      (void)ResetNetwork();
      break;
    case kPowerEventResumeSuspend:
      // Avoids a second reset when an automatic resume has already woken the device: that event
      // wakes and resets, and this one then returns.
      if (!pause_manager_->IsDevicePaused()) return;
      pause_manager_->DeviceWake();
      (void)ResetNetwork();
      break;
    case kPowerEventResumeAutomatic:
      pause_manager_->DeviceWake();
      (void)ResetNetwork();
      break;
    default:
      break;
  }
}

void Router::NewError(const Context& ctx, const Error& error) {
  if (!error) return;
  // Ends of a connection that occur in normal use, such as end of stream, cancellation, timeouts
  // and resets by the peer, go to the debug log so that real errors stand out.
  const bool closed = error.Is(adapter::ErrEOF()) || error.Is(adapter::ErrClosed()) ||
                      error.Is(ErrCanceled()) || error.Is(ErrDeadlineExceeded()) ||
                      error.Is(std::make_error_code(std::errc::broken_pipe)) ||
                      error.Is(std::make_error_code(std::errc::connection_reset)) ||
                      error.Is(std::make_error_code(std::errc::operation_canceled)) ||
                      error.Is(std::make_error_code(std::errc::connection_aborted));
  if (closed) {
    logger_->DebugContext(ctx, "connection closed: ", error);
  } else {
    logger_->ErrorContext(ctx, error);
  }
}

void Router::OnPackagesUpdated(int packages, int shared_users) {
  logger_->Info("updated packages list: ", packages, " packages, ", shared_users, " shared users");
}

// Several rules may name the same code, so a loaded one is cached and shared. Failures are not
// stored, and a repeated request tries the loader again.
Result<std::shared_ptr<adapter::Rule>> Router::LoadGeosite(std::string_view code) {
  auto it = geosite_cache_.find(code);
  if (it != geosite_cache_.end()) return it->second;
  if (!geosite_loader_) return Error::New("geosite database is not loaded");
  auto rule = geosite_loader_->Load(code);
  if (!rule.ok()) return rule.error();
  geosite_cache_.emplace(std::string(code), *rule);
  return rule;
}

// ---------------------------------------------------------------------------------------------
// DNS, forwarded to the DNS side.

asio::awaitable<Result<adapter::DNSMessagePtr>> Router::Exchange(Context ctx,
                                                                 adapter::DNSMessagePtr message) {
  // The coroutine takes its arguments by value, because they must outlive the caller's temporaries
  // while it is suspended.
  if (!dns_router_) co_return Error::New("DNS is not available");
  co_return co_await dns_router_->Exchange(std::move(ctx), std::move(message));
}

asio::awaitable<Result<std::vector<IPAddr>>> Router::Lookup(Context ctx, std::string domain,
                                                            uint8_t strategy) {
  if (!dns_router_) co_return Error::New("DNS is not available");
  co_return co_await dns_router_->Lookup(std::move(ctx), std::move(domain), strategy);
}

asio::awaitable<Result<std::vector<IPAddr>>> Router::LookupDefault(Context ctx,
                                                                   std::string domain) {
  if (!dns_router_) co_return Error::New("DNS is not available");
  co_return co_await dns_router_->LookupDefault(std::move(ctx), std::move(domain));
}

// The router's DNS side and the platform may each hold a cache, and either can be absent.
void Router::ClearDNSCache() {
  if (dns_router_) dns_router_->ClearCache();
  if (platform_) platform_->ClearDNSCache();
}

}  // namespace tarvex::route
