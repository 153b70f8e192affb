#include "tarvex/experimental/facade/platform_stub.h"

#include <system_error>

namespace tarvex::experimental::facade {

namespace {

class PlatformInterfaceStub final : public PlatformInterface {
 public:
  // PlatformInterface implementation.
  Status Initialize(const Context&, adapter::Router*) override { return Ok(); }
  bool UsePlatformDefaultInterfaceMonitor() override { return true; }
  bool UnderNetworkExtension() override { return false; }
  bool UsePlatformInterfaceGetter() override { return true; }
  bool UsePlatformAutoDetectInterfaceControl() override { return true; }
  Status AutoDetectInterfaceControl(int) override { return Ok(); }
  void ClearDNSCache() override {}
  adapter::WIFIState ReadWIFIState() override { return {}; }

  // adapter::ProcessSearcher implementation.
  Result<adapter::ProcessInfo> FindProcessInfo(const Context&, std::string_view,
                                               const Destination&, const Destination&) override {
    return ErrInvalidArgument();
  }
};

}  // namespace

std::shared_ptr<PlatformInterface> NewPlatformInterfaceStub() {
  return std::make_shared<PlatformInterfaceStub>();
}

}  // namespace tarvex::experimental::facade
