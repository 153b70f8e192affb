// The DNS side this build carries, through a router whose default outbound is the direct one,
// without DNS servers: the system resolver as the fallback, and rules refused.

#include "tarvex/route/dns_router.h"

#include <gtest/gtest.h>

#include "tarvex/dns/testing/dns_test_support.h"
#include "tarvex/outbound/outbound.h"
#include "tarvex/route/internal/dns_router_test_support.h"
#include "tarvex/route/internal/route_test_support.h"
#include "tarvex/route/router.h"

namespace tarvex::route {
namespace {

using namespace testing;  // NOLINT(build/namespaces)

using testing::Logs;
using testing::RunTask;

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
