/*
 * Checks, without any network, how the JSON of each service layout is mapped to an `IpInfo` and
 * how such a record is written as text and as JSON. The mapping test is a table: each row is
 * parsed, passed through `FromLayout` and compared with the whole expected record, so a field
 * filled by mistake fails as surely as a missing one.
 */
#include "tarvex/common/ipinfo/ipinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvex/common/ipinfo/server_test_support.h"

namespace tarvex::common::ipinfo {
namespace {

// Malformed text makes `parse` throw, so a typing error in a case fails the test instead of
// passing as an empty object.
nlohmann::json J(const char* text) { return nlohmann::json::parse(text); }

TEST(IpInfoLayoutTest, FieldMaps) {
  struct Case {
    Layout layout;
    const char* json;
    IpInfo want;
  };
  // Expected records list address, country code, region, city, ASN, organisation, latitude,
  // longitude and postal code. An ASN given as text needs its `AS` prefix: "AS13335" gives 13335,
  // "13335" gives 0. A `loc` without a comma sets neither coordinate, while "1.5,abc" still sets
  // the latitude. `kPrimary8` wants a boolean `success`; the string "true" yields the empty
  // record.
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
  // The text form prints every field, empty or not, with six decimals for the coordinates.
  EXPECT_EQ(info.String(),
            "IP: 1.2.3.4, Country: DE, Region: , City: Berlin, ASN: 3320, Org: , Latitude: "
            "52.500000, Longitude: 0.000000, Postal Code: ");
  // The JSON form leaves out empty strings and zeros, so a longitude of exactly 0 looks the same
  // as an unset one. Comparing the dumped text also fixes the key order, which is not
  // alphabetical.
  EXPECT_EQ(info.ToJson().dump(),
            R"({"ip":"1.2.3.4","country_code":"DE","city":"Berlin","asn":3320,"latitude":52.5})");
}

}  // namespace
}  // namespace tarvex::common::ipinfo
