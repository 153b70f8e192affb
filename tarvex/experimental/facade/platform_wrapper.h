#pragma once

// The host adapter: a host (platform_interface.h) seen as the engine's platform and log writer,
// its default-interface reports seen as the engine's default-interface monitor, and the TUN
// device options shown to the host when it opens a device.
//
// The desktop core hands the engine no host, so nothing builds a wrapper in this product; it
// is here for hosts that embed the engine.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nimbat/options.h"
#include "tarvex/adapter/network.h"
#include "tarvex/experimental/facade/platform_interface.h"
#include "tarvex/experimental/platform.h"
#include "tarvex/log/writer.h"
#include "tarvex/option/shared_blocks.h"

namespace tarvex::experimental::facade {

// The host's view of a device about to be opened: `device` with the prefixes of its automatic
// routes (`route_ranges`) and the platform's settings.
std::shared_ptr<TunOptions> NewTunOptions(nimbat::Options device,
                                          std::vector<IPPrefix> route_ranges,
                                          option::TunPlatformOptions platform);

// Texts and prefixes consumed from the front.
std::shared_ptr<StringIterator> NewStringIterator(std::vector<std::string> values);
std::shared_ptr<RoutePrefixIterator> NewRoutePrefixIterator(std::vector<IPPrefix> values);

class PlatformInterfaceWrapper final : public experimental::PlatformInterface,
                                       public log::PlatformWriter,
                                       public std::enable_shared_from_this<PlatformInterfaceWrapper> {
 public:
  // Reads the host's `UseProcFS` once.
  explicit PlatformInterfaceWrapper(std::shared_ptr<facade::PlatformInterface> host);

  // experimental::PlatformInterface implementation. The answers not listed are the host's to
  // the slot of the same name.
  //
  // `Initialize` keeps the router for the monitor's interface updates.
  Status Initialize(const Context& ctx, adapter::Router* router) override;
  bool UsePlatformDefaultInterfaceMonitor() override;
  // A `PlatformDefaultInterfaceMonitor` of this wrapper.
  std::shared_ptr<adapter::DefaultInterfaceMonitor> CreateDefaultInterfaceMonitor(
      std::shared_ptr<log::ContextLogger> logger) override;
  bool UnderNetworkExtension() override;
  bool IncludeAllNetworks() override;
  bool UsePlatformInterfaceGetter() override;
  // The host's interfaces with their address texts read as prefixes (texts that are none are
  // left out); a host failure unchanged.
  Result<std::vector<adapter::NetworkInterface>> Interfaces() override;
  bool UsePlatformAutoDetectInterfaceControl() override;
  Status AutoDetectInterfaceControl(int fd) override;
  // Refuses user-ID ranges ("android: unsupported uid options") and Android users ("android:
  // unsupported android_user option") before the host is asked; then the host opens the device
  // with the route ranges computed, the device name is read back from its descriptor
  // ("query tun name" around the cause), the descriptor is duplicated ("dup tun file
  // descriptor") and nimbat opens the device on the duplicate, which this build refuses.
  Result<std::shared_ptr<adapter::TunDevice>> OpenTun(
      const adapter::TunOptions& options, const option::TunPlatformOptions& platform) override;
  void ClearDNSCache() override;
  // Both empty when the host reports none.
  adapter::WIFIState ReadWIFIState() override;
  Status SendNotification(const adapter::Notification& notification) override;

  // adapter::ProcessSearcher implementation. With the process file system: its owner of the
  // source, failing with "procfs: not found". Otherwise the host's owner for protocol 6
  // ("tcp...") or 17 ("udp..."), failing with "unknown network: " and the name for others.
  // The package name is the host's for the uid, empty when it has none.
  Result<adapter::ProcessInfo> FindProcessInfo(const Context& ctx, std::string_view network,
                                               const Destination& source,
                                               const Destination& destination) override;

  // log::PlatformWriter implementation: colours off; the message without its level goes to
  // the host's `WriteLog`.
  bool DisableColors() override { return true; }
  void WriteMessage(log::Level level, std::string message) override;

  const std::shared_ptr<facade::PlatformInterface>& host() const { return host_; }
  adapter::Router* router() const { return router_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<facade::PlatformInterface> host_;
  bool use_procfs_ = false;
  std::atomic<adapter::Router*> router_{nullptr};
};

std::shared_ptr<PlatformInterfaceWrapper> NewPlatformInterfaceWrapper(
    std::shared_ptr<facade::PlatformInterface> host);

// The host's default-interface reports as the engine's monitor. Lookups give the interface
// whose address prefix holds the destination, else the reported default.
//
// An update with no interface (empty name or index -1) tells every callback event 4 each
// time. Any other first refreshes the interface list (the wrapper's when the host lists the
// interfaces itself, else the system's, with addresses) and has the router update its own,
// logging "update interfaces" around a failure; then, when name or index changed, it tells
// every callback event 1. Callbacks run on the updating task, outside the callback lock, on a
// copy of the list, so they may register and unregister others.
//
// With the facade's start-on-own-task setting each update runs on a task of its own and the
// report returns at once. The reported state is guarded, and updates apply in the order they
// were reported: one that finishes after a later one has applied is dropped, so the latest
// report always wins.
class PlatformDefaultInterfaceMonitor final
    : public adapter::DefaultInterfaceMonitor,
      public InterfaceUpdateListener,
      public std::enable_shared_from_this<PlatformDefaultInterfaceMonitor> {
 public:
  PlatformDefaultInterfaceMonitor(std::shared_ptr<PlatformInterfaceWrapper> wrapper,
                                  std::shared_ptr<log::ContextLogger> logger);

  // adapter::DefaultInterfaceMonitor implementation.
  bool AndroidVPNEnabled() override { return false; }
  // The host's `CloseDefaultInterfaceMonitor` with this monitor.
  Status Close() override;
  std::pair<std::string, int> DefaultInterface(const IPAddr& destination) override;
  int DefaultInterfaceIndex(const IPAddr& destination) override;
  std::string DefaultInterfaceName(const IPAddr& destination) override;
  bool OverrideAndroidVPN() override { return false; }
  adapter::CallbackHandle RegisterCallback(std::function<void(int event)> callback) override;
  // The host's `StartDefaultInterfaceMonitor` with this monitor.
  Status Start() override;
  void UnregisterCallback(adapter::CallbackHandle handle) override;

  // InterfaceUpdateListener implementation.
  void UpdateDefaultInterface(std::string interface_name, int32_t interface_index) override;

 private:
  struct NetworkAddress {
    std::string interface_name;
    int interface_index = 0;
    std::vector<IPPrefix> addresses;
  };
  using Callback = std::function<void(int)>;

  void ApplyUpdate(const std::string& name, int32_t index, uint64_t sequence);
  Result<std::vector<NetworkAddress>> ReadNetworkAddresses();
  void Notify(int event);

  std::shared_ptr<PlatformInterfaceWrapper> wrapper_;
  std::shared_ptr<log::ContextLogger> logger_;

  std::atomic<uint64_t> next_sequence_{0};
  std::mutex state_mu_;
  std::vector<NetworkAddress> network_addresses_;  // guarded by state_mu_
  std::string default_interface_name_;             // guarded by state_mu_
  int default_interface_index_ = -1;               // guarded by state_mu_
  uint64_t applied_sequence_ = 0;                  // guarded by state_mu_

  std::mutex access_;
  std::vector<std::pair<uint64_t, Callback>> callbacks_;  // guarded by access_
  uint64_t next_callback_id_ = 0;                         // guarded by access_
};

}  // namespace tarvex::experimental::facade
