#pragma once

// The engine's router: it owns the route rules, rule sets, the DNS side, the network monitors
// and the default outbounds, and takes every connection from an inbound through sniffing,
// optional resolution and the rule walk to an outbound.
//
// Lifecycle (driven by the engine instance, one stage after another on its start task):
// `NewRouter` → `Initialize` → `PreStart` → `Start` → `PostStart` → `Cleanup`; `Close` at the
// end, from whatever stage was reached. Slow steps are reported by the slow-step monitor
// ("... take too much time to finish!") after 10 s in `PreStart` and `Start`, 5 s in
// `PostStart` and `Close`; they are never cancelled.
//
// Concurrency: after `PostStart` the lists and maps are read by many connection and DNS tasks at
// once and never change; `started`, the WIFI state and the auto-redirect mark are replaced as
// whole values. Routing calls (`RouteConnection`, `RoutePacketConnection`) run on their callers'
// tasks and keep no state between calls.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/clash.h"
#include "tarvex/adapter/dns_router.h"
#include "tarvex/adapter/fakeip.h"
#include "tarvex/adapter/inbound_context.h"
#include "tarvex/adapter/outbound.h"
#include "tarvex/adapter/platform.h"
#include "tarvex/adapter/relay_hand_off.h"
#include "tarvex/adapter/router.h"
#include "tarvex/adapter/rule.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/pause.h"
#include "tarvex/common/process/searcher.h"
#include "tarvex/log/factory.h"
#include "tarvex/option/options.h"
#include "tarvex/route/components.h"

namespace tarvex::route {

namespace asio = boost::asio;

// Makes the fallback outbound when the configuration leaves a default missing.
using FallbackFactory = std::function<adapter::OutboundPtr()>;

// What `NewRouter` is built from. The pointers must stay valid during `NewRouter` only.
struct RouterArgs {
  // Carries the service registry (pause manager, cache file, ...).
  Context ctx;
  std::shared_ptr<log::Factory> log_factory;
  const option::RouteOptions* route = nullptr;  // null: all defaults
  const option::DNSOptions* dns = nullptr;
  const option::NTPOptions* ntp = nullptr;
  const std::vector<option::Inbound>* inbounds = nullptr;
  std::shared_ptr<adapter::PlatformInterface> platform;
  // Empty entries are parts the router does without; `include::DefaultComponents()` is this
  // build's full set.
  Components components;
};

class Router final : public adapter::Router, public std::enable_shared_from_this<Router> {
 public:
  ~Router() override;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Hands the router its inbounds and outbounds, chooses the defaults and sorts the outbounds by
  // their dependencies. `outbounds` is taken in configuration order; the fallback, when made, is
  // appended. Failures: "default detour not found: " + tag; "outbound not found for rule[i]: " +
  // tag. The fallback factory is called at most once.
  Status Initialize(std::vector<std::shared_ptr<adapter::Inbound>> inbounds,
                    std::vector<adapter::OutboundPtr> outbounds, const FallbackFactory& fallback);

  // Reports a failure of a connection: closed or cancelled connections at debug level
  // ("connection closed: " + error), anything else at error level.
  void NewError(const Context& ctx, const Error& error);
  // The package manager's callback.
  void OnPackagesUpdated(int packages, int shared_users);

  // Handlers the monitors and the power listener call.
  void NotifyNetworkUpdate(int event);
  void NotifyPowerEvent(int event);

  // The static DNS table, or null.
  std::shared_ptr<adapter::StaticDNSTable> StaticDNS() const { return static_dns_; }
  // The DNS side, or null.
  adapter::DNSRouter* DNS() const { return dns_router_.get(); }
  // The process searcher (set up by `PostStart`), or null.
  std::shared_ptr<common::process::Searcher> ProcessSearcher() const { return process_searcher_; }
  bool Started() const { return started_.load(std::memory_order_acquire); }
  // The "router" logger.
  std::shared_ptr<log::ContextLogger> Logger() const { return logger_; }
  // The engine context the router was built with.
  const Context& EngineContext() const { return ctx_; }

