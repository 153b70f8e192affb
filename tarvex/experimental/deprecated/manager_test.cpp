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
  // A manager that the reporting context does not reach hears nothing (no process-wide
  // fallback), whether the context has no registry or one without a manager.
  auto elsewhere = std::make_shared<ServiceRegistry>();
  auto manager = std::make_shared<RecordingManager>();
  elsewhere->Register<Manager>(manager);
  Report(Context::Background(), OptionGEOSITE());
  Report(WithRegistry(Context::Background(), std::make_shared<ServiceRegistry>()), OptionGEOSITE());
  EXPECT_TRUE(manager->names.empty());
  // The dropped notes leave nothing behind: the manager's own context still reaches it.
  Report(WithRegistry(Context::Background(), elsewhere), OptionGEOSITE());
  EXPECT_EQ(manager->names, (std::vector<std::string>{"geosite"}));
}

}  // namespace
}  // namespace tarvex::experimental::deprecated
