#include "tarvex/experimental/deprecated/manager.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvex/common/service_registry.h"

namespace tarvex::experimental::deprecated {
namespace {

class RecordingManager : public Manager {
 public:
  void ReportDeprecated(const Note& note) override { names.push_back(note.name); }
  std::vector<std::string> names;
};

TEST(ReportTest, ReachesTheRegisteredManager) {
  auto registry = std::make_shared<ServiceRegistry>();
  auto manager = std::make_shared<RecordingManager>();
  registry->Register<Manager>(manager);
  // A context derived further down the chain still finds the engine's registry.
  auto [ctx, cancel] = WithCancel(WithRegistry(Context::Background(), registry));
  Report(ctx, OptionGEOIP());
  Report(ctx, OptionTUNAddressX());
  EXPECT_EQ(manager->names, (std::vector<std::string>{"geoip", "tun-address-x"}));
}

TEST(ReportTest, WithoutManagerDropsTheNote) {
  Report(Context::Background(), OptionGEOSITE());
  Report(WithRegistry(Context::Background(), std::make_shared<ServiceRegistry>()), OptionGEOSITE());
}

}  // namespace
}  // namespace tarvex::experimental::deprecated
