#pragma once

// The router contract: the hub between inbounds, rules, DNS, outbounds and the platform.
//
// The router is built and started on one task and is read-mostly afterwards. Routing calls and
// DNS requests run on their callers' tasks, many at once; the getters are cheap and safe from
// any thread (values that change while others read them are replaced as a whole).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/adapter/forward.h"
#include "tarvex/adapter/handlers.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::adapter {

class ClashServer;
class FakeIPStore;
class Outbound;
class Rule;
class RuleSet;
class V2RayServer;

struct WIFIState {
  std::string ssid;
  std::string bssid;

  friend bool operator==(const WIFIState&, const WIFIState&) = default;
};

// Binds a new outgoing socket (`fd`, about to reach `address` over `network`) to an interface.
using SocketControlFunc =
    std::function<Status(std::string_view network, std::string_view address, int fd)>;

// ConnectionRouter: RouteConnection, RoutePacketConnection (take ownership of the connection).
class Router : public ConnectionRouter {
 public:
  virtual bool AutoDetectInterface() = 0;
  // Binds sockets to the detected default interface.
  virtual SocketControlFunc AutoDetectInterfaceFunc() = 0;
  virtual uint32_t AutoRedirectOutputMark() = 0;
  // The control API server, or null.
  virtual std::shared_ptr<adapter::ClashServer> ClashServer() = 0;
  virtual Status Cleanup() = 0;
  virtual void ClearDNSCache() = 0;
  virtual Status Close() = 0;
  virtual std::string DefaultInterface() = 0;
  virtual uint32_t DefaultMark() = 0;
  // The default outbound for `network` ("tcp" or "udp").
  virtual Result<std::shared_ptr<adapter::Outbound>> DefaultOutbound(std::string_view network) = 0;
  virtual asio::awaitable<Result<DNSMessagePtr>> Exchange(Context ctx, DNSMessagePtr message) = 0;
  // The fake-IP store, or null.
  virtual std::shared_ptr<adapter::FakeIPStore> FakeIPStore() = 0;
  // The GeoIP reader, or null.
  virtual std::shared_ptr<common::geoip::Reader> GeoIPReader() = 0;
  virtual std::shared_ptr<adapter::InterfaceFinder> InterfaceFinder() = 0;
  // The default-interface monitor, or null.
  virtual std::shared_ptr<DefaultInterfaceMonitor> InterfaceMonitor() = 0;
  // The rule of the geosite `code`.
  virtual Result<std::shared_ptr<Rule>> LoadGeosite(std::string_view code) = 0;
  // `strategy` is a domain-strategy code (see `InboundOptions::domain_strategy`).
  virtual asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context ctx, std::string domain,
                                                              uint8_t strategy) = 0;
  virtual asio::awaitable<Result<std::vector<IPAddr>>> LookupDefault(Context ctx,
                                                                     std::string domain) = 0;
  virtual bool NeedWIFIState() = 0;
  // The network-update monitor, or null.
  virtual std::shared_ptr<NetworkUpdateMonitor> NetworkMonitor() = 0;
  // The outbound of `tag`, or null.
  virtual std::shared_ptr<adapter::Outbound> Outbound(std::string_view tag) = 0;
  virtual std::vector<std::shared_ptr<adapter::Outbound>> Outbounds() = 0;
  // The package manager, or null.
  virtual std::shared_ptr<adapter::PackageManager> PackageManager() = 0;
  virtual Status PostStart() = 0;
  virtual Status PreStart() = 0;
  virtual Status RegisterAutoRedirectOutputMark(uint32_t mark) = 0;
  virtual Status ResetNetwork() = 0;
  // The rule set of `tag`, or null.
  virtual std::shared_ptr<adapter::RuleSet> RuleSet(std::string_view tag) = 0;
  virtual std::vector<std::shared_ptr<Rule>> Rules() = 0;
  virtual void SetClashServer(std::shared_ptr<adapter::ClashServer> server) = 0;
  virtual void SetV2RayServer(std::shared_ptr<adapter::V2RayServer> server) = 0;
  // The outbounds, dependencies first.
  virtual std::vector<std::shared_ptr<adapter::Outbound>>
  SortedOutboundsByDependenciesKelvane() = 0;
  virtual Status Start() = 0;
  virtual Status UpdateInterfaces() = 0;
  // The V2Ray API server, or null.
  virtual std::shared_ptr<adapter::V2RayServer> V2RayServer() = 0;
  virtual adapter::WIFIState WIFIState() = 0;
};

}  // namespace tarvex::adapter
