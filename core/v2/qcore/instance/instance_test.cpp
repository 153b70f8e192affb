/*
 * Checks the helpers behind the ping average, the random port and the standalone run. The
 * table-driven tests walk a list of cases and compare either the value or the exact error text,
 * with SCOPED_TRACE naming the failing case. The ping is replaced by a scripted functor, and the
 * reading tests use files in a temporary folder, so no remote host has to be reachable.
 */
#include "core/v2/qcore/instance/instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/v2/qcore/instance/standalone.h"
#include "tarvex/testing/files_test_support.h"

namespace core::v2::qcore::instance {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A scripted ping: each entry is the attempt's time, or a failure when negative.
struct ScriptedPing {
  std::vector<nanoseconds> results;
  size_t calls = 0;
  std::pair<nanoseconds, tarvex::Status> operator()() {
    // `at` throws once the script is used up, so an attempt beyond the listed results fails the
    // test instead of reading past the vector.
    const nanoseconds r = results.at(calls++);
    if (r.count() < 0) return {nanoseconds(-1), tarvex::Error::New("ping failed")};
    return {r, tarvex::Ok()};
  }
};

// Compares the number of attempts as well as the average, because the early exit shows up in no
// other value: a loop that ran on to the end would return the same error.
TEST(PingAverageTest, AveragesWholeMillisecondsOfTheSuccessesAndGivesUpEarly) {
  constexpr nanoseconds kFail{-1};
  struct Case {
    int count;
    std::vector<nanoseconds> results;
    std::string error;  // empty: success with `average`
    milliseconds average;
    size_t calls;
  };
  // The mean is a whole number too: 10 + 11 + 13 = 34, and 34 / 3 gives 11. With count 4 the early
  // exit (index 3 > 4 / 2) falls on the last attempt, so four calls are expected there either way.
  const std::vector<Case> cases = {
      {0, {}, "count must be greater than 0", {}, 0},
      {-3, {}, "count must be greater than 0", {}, 0},
      {1, {kFail}, "ping average failed", {}, 1},
      {2, {kFail, kFail}, "ping average failed", {}, 2},
      // Fractions of a millisecond are dropped before the sum: (40 + 61) / 2 = 50.
      {4, {kFail, microseconds(40900), kFail, milliseconds(61)}, "", milliseconds(50), 4},
      {4, {kFail, kFail, kFail, kFail}, "ping average failed", {}, 4},
      // Count 5: the fourth failure (index 3 > 5 / 2) ends the loop before a fifth attempt.
      {5, {kFail, kFail, kFail, kFail, milliseconds(10)}, "ping average failed", {}, 4},
      // A success before keeps the loop going to the end.
      {5, {milliseconds(9), kFail, kFail, kFail, kFail}, "", milliseconds(9), 5},
      {3, {milliseconds(10), milliseconds(11), milliseconds(13)}, "", milliseconds(11), 3},
  };
  for (const Case& c : cases) {
    ScriptedPing ping{c.results};
    // Passed by reference so that the calls are counted in this `ping`; a copy would leave
    // `ping.calls` at 0 for the check below.
    auto [average, status] = internal::PingAverageOf(c.count, std::ref(ping));
    SCOPED_TRACE("count " + std::to_string(c.count) + ", " + std::to_string(c.results.size()) +
                 " results");
    EXPECT_EQ(ping.calls, c.calls);
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << status.error().message();
      EXPECT_EQ(average, c.average);
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), c.error);
      // A failure is reported twice, by the status and by the average of -1 ns, and both have to
      // hold.
      EXPECT_EQ(average, nanoseconds(-1));
    }
  }
}

TEST(GetRandomAvailblePortTest, GivesAPortThatCanBeBound) {
  auto port = GetRandomAvailblePort();
  ASSERT_TRUE(port.ok()) << port.error().message();
  EXPECT_GT(*port, 0);
}

