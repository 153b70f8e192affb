/*
 * Checks the settings decoder through its public entry point, starting from default records. One
 * helper expects success and hands back the resulting record, the other hands back the error
 * message, and the tests compare these for defaults, key placement, layering of several texts, and
 * failures. Most inputs are raw string literals, so the JSON reads as it would in a settings text.
 */
#include "core/v2/config/quarnvpn_options.h"

#include <gtest/gtest.h>

#include <string>

namespace core::v2::config {
namespace {

using tarvex::option::DomainStrategy;

// A failed expectation does not stop the test, so the record is returned even then, possibly half
// filled. The streamed message is evaluated only on failure, so error() is not called on an ok
// status.
QuarnVPNOptions Applied(std::string_view text) {
  QuarnVPNOptions options = DefaultQuarnVPNOptions();
  auto status = ApplyQuarnVPNOptionsJSON(&options, text);
  EXPECT_TRUE(status.ok()) << text << ": " << status.error().message();
  return options;
}

// An empty result means the text was accepted.
std::string Failure(std::string_view text) {
  QuarnVPNOptions options = DefaultQuarnVPNOptions();
  auto status = ApplyQuarnVPNOptionsJSON(&options, text);
  return status.ok() ? "" : status.error().message();
}

TEST(QuarnVPNOptionsTest, DefaultsSurviveEmptyTextsAndUnknownKeys) {
  // Covers four ways to change nothing: no text at all, an object without keys, keys the record
  // does not know, and a known key set to null.
  for (std::string_view text : {"", "{}", R"({"execute-config-as-is":true,"balancer-strategy":"x"})",
                                R"({"mixed-port":null})"}) {
    QuarnVPNOptions o = Applied(text);
    EXPECT_EQ(o.log_level, "warn");
    EXPECT_EQ(o.log_file, "data/box.log");
    EXPECT_TRUE(o.enable_clash_api);
    EXPECT_EQ(o.clash_api_port, 16756);
    EXPECT_EQ(o.region, "other");
    EXPECT_EQ(o.inbound, InboundOptions{});
    EXPECT_EQ(o.inbound.mixed_port, 12334);
    EXPECT_EQ(o.inbound.local_dns_port, 16450);
    EXPECT_EQ(o.inbound.mtu, 9000u);
    EXPECT_EQ(o.dns.remote_dns_address, "1.1.1.1");
    // The default of 600 seconds equals 10 minutes; chrono converts the units before comparing.
    EXPECT_EQ(o.url_test.url_test_interval.Duration(), std::chrono::minutes(10));
    EXPECT_EQ(o.url_test.connection_test_url.size(), 25u);
    EXPECT_EQ(o.mux, (MuxOptions{false, true, 8, "h2mux"}));
    EXPECT_EQ(o.tls_tricks.padding_size, "1200-1500");
    EXPECT_TRUE(o.rules.empty());
  }
  EXPECT_EQ(Failure("{}"), "");
  // The null check comes before any parsing, so even a valid text reports the nil base.
  EXPECT_EQ(ApplyQuarnVPNOptionsJSON(nullptr, "{}").error().message(), "quarnvpn options: nil base");
}

TEST(QuarnVPNOptionsTest, KeysLandInTheirGroupsAndGroupsAreLaidOverFieldByField) {
  // In warp2, `account-id` appears twice on purpose. Account is a nested group, not an embedded
  // one, so the outer key is unknown to WarpOptions and ignored, while the one inside `Account` is
  // stored.
  QuarnVPNOptions o = Applied(R"({"mixed-port":2080,"warp":{"enable":true},
      "mux":{"enable":true},"ipv6-mode":"ipv6_only","remote-dns-domain-strategy":"as_is",
      "url-test-interval":300,"warp2":{"id":"k","account-id":"beside","Account":{"account-id":"in"}},
      "rules":[{"name":"r","outbound":1}]})");
  EXPECT_EQ(o.inbound.mixed_port, 2080);
  EXPECT_TRUE(o.warp.enable_warp);
  EXPECT_EQ(o.warp.mode, "");
  // Only `enable` was given; padding, the 8 streams and the protocol are still the defaults,
  // because a nested object does not reset its group.
  EXPECT_EQ(o.mux, (MuxOptions{true, true, 8, "h2mux"}));
  EXPECT_EQ(o.route.ipv6_mode, DomainStrategy::kIPv6Only);
  EXPECT_EQ(o.dns.remote_dns_domain_strategy, DomainStrategy::kAsIs);
  EXPECT_EQ(o.url_test.url_test_interval.Duration(), std::chrono::minutes(5));
  EXPECT_EQ(o.warp2.account.account_id, "in");
  ASSERT_EQ(o.rules.size(), 1u);
  EXPECT_EQ(o.rules[0].name(), "r");

