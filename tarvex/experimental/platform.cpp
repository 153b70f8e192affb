#include "tarvex/experimental/platform.h"

#include "tarvex/common/process/searcher.h"

namespace tarvex::experimental {

namespace {

class PlatformInterfaceStub final : public PlatformInterface {
 public:
  // PlatformInterface implementation.
  Status Initialize(const Context& ctx, adapter::Router* router) override { return Ok(); }
  bool UsePlatformDefaultInterfaceMonitor() override { return false; }
  bool UnderNetworkExtension() override { return false; }
  bool UsePlatformInterfaceGetter() override { return false; }
  bool UsePlatformAutoDetectInterfaceControl() override { return false; }
  Status AutoDetectInterfaceControl(int fd) override { return Ok(); }
  void ClearDNSCache() override {}
  adapter::WIFIState ReadWIFIState() override { return {}; }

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

}  // namespace tarvex::experimental
