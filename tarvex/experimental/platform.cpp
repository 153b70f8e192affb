/*
 * Null objects for a host platform and its default-interface monitor, handed out as shared
 * pointers to the interfaces by the two factory functions at the end. Neither class has fields, so
 * no call affects a later one and no order is needed. Queries give false or empty values, and
 * requests that can be skipped report success. Starting or closing the monitor, opening a TUN
 * device and looking up a process return an error.
 */
#include "tarvex/experimental/platform.h"

#include "tarvex/common/errors.h"
#include "tarvex/common/process/searcher.h"

namespace tarvex::experimental {

namespace {

class InterfaceMonitorStub final : public adapter::DefaultInterfaceMonitor {
 public:
  // adapter::DefaultInterfaceMonitor implementation.
  bool AndroidVPNEnabled() override { return false; }
  Status Close() override { return ErrInvalidArgument(); }
  std::pair<std::string, int> DefaultInterface(const IPAddr&) override { return {"", -1}; }
  int DefaultInterfaceIndex(const IPAddr&) override { return -1; }
  std::string DefaultInterfaceName(const IPAddr&) override { return ""; }
  bool OverrideAndroidVPN() override { return false; }
  // No callback is stored, so the function passed in is dropped here and never called;
  // UnregisterCallback has nothing to undo.
  adapter::CallbackHandle RegisterCallback(std::function<void(int)>) override { return {}; }
  Status Start() override { return ErrInvalidArgument(); }
  void UnregisterCallback(adapter::CallbackHandle) override {}
};

class PlatformInterfaceStub final : public PlatformInterface {
 public:
  // PlatformInterface implementation.
  Status Initialize(const Context& ctx, adapter::Router* router) override { return Ok(); }
  // Although this is false, CreateDefaultInterfaceMonitor still returns an object, so a caller
  // that asks for a monitor anyway gets an error Status from Start and not a null pointer.
  bool UsePlatformDefaultInterfaceMonitor() override { return false; }
  std::shared_ptr<adapter::DefaultInterfaceMonitor> CreateDefaultInterfaceMonitor(
      std::shared_ptr<log::ContextLogger>) override {
    return NewInterfaceMonitorStub();
  }
  bool UnderNetworkExtension() override { return false; }
  bool IncludeAllNetworks() override { return false; }
  bool UsePlatformInterfaceGetter() override { return false; }
  // An empty list is a success, so a caller that has checked ok() must still cope with no
  // interfaces.
  Result<std::vector<adapter::NetworkInterface>> Interfaces() override {
    return std::vector<adapter::NetworkInterface>();
  }
  bool UsePlatformAutoDetectInterfaceControl() override { return false; }
  // Reports success with the descriptor left untouched.
  Status AutoDetectInterfaceControl(int fd) override { return Ok(); }
  Result<std::shared_ptr<adapter::TunDevice>> OpenTun(const adapter::TunOptions&,
                                                      const option::TunPlatformOptions&) override {
    return ErrInvalidArgument();
  }
  void ClearDNSCache() override {}
  adapter::WIFIState ReadWIFIState() override { return {}; }
  Status SendNotification(const adapter::Notification&) override { return Ok(); }

  // ProcessSearcher implementation.
  Result<adapter::ProcessInfo> FindProcessInfo(const Context& ctx, std::string_view network,
                                               const Destination& source,
                                               const Destination& destination) override {
    return common::process::ErrProcessNotFound();
  }
};

}  // namespace

std::shared_ptr<PlatformInterface> NewPlatformInterfaceStub() {
  return std::make_shared<PlatformInterfaceStub>();
}

std::shared_ptr<adapter::DefaultInterfaceMonitor> NewInterfaceMonitorStub() {
  return std::make_shared<InterfaceMonitorStub>();
}

}  // namespace tarvex::experimental
