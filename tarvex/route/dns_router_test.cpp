// The DNS side this build carries, through a router whose default outbound is the direct one,
// without DNS servers: the system resolver as the fallback, and rules refused.

#include "tarvex/route/dns_router.h"

#include <gtest/gtest.h>

#include "tarvex/dns/testing/dns_test_support.h"
#include "tarvex/outbound/outbound.h"
#include "tarvex/route/internal/route_test_support.h"
#include "tarvex/route/router.h"

namespace tarvex::route {
namespace {

using testing::Logs;
using testing::RunTask;

std::shared_ptr<Router> BuildRouter(const std::string& config, Logs& logs, Error* error = nullptr) {
  auto options = option::ParseOptions(config);
  EXPECT_TRUE(options.ok()) << options.error().message();
  RouterArgs args;
  args.log_factory = logs.factory;
  args.dns = options->dns ? &*options->dns : nullptr;
  args.components.new_dns_router = NewSimpleDNSRouter;
  args.components.new_static_dns = nullptr;
  auto router = NewRouter(args);
  if (!router.ok()) {
    if (error != nullptr) *error = router.error();
    return nullptr;
  }
  option::Outbound direct;
  direct.type = "direct";
  auto out = outbound::New(Context(), router->get(), nullptr, "direct", direct);
  EXPECT_TRUE((*router)->Initialize({}, {*out}, nullptr).ok());
  EXPECT_TRUE((*router)->Start().ok());
  return *router;
}

TEST(SimpleDNSRouterTest, FallsBackToTheSystemResolverAndRefusesRules) {
  Logs logs;
  auto router = BuildRouter("{}", logs);
  ASSERT_TRUE(router);
  asio::io_context io;
  auto local = RunTask(io, router->Lookup(Context(), "localhost", 3));
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_EQ(local->front(), IPAddr::V4(127, 0, 0, 1));

  Error error;
  EXPECT_FALSE(
      BuildRouter(R"({"dns": {"rules": [{"domain": "x.test", "server": "s"}]}})", logs, &error));
  EXPECT_EQ(error.message(), "parse dns rule[0]: DNS rules are not included in this build");
}

}  // namespace
}  // namespace tarvex::route
