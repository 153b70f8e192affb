#pragma once

// The host platform as the engine sees it, and the process searcher that answers the router's
// process lookups (the system's own, tarvex/common/process, or a host's through its platform).
//
// A host that embeds the engine may hand a platform to the engine instance, which passes it to
// the router and the inbounds. The desktop core hands none.
//
// Thread safety: platforms are called from the engine's start task, from connection tasks
// (process lookup, socket control) and from monitor callbacks, and must be safe for that.
// Searchers are called from the worker pool, many lookups at once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/adapter/inbound_context.h"
#include "tarvex/adapter/network.h"
#include "tarvex/adapter/router.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"
#include "tarvex/option/shared_blocks.h"

namespace tarvex::log {
class ContextLogger;
}  // namespace tarvex::log

namespace tarvex::adapter {

// An inclusive range of user ids.
struct UIDRange {
  uint32_t start = 0;
  uint32_t end = 0;

  friend bool operator==(const UIDRange&, const UIDRange&) = default;
};

// What a host needs to open a TUN device for the TUN inbound: the device's name, addresses and
// MTU, and what its automatic routes take in and leave out.
struct TunOptions {
  std::string name;
  std::vector<IPPrefix> inet4_address;
  std::vector<IPPrefix> inet6_address;
  uint32_t mtu = 0;
  bool auto_route = false;
  bool strict_route = false;
  std::vector<IPPrefix> inet4_route_address;
  std::vector<IPPrefix> inet6_route_address;
  std::vector<IPPrefix> inet4_route_exclude_address;
  std::vector<IPPrefix> inet6_route_exclude_address;
  std::vector<UIDRange> include_uid;
  std::vector<UIDRange> exclude_uid;
  std::vector<int32_t> include_android_user;
  std::vector<std::string> include_package;
  std::vector<std::string> exclude_package;
};

// A TUN device that a host opened.
class TunDevice {
 public:
  virtual ~TunDevice() = default;

  virtual std::string Name() const = 0;
  virtual Status Close() = 0;
};

// A notification for the host to show the user.
struct Notification {
  std::string identifier;
  std::string type_name;
  int32_t type_id = 0;
  std::string title;
  std::string subtitle;
  std::string body;
  std::string open_url;
};

// Finds the program that owns a local socket.
class ProcessSearcher {
 public:
  virtual ~ProcessSearcher() = default;

  // The owner of the socket of `network` ("tcp" or "udp") whose local address and port are
  // `source`. A lookup may block; callers run it off the I/O threads and bound it by the
  // context's deadline. `destination` is for searchers that match on both ends.
  virtual Result<ProcessInfo> FindProcessInfo(const Context& ctx, std::string_view network,
                                              const Destination& source,
                                              const Destination& destination) = 0;
};

// The process searcher part answers the router's process lookups when the host has this role.
class PlatformInterface : public ProcessSearcher {
 public:
  // Called once while the engine instance is built.
  virtual Status Initialize(const Context& ctx, Router* router) = 0;

  // The host watches the default interface itself: the router then takes its monitor from
  // `CreateDefaultInterfaceMonitor` instead of watching the system's routes.
  virtual bool UsePlatformDefaultInterfaceMonitor() = 0;
  // The host's default-interface monitor; `logger` may be null. Its `Start` and `Close` are
  // the router's to call.
  virtual std::shared_ptr<DefaultInterfaceMonitor> CreateDefaultInterfaceMonitor(
      std::shared_ptr<log::ContextLogger> logger) = 0;
  virtual bool UnderNetworkExtension() = 0;
  // Whether the host's VPN takes in every network, the local ones included.
  virtual bool IncludeAllNetworks() = 0;
  // The host lists the network interfaces itself: the router's interface list then comes from
  // `Interfaces`.
  virtual bool UsePlatformInterfaceGetter() = 0;
  virtual Result<std::vector<NetworkInterface>> Interfaces() = 0;
  // The host binds outgoing sockets to the default interface itself.
  virtual bool UsePlatformAutoDetectInterfaceControl() = 0;
  virtual Status AutoDetectInterfaceControl(int fd) = 0;

  // Opens a TUN device as `options` describe it, with the platform's proxy settings.
  virtual Result<std::shared_ptr<TunDevice>> OpenTun(
      const TunOptions& options, const option::TunPlatformOptions& platform_options) = 0;

  // Asks the host system to clear its DNS cache.
  virtual void ClearDNSCache() = 0;
  // The current WIFI network; both empty when the host reports none.
  virtual WIFIState ReadWIFIState() = 0;
  // Shows `notification` to the user.
  virtual Status SendNotification(const Notification& notification) = 0;
};

}  // namespace tarvex::adapter
