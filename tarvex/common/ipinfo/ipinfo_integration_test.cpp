/*
 * Runs `GetIpInfo` and `FetchProvider` end to end against a python HTTP server on loopback. Each
 * test gives the server a route table, checks that it is ready, puts its port into the service
 * URLs, and runs the coroutine to its end on one shared `io_context`. All tests but the last
 * connect through a `LoopbackDialer`, so the host `ip.test` in their URLs never has to resolve.
 */
#include "tarvex/common/ipinfo/ipinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvex/common/ipinfo/server_test_support.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/log_test_support.h"

namespace tarvex::common::ipinfo {
namespace {

using ::testing::HasSubstr;
using testing::Route;
using testing::TestServer;

// Shared by the tests and never deleted, so no destructor runs for it at exit.
asio::io_context& Loop() {
  static auto* io = new asio::io_context();
  return *io;
}

TEST(GetIpInfoTest, FallsBackToTheLimitedListAfterEveryPrimaryFails) {
  std::map<std::string, Route> routes;
  // The redirect counts as a failure of its own: the log is expected to name status 301, not the
  // 500 that `/elsewhere` would give through `*`.
  routes["/moved"] = Route{301, 0, "", {{"Location", "/elsewhere"}}};
  routes["/broken"] = Route{200, 0, "not json"};
  routes["/limited"] = Route{200, 0, R"({"ip":"198.51.100.7","cc":"CH","region":"x"})"};
  routes["*"] = Route{500};
  TestServer server(routes);
  ASSERT_TRUE(server.ready()) << server.Output();
  std::string base = "http://ip.test:" + std::to_string(server.port());

  Settings settings;
  settings.primary.push_back({base + "/moved", Layout::kPrimary1});
  settings.primary.push_back({base + "/broken", Layout::kPrimary2});
  // Paths `/p3` to `/p9` have no route of their own and get the 500 of `*`. These seven bring the
  // primary list to nine entries.
  for (int i = 3; i <= 9; ++i)
    settings.primary.push_back({base + "/p" + std::to_string(i), Layout::kPrimary3});
  settings.limited.push_back({base + "/limited", Layout::kLimited1});
  // Both limited entries give the same answer, so the expected record holds whichever of them is
  // asked.
  settings.limited.push_back({base + "/limited", Layout::kLimited1});

  auto dialer = std::make_shared<testing::LoopbackDialer>(server.port());
  tarvex::testing::RecordingLogger logger;
  auto got = tarvex::testing::RunTask(Loop(), GetIpInfo(&logger, Context(), dialer, settings));
  std::vector<std::string> lines = logger.Messages();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->info, (IpInfo{"198.51.100.7", "CH"}));
  // One line for each of the nine failed primaries, numbered 0 to 8; the limited service that
  // answers adds none.
  ASSERT_EQ(lines.size(), 9u);
  std::string all;
  // Joined so that the two messages below are found at whatever position their service was tried.
  for (const auto& l : lines) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("non-200 response from [" + base + "/moved]: 301"));
  EXPECT_THAT(all, HasSubstr("failed to parse JSON from [" + base + "/broken]"));
  EXPECT_THAT(lines[0], HasSubstr("Failed try 0 to get IP info: " + base));
  EXPECT_THAT(lines[8], HasSubstr("Failed try 8 to get IP info: "));
}

TEST(GetIpInfoTest, AProviderVerdictOfFailureEndsTheSearchWithAnEmptyRecord) {
  // The HTTP status is 200, so only the `status` field in the body tells of the failure. That is a
  // result, not an error: the call succeeds with a default `IpInfo`.
  TestServer server({{"*", Route{200, 0, R"({"status":"fail","query":"x"})"}}});
  ASSERT_TRUE(server.ready()) << server.Output();
  Settings settings;
  settings.primary.push_back(
      {"http://ip.test:" + std::to_string(server.port()) + "/", Layout::kPrimary6});
  auto dialer = std::make_shared<testing::LoopbackDialer>(server.port());
  auto got = tarvex::testing::RunTask(Loop(), GetIpInfo(nullptr, Context(), dialer, settings));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->info, IpInfo{});
}

TEST(GetIpInfoTest, EveryServiceFailing) {
  TestServer server({{"*", Route{404}}});
  ASSERT_TRUE(server.ready()) << server.Output();
  std::string url = "http://ip.test:" + std::to_string(server.port()) + "/x";
  // Both lists hold the same URL, so the message is the same whichever failure is the one
  // reported.
  Settings settings{{{url, Layout::kPrimary1}}, {{url, Layout::kLimited1}}};
  auto dialer = std::make_shared<testing::LoopbackDialer>(server.port());
  auto got = tarvex::testing::RunTask(Loop(), GetIpInfo(nullptr, Context(), dialer, settings));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "unable to retrieve IP info: non-200 response from [" + url + "]: 404");
}

TEST(FetchProviderTest, AnAnswerCutShortFailsByItsStatus) {
  // Both answers announce more body than they send, then the server closes.
  TestServer server(
      {{"/ok", Route{200, 0, R"({"ip":)", {}, 100}}, {"/missing", Route{404, 0, "gone", {}, 100}}});
  ASSERT_TRUE(server.ready()) << server.Output();
  std::string base = "http://ip.test:" + std::to_string(server.port());
  auto dialer = std::make_shared<testing::LoopbackDialer>(server.port());
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {base + "/ok", "failed to read response from [" + base + "/ok]: http: unexpected EOF"},
      {base + "/missing", "non-200 response from [" + base + "/missing]: 404"},
  };
  for (const auto& c : cases) {
    auto got = tarvex::testing::RunTask(
        Loop(), FetchProvider(Context(), Provider{c.url, Layout::kLimited1}, dialer));
    ASSERT_FALSE(got.ok()) << c.url;
    // `/ok` sends 6 of the 100 bytes announced and fails on reading the body. `/missing` is cut
    // short as well, yet its 404 is what gets reported.
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(GetIpInfoTest, WithoutADialerTheServicesAreAskedDirectly) {
  TestServer server({{"*", Route{200, 0, R"({"ip":"192.0.2.9","cc":"NL"})"}}});
  ASSERT_TRUE(server.ready()) << server.Output();
  // A literal loopback address, because no dialer redirects the connection here.
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  Settings settings{{{url, Layout::kLimited1}}, {}};
  auto got = tarvex::testing::RunTask(Loop(), GetIpInfo(nullptr, Context(), nullptr, settings));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->info, (IpInfo{"192.0.2.9", "NL"}));
}

}  // namespace
}  // namespace tarvex::common::ipinfo