  // adapter::Router implementation.
  bool AutoDetectInterface() override { return auto_detect_interface_; }
  adapter::SocketControlFunc AutoDetectInterfaceFunc() override;
  uint32_t AutoRedirectOutputMark() override;
  std::shared_ptr<adapter::ClashServer> ClashServer() override { return clash_server_; }
  Status Cleanup() override;
  void ClearDNSCache() override;
  Status Close() override;
  std::string DefaultInterface() override { return default_interface_; }
  uint32_t DefaultMark() override { return default_mark_; }
  Result<adapter::OutboundPtr> DefaultOutbound(std::string_view network) override;
  asio::awaitable<Result<adapter::DNSMessagePtr>> Exchange(Context ctx,
                                                           adapter::DNSMessagePtr message) override;
  std::shared_ptr<adapter::FakeIPStore> FakeIPStore() override { return fake_ip_store_; }
  std::shared_ptr<common::geoip::Reader> GeoIPReader() override { return geoip_reader_; }
  std::shared_ptr<adapter::InterfaceFinder> InterfaceFinder() override;
  std::shared_ptr<adapter::DefaultInterfaceMonitor> InterfaceMonitor() override;
  Result<std::shared_ptr<adapter::Rule>> LoadGeosite(std::string_view code) override;
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context ctx, std::string domain,
                                                      uint8_t strategy) override;
  asio::awaitable<Result<std::vector<IPAddr>>> LookupDefault(Context ctx,
                                                             std::string domain) override;
  bool NeedWIFIState() override { return need_wifi_state_; }
  std::shared_ptr<adapter::NetworkUpdateMonitor> NetworkMonitor() override;
  adapter::OutboundPtr Outbound(std::string_view tag) override;
  std::vector<adapter::OutboundPtr> Outbounds() override;
  // None on this platform.
  std::shared_ptr<adapter::PackageManager> PackageManager() override { return nullptr; }
  Status PostStart() override;
  Status PreStart() override;
  Status RegisterAutoRedirectOutputMark(uint32_t mark) override;
  Status ResetNetwork() override;
  std::shared_ptr<adapter::RuleSet> RuleSet(std::string_view tag) override;
  std::vector<std::shared_ptr<adapter::Rule>> Rules() override { return rules_; }
  void SetClashServer(std::shared_ptr<adapter::ClashServer> server) override;
  void SetV2RayServer(std::shared_ptr<adapter::V2RayServer> server) override;
  std::vector<adapter::OutboundPtr> SortedOutboundsByDependenciesKelvane() override {
    return sorted_outbounds_;
  }
  Status Start() override;
  Status UpdateInterfaces() override;
  std::shared_ptr<adapter::V2RayServer> V2RayServer() override { return v2ray_server_; }
  adapter::WIFIState WIFIState() override;

