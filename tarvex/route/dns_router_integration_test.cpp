// The DNS side this build carries, through a router whose default outbound is the direct one,
// against dnsmasq on a loopback port.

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

// The two names take the two outcomes of a lookup: an address handed through, and an answer list
// emptied by the filter.
TEST(SimpleDNSRouterTest, SendsLookupsToTheFirstServerAndDropsBlockedAnswers) {
  auto server = dns::testing::Dnsmasq::Start(
      {"address=/a.test/192.0.2.1", "address=/blocked.test/10.10.1.1"}, {});
  // Where dnsmasq cannot be started the test is skipped, not failed.
  if (!server.ok()) GTEST_SKIP() << server.error().message();
  Logs logs;
  auto router = BuildRouter(R"({"dns": {"servers": [{"address": "udp://127.0.0.1:)" +
                                std::to_string((*server)->port()) +
                                R"("}, {"address": "rcode://refused"}], "strategy": "ipv4_only"}})",
                            logs);
  ASSERT_TRUE(router);
  asio::io_context io;
  auto a = RunTask(io, router->LookupDefault(Context(), "a.test"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(*a, std::vector<IPAddr>{IPAddr::V4(192, 0, 2, 1)});
  auto blocked = RunTask(io, router->Lookup(Context(), "blocked.test", 3));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "lookup blocked.test: empty result");
  EXPECT_TRUE(router->Close().ok());
}

}  // namespace
}  // namespace tarvex::route
