#include "tarvex/common/ipinfo/ipinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvex/common/ipinfo/server_test_support.h"
#include "tarvex/testing/async_test_support.h"

namespace tarvex::ipinfo {
namespace {

using ::testing::HasSubstr;
using testing::Route;
using testing::TestServer;

nlohmann::json J(const char* text) { return nlohmann::json::parse(text); }

TEST(IpInfoLayoutTest, FieldMaps) {
  struct Case {
    Layout layout;
    const char* json;
    IpInfo want;
  };
  const Case cases[] = {
      {Layout::kPrimary1,
       R"({"ip":"1.2.3.4","country_code":"DE","region":"BE","city":"Berlin",
           "connection":{"asn":3320,"org":"DTAG"},"latitude":52.5,"longitude":13.4,
           "postal":"10115"})",
       {"1.2.3.4", "DE", "BE", "Berlin", 3320, "DTAG", 52.5, 13.4, "10115"}},
      // Numbers in the wrong type stay empty; an ASN number is truncated.
      {Layout::kPrimary2,
       R"({"ip":"1.2.3.4","country_code":7,"asn":15169.9,
           "asn_organization":"G","postal_code":"x"})",
       {"1.2.3.4", "", "", "", 15169, "G", 0, 0, "x"}},
      {Layout::kPrimary3,
       R"({"ip":"a","country_code":"US","asn":"AS13335","org":"C"})",
       {"a", "US", "", "", 13335, "C", 0, 0, ""}},
      {Layout::kPrimary3, R"({"ip":"a","asn":"13335"})", {"a", "", "", "", 0, "", 0, 0, ""}},
      {Layout::kPrimary4,
       R"({"ip":"a","country":"US","org":"AS15169 Example Org",
           "loc":"1.5,2.5"})",
       {"a", "US", "", "", 15169, "Example Org", 1.5, 2.5, ""}},
      {Layout::kPrimary4,
       R"({"ip":"a","org":"Example","loc":"1.5"})",
       {"a", "", "", "", 0, "Example", 0, 0, ""}},
      {Layout::kPrimary4, R"({"ip":"a","loc":"1.5,abc"})", {"a", "", "", "", 0, "", 1.5, 0, ""}},
      {Layout::kPrimary5,
       R"({"ipAddress":"a","countryCode":"FR","regionName":"r",
           "cityName":"c","zipCode":"z"})",
       {"a", "FR", "r", "c", 0, "", 0, 0, "z"}},
      {Layout::kPrimary6,
       R"({"status":"success","query":"a","countryCode":"NL",
           "as":"AS1136 KPN B.V.","org":"KPN","lat":1,"lon":2,"zip":"z"})",
       {"a", "NL", "", "", 1136, "KPN", 1, 2, "z"}},
      {Layout::kPrimary6, R"({"status":"fail","query":"a","countryCode":"NL"})", {}},
      {Layout::kPrimary7,
       R"({"userIp":"a","userCountryCode":"Germany",
           "userHost":"AS3320 dtag","userOrg":"o"})",
       {"a", "DE", "", "", 3320, "o", 0, 0, ""}},
      {Layout::kPrimary7,
       R"({"userIp":"a","userCountryCode":"Atlantis"})",
       {"a", "Unknown", "", "", 0, "", 0, 0, ""}},
      {Layout::kPrimary8,
       R"({"success":true,"ip":"a","country":{"code":"JP"},
           "asn":{"number":2516,"name":"KDDI"},"location":{"lat":35,"lon":139}})",
       {"a", "JP", "", "", 2516, "KDDI", 35, 139, ""}},
      {Layout::kPrimary8, R"({"success":"true","ip":"a"})", {}},
      {Layout::kPrimary9,
       R"({"ip":"a","country_code":"IT","region_name":"r","zip_code":"z"})",
       {"a", "IT", "r", "", 0, "", 0, 0, "z"}},
      {Layout::kLimited1, R"({"ip":"a","cc":"SE","country":"x"})", {"a", "SE"}},
      {Layout::kLimited2, R"({"ip":"a","country":"NO"})", {"a", "NO"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromLayout(c.layout, J(c.json)), c.want) << c.json;
  }
}

TEST(IpInfoTest, TextAndJsonForms) {
  IpInfo info{"1.2.3.4", "DE", "", "Berlin", 3320, "", 52.5, 0, ""};
  EXPECT_EQ(info.String(),
            "IP: 1.2.3.4, Country: DE, Region: , City: Berlin, ASN: 3320, Org: , Latitude: "
            "52.500000, Longitude: 0.000000, Postal Code: ");
  EXPECT_EQ(info.ToJson().dump(),
            R"({"ip":"1.2.3.4","country_code":"DE","city":"Berlin","asn":3320,"latitude":52.5})");
}

class RecordingLogger final : public log::ContextLogger {
 public:
  RecordingLogger() : log::ContextLogger(&gate_) {}
  std::vector<std::string> lines;
  std::mutex mu;

 protected:
  void Write(const Context*, log::Level, std::string message) override {
    std::lock_guard lock(mu);
    lines.push_back(std::move(message));
  }

 private:
  std::atomic<int> gate_{log::kLevelTrace};
};

asio::io_context& Loop() {
  static auto* io = new asio::io_context();
  return *io;
}

TEST(GetIpInfoTest, FallsBackToTheLimitedListAfterEveryPrimaryFails) {
  std::map<std::string, Route> routes;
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
  for (int i = 3; i <= 9; ++i)
    settings.primary.push_back({base + "/p" + std::to_string(i), Layout::kPrimary3});
  settings.limited.push_back({base + "/limited", Layout::kLimited1});
  settings.limited.push_back({base + "/limited", Layout::kLimited1});

  auto dialer = std::make_shared<testing::LoopbackDialer>(server.port());
  RecordingLogger logger;
  auto got = tarvex::testing::RunTask(Loop(), GetIpInfo(&logger, Context(), dialer, settings));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->info, (IpInfo{"198.51.100.7", "CH"}));
  ASSERT_EQ(logger.lines.size(), 9u);
  std::string all;
  for (const auto& l : logger.lines) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("non-200 response from [" + base + "/moved]: 301"));
  EXPECT_THAT(all, HasSubstr("failed to parse JSON from [" + base + "/broken]"));
  EXPECT_THAT(logger.lines[0], HasSubstr("Failed try 0 to get IP info: " + base));
  EXPECT_THAT(logger.lines[8], HasSubstr("Failed try 8 to get IP info: "));
}

TEST(GetIpInfoTest, AProviderVerdictOfFailureEndsTheSearchWithAnEmptyRecord) {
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
  Settings settings{{{url, Layout::kPrimary1}}, {{url, Layout::kLimited1}}};
  auto dialer = std::make_shared<testing::LoopbackDialer>(server.port());
  auto got = tarvex::testing::RunTask(Loop(), GetIpInfo(nullptr, Context(), dialer, settings));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "unable to retrieve IP info: non-200 response from [" + url + "]: 404");
}

}  // namespace
}  // namespace tarvex::ipinfo