  // A second text over the first keeps what it does not name, inside groups too.
  ASSERT_TRUE(ApplyQuarnVPNOptionsJSON(&o, R"({"mux":{"max-streams":4}})").ok());
  // `enable` comes from the first text, the 4 streams from the second, and padding and protocol
  // from the defaults.
  EXPECT_EQ(o.mux, (MuxOptions{true, true, 4, "h2mux"}));
  // An empty strategy string is accepted and reads as kAsIs, unlike an unknown word such as
  // `ipv4`, which fails.
  EXPECT_EQ(Applied(R"({"ipv6-mode":""})").route.ipv6_mode, DomainStrategy::kAsIs);
}

// Both forms set the private key and the string form wins. The peer key comes from the string
// alone, and the client id survives from the object because the string does not name it.
TEST(QuarnVPNOptionsTest, WireguardConfigTextIsDecodedOverTheObject) {
  QuarnVPNOptions o = Applied(R"({"warp":{
      "wireguardConfig":{"private-key":"obj","client-id":"c"},
      "wireguard-config":"{\"private-key\":\"text\",\"peer-public-key\":\"p\"}"}})");
  EXPECT_EQ(o.warp.wireguard_config.private_key, "text");
  EXPECT_EQ(o.warp.wireguard_config.peer_public_key, "p");
  EXPECT_EQ(o.warp.wireguard_config.client_id, "c");
}

TEST(QuarnVPNOptionsTest, TextsOfTheWrongKindFailWithTheDecodeMessage) {
  struct Case {
    const char* text;
    const char* prefix;
    const char* contains;
  };
  // The cases cover wrong kinds, a port above the uint16 limit of 65535, roots that are not an
  // object, broken or trailing text, and errors inside the nested WireGuard strings. In those last
  // ones the outer text decodes well, so the prefix names the warp group instead of the settings
  // json.
  const Case cases[] = {
      {R"({"url-test-interval":"300"})", "quarnvpn options: decode settings json:", "string"},
      {R"({"url-test-interval":300.5})", "quarnvpn options: decode settings json:", "300.5"},
      {R"({"ipv6-mode":"ipv4"})", "quarnvpn options: decode settings json:",
       "unknown domain strategy: ipv4"},
      {R"({"mixed-port":70000})", "quarnvpn options: decode settings json:", "uint16"},
      {R"({"mux":[]})", "quarnvpn options: decode settings json:", "mux"},
      {R"({"rules":[{"outbound":"direct"}]})", "quarnvpn options: decode settings json:", "rules[0]"},
      {R"({"block-ads":1})", "quarnvpn options: decode settings json:", "block-ads"},
      {"[]", "quarnvpn options: decode settings json:", ""},
      {"{", "quarnvpn options: decode settings json:", ""},
      {"{} {}", "quarnvpn options: decode settings json:", ""},
      {R"({"warp2":{"wireguard-config":"x"}})", "quarnvpn options: decode warp2.wireguard-config:",
       "invalid literal"},
      {R"({"warp":{"wireguard-config":"{\"client-id\":1}"}})",
       "quarnvpn options: decode warp.wireguard-config:", "client-id"},
  };
  for (const Case& c : cases) {
    std::string message = Failure(c.text);
    // rfind with position 0 can match only at the start, so this is a prefix test. It also catches
    // a text that was wrongly accepted: its empty message gives npos, even where `contains` is
    // empty and would match anything.
    EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << c.text << " -> " << message;
    EXPECT_NE(message.find(c.contains), std::string::npos) << c.text << " -> " << message;
  }
}

}  // namespace
}  // namespace core::v2::config
