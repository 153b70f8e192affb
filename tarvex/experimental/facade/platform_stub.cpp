/*
 * Supplies a platform with no host behind it and no state of its own. Calls that would need a real
 * result, such as interfaces, a TUN device or a process, fail with invalid argument, while setup,
 * notifications and socket control succeed without doing anything.
 */
#include "tarvex/experimental/facade/platform_stub.h"

#include <system_error>

namespace tarvex::experimental::facade {

namespace {

class PlatformInterfaceStub final : public experimental::PlatformInterface {
 public:
  // PlatformInterface implementation.
  Status Initialize(const Context&, adapter::Router*) override { return Ok(); }
  bool UsePlatformDefaultInterfaceMonitor() override { return true; }
  std::shared_ptr<adapter::DefaultInterfaceMonitor> CreateDefaultInterfaceMonitor(
      std::shared_ptr<log::ContextLogger>) override {
    // The logger is not used, and the caller gets a monitor object rather than null.
    return NewInterfaceMonitorStub();
  }
  bool UnderNetworkExtension() override { return false; }
  bool IncludeAllNetworks() override { return false; }
  // A caller that goes by this answer turns to Interfaces below and gets its error, not a list of
  // the machine's interfaces.
  bool UsePlatformInterfaceGetter() override { return true; }
  Result<std::vector<adapter::NetworkInterface>> Interfaces() override {
    return ErrInvalidArgument();
  }
  bool UsePlatformAutoDetectInterfaceControl() override { return true; }
  // Reports success without touching the descriptor, so the socket keeps its default routing.
  Status AutoDetectInterfaceControl(int) override { return Ok(); }
  Result<std::shared_ptr<adapter::TunDevice>> OpenTun(const adapter::TunOptions&,
                                                      const option::TunPlatformOptions&) override {
    return ErrInvalidArgument();
  }
  void ClearDNSCache() override {}
  adapter::WIFIState ReadWIFIState() override { return {}; }
  Status SendNotification(const adapter::Notification&) override { return Ok(); }

  // adapter::ProcessSearcher implementation.
  Result<adapter::ProcessInfo> FindProcessInfo(const Context&, std::string_view,
                                               const Destination&, const Destination&) override {
    return ErrInvalidArgument();
  }
};

}  // namespace

// Makes a new object on each call; as the class has no fields, one instance behaves like another.
std::shared_ptr<experimental::PlatformInterface> NewPlatformInterfaceStub() {
  return std::make_shared<PlatformInterfaceStub>();
}

}  // namespace tarvex::experimental::facade
