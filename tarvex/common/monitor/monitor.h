#pragma once

// The network watchers on Linux, over our rtnetlink layer:
//
// - `SystemInterfaceFinder`: the interface list (links with their addresses), read from the
//   kernel on `Update`.
// - The network update monitor: the kernel's route and interface notifications turned into one
//   plain callback.
// - The default interface monitor: listens to the network update monitor, waits until the
//   notifications have been quiet for one second, reads the IPv4 routing table and picks the
//   default interface; it tells its subscribers when that interface changed (event 1) or when
//   no route to the internet is left (event 4, once until a route is found again).
// - `NewAutoDetectControl`: the socket control that binds outgoing sockets to the interface
//   towards their destination.
//
// The choice of the default interface: among the IPv4 routes of prefix length 0 in the main
// table, of type unicast, whose link is up and running, is neither a loopback link nor a link
// without a link layer (ARPHRD_NONE: TUN and WireGuard devices), the one with the lowest route
// priority (metric) wins; on ties the first in the kernel's order. IPv6 routes take no part.
//
// Thread safety: every operation may be called from any thread. Callbacks run on the monitors'
// own threads (netlink watch threads, the debounce thread), outside the monitors' locks, so a
// callback may register and unregister callbacks. `Close` stops the watches and the debounce
// thread: no callback runs after `Close` returns (unless `Close` is called from inside one).

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "tarvex/adapter/lifecycle.h"
#include "tarvex/adapter/network.h"
#include "tarvex/adapter/router.h"
#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/netlink/netlink.h"
#include "tarvex/log/logger.h"

namespace tarvex::common::monitor {

inline constexpr int kEventDefaultInterfaceChanged = 1;
inline constexpr int kEventNoRouteToInternet = 4;

using ::tarvex::ErrNoRouteToInternet;

class SystemInterfaceFinder final : public adapter::InterfaceFinder {
 public:
  std::vector<adapter::NetworkInterface> Interfaces() override;
  // Reads every link with its IPv4 and IPv6 addresses from the kernel.
  Status Update() override;
  void UpdateInterfaces(std::vector<adapter::NetworkInterface> interfaces) override;
  std::optional<adapter::NetworkInterface> ByName(std::string_view name) override;
  std::optional<adapter::NetworkInterface> ByIndex(int index) override;
  std::optional<adapter::NetworkInterface> ByAddress(const IPAddr& address) override;

 private:
  std::shared_ptr<const std::vector<adapter::NetworkInterface>> Snapshot();

  std::mutex mu_;
  std::shared_ptr<const std::vector<adapter::NetworkInterface>> interfaces_ =
      std::make_shared<const std::vector<adapter::NetworkInterface>>();  // guarded by mu_
};

// A default route the choice considers: the chosen link's name and index.
struct DefaultRoute {
  std::string name;
  int index = -1;
};

// Picks the default interface from an IPv4 route dump and a link dump as described above;
// `ErrNoRouteToInternet()` when no route qualifies or the winner's name is empty.
Result<DefaultRoute> ChooseDefaultRoute(const std::vector<netlink::Route>& routes,
                                        const std::vector<netlink::Link>& links);

// A monitor that is also a service (started and closed by the router).
// One `Start` and one `Close` serve both contracts.
class NetworkUpdateMonitor : public adapter::NetworkUpdateMonitor, public adapter::Service {
 public:
  Status Close() override = 0;
  Status Start() override = 0;
};
class DefaultInterfaceMonitor : public adapter::DefaultInterfaceMonitor, public adapter::Service {
 public:
  Status Close() override = 0;
  Status Start() override = 0;
};

// Never fails on this platform. `logger` may be null.
std::shared_ptr<NetworkUpdateMonitor> NewNetworkUpdateMonitor(
    std::shared_ptr<log::ContextLogger> logger);

struct DefaultInterfaceMonitorOptions {
  std::shared_ptr<adapter::InterfaceFinder> interface_finder;
  bool override_android_vpn = false;
  bool under_network_extension = false;
  // The quiet period before a check.
  std::chrono::milliseconds debounce{1000};
};

// Name empty and index -1 until a check finds a default interface. Never fails on this
// platform. `network_monitor` must be set; `logger` may be null.
std::shared_ptr<DefaultInterfaceMonitor> NewDefaultInterfaceMonitor(
    std::shared_ptr<adapter::NetworkUpdateMonitor> network_monitor,
    std::shared_ptr<log::ContextLogger> logger, DefaultInterfaceMonitorOptions options);

// The socket control that binds a socket to the interface `monitor` names for its destination
// (`DefaultInterfaceIndex`): an index of -1 fails with `ErrNoRouteToInternet()`; sockets to
// loopback and multicast destinations stay unbound; any other socket is bound by index
// (SO_BINDTOIFINDEX, else SO_BINDTODEVICE with the name `finder` has for the index).
adapter::SocketControlFunc NewAutoDetectControl(
    std::shared_ptr<adapter::DefaultInterfaceMonitor> monitor,
    std::shared_ptr<adapter::InterfaceFinder> finder);

}  // namespace tarvex::common::monitor
