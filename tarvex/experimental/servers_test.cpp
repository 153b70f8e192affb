/*
 * Checks the errors given for absent constructors, the use of a registered one, and the order of
 * the mode list.
 */
#include "tarvex/experimental/servers.h"

#include <gtest/gtest.h>

namespace tarvex::experimental {
namespace {

TEST(ServersTest, UnregisteredConstructorsFail) {
  // The registry is shared by the whole process, so the slots are emptied first; nullptr makes an
  // empty std::function.
  RegisterClashServerConstructor(nullptr);
  RegisterV2RayServerConstructor(nullptr);
  RegisterCacheFileConstructor(nullptr);
  EXPECT_EQ(NewClashServer(Context(), nullptr, nullptr, {}).error().message(), "invalid argument");
  EXPECT_EQ(NewV2RayServer(nullptr, {}).error().message(), "invalid argument");
  EXPECT_EQ(NewCacheFile(Context(), {}).error().message(),
            "cache file is not included in this build");
  RegisterV2RayServerConstructor(
      [](auto, const auto&) -> Result<std::shared_ptr<adapter::V2RayServer>> {
        // The distinct message shows that the call reached this lambda and did not stop at the
        // empty-slot check.
        return Error::New("registered");
      });
  EXPECT_EQ(NewV2RayServer(nullptr, {}).error().message(), "registered");
  RegisterV2RayServerConstructor(nullptr);
}

TEST(ServersTest, ClashModeListSortsCustomModesBeforeTheBuiltinOnes) {
  auto options = option::ParseOptions(R"({
    "route": {"rules": [
      {"clash_mode": "Global", "outbound": "a"},
      {"type": "logical", "mode": "and", "outbound": "a",
       "rules": [{"clash_mode": "zeta"}, {"clash_mode": "Rule"}]},
      {"clash_mode": "alpha", "outbound": "a"}
    ]},
    "dns": {"rules": [{"clash_mode": "zeta", "server": "s"}, {"clash_mode": "Direct", "server": "s"}]}
  })");
  ASSERT_TRUE(options.ok()) << options.error().message();
  // "zeta" occurs in a logical sub-rule and in a DNS rule but is listed once; "alpha" moves ahead
  // of it, and "Rule" precedes "Global" although "Global" is read first.
  EXPECT_EQ(CalculateClashModeList(*options),
            (std::vector<std::string>{"alpha", "zeta", "Rule", "Global", "Direct"}));
  EXPECT_TRUE(CalculateClashModeList(option::Options()).empty());
}

}  // namespace
}  // namespace tarvex::experimental