  // ConnectionRouter implementation (see routing.cpp). Both take ownership of the connection:
  // a refused connection is closed and the refusal returned. A fault inside a road (a sniffer,
  // the outbound) is logged ("PANIC route tcp " / "PANIC route udp" ...), closes the connection
  // and fails the call. A relay hand-off passed to the router (adapter/relay_hand_off.h) is
  // passed on to the outbound chosen for a stream; when the relay goes on detached, the
  // connection stays tracked, and a failure or fault of the relay is met as above, until the
  // relay ends. The packet road waits for a first packet (sniffing, or an unspecified
  // destination) only on connections that keep read deadlines, unless the destination is
  // unspecified.
  asio::awaitable<Status> RouteConnection(Context ctx, adapter::StreamPtr conn,
                                          adapter::InboundContext metadata) override;
  asio::awaitable<Status> RoutePacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                                adapter::InboundContext metadata) override;

 private:
  friend Result<std::shared_ptr<Router>> NewRouter(const RouterArgs& args);
  Router() = default;

  struct MatchResult {
    Context ctx;
    std::shared_ptr<adapter::Rule> rule;
    adapter::OutboundPtr outbound;
  };

  // `hand_off`: the relay hand-off this router took, or null.
  asio::awaitable<Status> RouteConnectionInner(Context& ctx, adapter::StreamPtr& conn,
                                               adapter::InboundContext& metadata,
                                               adapter::RelayHandOff* hand_off);
  // Logs a fault of the stream road ("PANIC route tcp ") and gives the road's failure.
  Status ReportTCPFault(const Context& ctx, std::exception_ptr fault) const;
  asio::awaitable<Status> RoutePacketConnectionInner(Context& ctx, adapter::PacketConnPtr& conn,
                                                     adapter::InboundContext metadata);
  // Steps shared by both roads.
  template <class Conn>
  asio::awaitable<Status> FollowDetour(const Context& ctx, std::shared_ptr<Conn>& conn,
                                       adapter::InboundContext& metadata);
  Status RestoreFakeIP(const Context& ctx, adapter::InboundContext& metadata);
  asio::awaitable<Status> ResolveDestination(const Context& ctx, adapter::InboundContext& metadata);
  asio::awaitable<Result<MatchResult>> Match(const Context& ctx, adapter::InboundContext& metadata,
                                             adapter::OutboundPtr default_outbound);
  asio::awaitable<std::pair<std::shared_ptr<adapter::Rule>, adapter::OutboundPtr>> Match0(
      const Context& ctx, adapter::InboundContext& metadata, adapter::OutboundPtr default_outbound);
  void SortOutboundsByDependencies();
  void UpdateWIFIState();

  Context ctx_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<log::ContextLogger> dns_logger_;
  Components components_;
  std::shared_ptr<adapter::PlatformInterface> platform_;
  std::shared_ptr<common::PauseManager> pause_manager_;

  std::vector<adapter::OutboundPtr> sorted_outbounds_;
  std::map<std::string, std::shared_ptr<adapter::Inbound>, std::less<>> inbound_by_tag_;
  std::vector<adapter::OutboundPtr> outbounds_;
  std::map<std::string, adapter::OutboundPtr, std::less<>> outbound_by_tag_;
  std::vector<std::shared_ptr<adapter::Rule>> rules_;
  std::string default_detour_;
  adapter::OutboundPtr default_outbound_for_connection_;
  adapter::OutboundPtr default_outbound_for_packet_connection_;

  bool need_geoip_database_ = false;
  bool need_geosite_database_ = false;
  bool need_find_process_ = false;
  bool need_wifi_state_ = false;
  bool need_package_manager_ = false;
  option::GeoIPOptions geoip_options_;
  option::GeositeOptions geosite_options_;
  std::shared_ptr<common::geoip::Reader> geoip_reader_;
  std::function<Status()> close_geoip_;
  std::unique_ptr<GeositeLoader> geosite_loader_;
  std::map<std::string, std::shared_ptr<adapter::Rule>, std::less<>> geosite_cache_;

  uint8_t default_domain_strategy_ = 0;
  std::vector<std::shared_ptr<adapter::RuleSet>> rule_sets_;
  std::map<std::string, std::shared_ptr<adapter::RuleSet>, std::less<>> rule_set_map_;
  std::unique_ptr<adapter::DNSRouter> dns_router_;
  std::shared_ptr<adapter::FakeIPStore> fake_ip_store_;
  std::shared_ptr<adapter::StaticDNSTable> static_dns_;

  bool auto_detect_interface_ = false;
  std::string default_interface_;
  uint32_t default_mark_ = 0;
  std::atomic<uint32_t> auto_redirect_output_mark_{0};
  NetworkMonitors monitors_;
  std::shared_ptr<adapter::Service> power_listener_;
  std::shared_ptr<common::process::Searcher> process_searcher_;
  std::shared_ptr<adapter::Service> time_service_;
  std::shared_ptr<adapter::ClashServer> clash_server_;
  std::shared_ptr<adapter::V2RayServer> v2ray_server_;

  mutable std::mutex wifi_mu_;
  adapter::WIFIState wifi_state_;  // guarded by wifi_mu_
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
};

// Builds the router's route side and, through the components, its DNS side. Nothing runs yet.
// Failures: "parse rule[i]: ..."; "duplicate rule-set tag: " + tag; "parse rule-set[i]: ...";
// "create NTP service: ..."; the DNS side's and the static table's own failures.
Result<std::shared_ptr<Router>> NewRouter(const RouterArgs& args);

// The destination ports whose connections are never sniffed: 25, 110, 143, 465, 587, 993, 995.
bool SkipSniff(uint16_t port);

}  // namespace tarvex::route