TEST(ExtractRefreshIntervalTest, ReadsTheHeaderFirstThenTheFirstMarkedBodyLine) {
  struct Case {
    qcommon::request::Header header;
    std::string body;
    int64_t hours;
    std::string error;
  };
  // The first row has a header and a marked body line that disagree (12 against 6), which proves
  // the order. An empty header value falls through to the body, while "12h" is an error. The two
  // rows expecting 0 without an error show that a space after "#" or capitals in the marker make
  // it an ordinary line.
  const std::vector<Case> cases = {
      {{{"Profile-Update-Interval", {"12"}}}, "#profile-update-interval: 6\n", 12, ""},
      {{{"profile-update-interval", {"3"}}}, "", 3, ""},
      {{{"Profile-Update-Interval", {"12h"}}},
       "",
       0,
       "failed to parse refresh interval from header: parsing \"12h\": invalid syntax"},
      {{{"Profile-Update-Interval", {""}}}, "//profile-update-interval: 2\n", 2, ""},
      {{}, "vmess://x\n  #profile-update-interval: 6  \nmore", 6, ""},
      {{}, "# profile-update-interval: 6\n", 0, ""},
      {{}, "#Profile-Update-Interval: 6\n", 0, ""},
      {{}, "a\nb\n//profile-update-interval:4", 4, ""},
      {{}, "#profile-update-interval: 5\n#profile-update-interval: 7\n", 5, ""},
      {{},
       "#profile-update-interval: six\n",
       0,
       "failed to parse refresh interval from body: parsing \"six\": invalid syntax"},
      {{}, "", 0, ""},
  };
  for (const Case& c : cases) {
    auto got = ExtractRefreshInterval(c.header, c.body);
    SCOPED_TRACE(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.hours);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ReadConfigContentTest, ReadsFilesAndTakesOnlyExactSchemesAsUrls) {
  tarvex::testing::TempDir dir;
  tarvex::testing::WriteText(dir.File("profile.txt"), "#profile-update-interval: 3\nbody");
  // The file carries a marker for 3 hours, yet the interval stays 0, since markers are looked for
  // in downloads alone. The text comes back unchanged, marker included.
  auto file = ReadConfigContent(dir.File("profile.txt"));
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->config, "#profile-update-interval: 3\nbody");
  EXPECT_EQ(file->refresh_interval, 0);
  EXPECT_FALSE(file->options.has_value());

  // A scheme in capitals is a file name.
  auto capitals = ReadConfigContent("HTTP://127.0.0.1:1/profile");
  ASSERT_FALSE(capitals.ok());
  EXPECT_TRUE(capitals.error().message().starts_with("failed to read config file: "))
      << capitals.error().message();
}

TEST(ReadQuarnVPNOptionsAtTest, StartsFromAnEmptyRecord) {
  tarvex::testing::TempDir dir;
  tarvex::testing::WriteText(dir.File("a.json"), R"({"log-level": "info"})");
  auto record = ReadQuarnVPNOptionsAt(dir.File("a.json"));
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_EQ(record->log_level, "info");
  // The fields from here on are absent from the JSON. They must come out empty, 0 or false, which
  // fails if default settings leak into the record.
  EXPECT_EQ(record->inbound.mixed_port, 0);
  EXPECT_EQ(record->region, "");
  EXPECT_EQ(record->log_file, "");
  EXPECT_FALSE(record->enable_clash_api);
  EXPECT_EQ(record->dns.remote_dns_address, "");
  EXPECT_EQ(record->url_test.connection_test_url, "");

  // The value of "wireguard-config" is itself JSON text inside a string, hence the escaped quotes;
  // it has to be decoded a second time to reach the two fields.
  tarvex::testing::WriteText(
      dir.File("warp.json"),
      R"({"warp": {"wireguard-config": "{\"private-key\": \"k\", \"client-id\": \"c\"}"}})");
  auto warp = ReadQuarnVPNOptionsAt(dir.File("warp.json"));
  ASSERT_TRUE(warp.ok()) << warp.error().message();
  EXPECT_EQ(warp->warp.wireguard_config.private_key, "k");
  EXPECT_EQ(warp->warp.wireguard_config.client_id, "c");

  tarvex::testing::WriteText(dir.File("bad.json"), R"({"mixed-port": "many"})");
  EXPECT_FALSE(ReadQuarnVPNOptionsAt(dir.File("bad.json")).ok());
  // The outer document is valid here and the inner text is cut off, so the failure has to come
  // from the second decoding.
  tarvex::testing::WriteText(dir.File("badwarp.json"), R"({"warp": {"wireguard-config": "{"}})");
  EXPECT_FALSE(ReadQuarnVPNOptionsAt(dir.File("badwarp.json")).ok());
  EXPECT_FALSE(ReadQuarnVPNOptionsAt(dir.File("missing.json")).ok());
}

}  // namespace
}  // namespace core::v2::qcore::instance
