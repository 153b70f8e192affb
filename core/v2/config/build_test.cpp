/*
 * Builds whole configurations from a settings JSON text and a profile JSON text and compares parts
 * of the result with exact expected values. BuildText runs the real path: settings are applied
 * over the defaults, the profile is parsed, and BuildConfigJson writes the text. Built adds the
 * check that this text reads back, and returns it as a document for the tests to pick apart with
 * Tags, Tagged and AsList. Many checks address rules, servers and outbounds by position, so a
 * change of order in the builder breaks them even where the set of entries stays the same.
 */
#include "core/v2/config/build.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/v2/sensitivelog/stdlog.h"

namespace core::v2::config {
namespace {

using tarvex::option::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Production settings, except that no name counts as blocked (no look-ups).
BuildSettings TestSettings() {
  BuildSettings settings = DefaultBuildSettings();
  settings.is_blocked_domain = [](std::string_view) { return false; };
  return settings;
}

// Stops at the first step that fails and hands back its error, so a test that expects an error
// can't tell from the failure alone whether settings, profile or build caused it; such tests also
// compare the message.
tarvex::Result<std::string> BuildText(std::string_view settings_text, std::string_view profile,
                                      const BuildSettings& settings = TestSettings()) {
  QuarnVPNOptions options = DefaultQuarnVPNOptions();
  auto applied = ApplyQuarnVPNOptionsJSON(&options, settings_text);
  if (!applied.ok()) return applied.error();
  auto parsed = tarvex::option::ParseOptions(profile);
  if (!parsed.ok()) return parsed.error();
  return BuildConfigJson(options, *parsed, settings);
}

// The built document; every output must read back through the engine's strict reader.
Json Built(std::string_view settings_text, std::string_view profile = "{}",
           const BuildSettings& settings = TestSettings()) {
  // A failed build is recorded without ending the test: the caller gets an empty object and goes
  // on, so the checks that follow it fail as well. The first message is the one to read.
  auto text = BuildText(settings_text, profile, settings);
  EXPECT_TRUE(text.ok()) << text.error().message();
  if (!text.ok()) return Json::object();
  EXPECT_EQ(text->back(), '\n');
  // ParseOptions serves only as a check here; the returned value comes from ParseJson, so tests
  // see the text as written and not a form the options types have normalised.
  auto back = tarvex::option::ParseOptions(*text);
  EXPECT_TRUE(back.ok()) << back.error().message();
  return *tarvex::option::ParseJson(*text);
}

std::vector<std::string> Tags(const Json& list) {
  std::vector<std::string> tags;
  // An entry without a tag shows up as an empty string instead of being skipped, so the result
  // lines up with the list by index.
  for (const Json& item : list) tags.push_back(item.value("tag", ""));
  return tags;
}

// The reference points into the list passed in. When that list belongs to a temporary document, as
// in most PatchOutboundTest cases, the entry has to be copied or used up within the same
// statement.
const Json& Tagged(const Json& list, std::string_view tag) {
  for (const Json& item : list)
    if (item.value("tag", "") == tag) return item;
  // Static, so that the reference returned for a missing tag stays valid after the call.
  static const Json kNone;
  ADD_FAILURE() << "no entry tagged " << tag;
  return kNone;
}

// A list written by the engine: a bare item when it holds exactly one.
Json AsList(const Json& value) { return value.is_array() ? value : Json::array({value}); }

std::string Profile(std::initializer_list<std::string_view> outbounds) {
  // The entries are pasted in unchecked, so each must be a complete JSON object. An empty list
  // gives {"outbounds":[]}.
  std::string text = R"({"outbounds":[)";
  bool first = true;
  for (std::string_view o : outbounds) {
    if (!first) text += ",";
    text += o;
    first = false;
  }
  return text + "]}";
}

TEST(BuildConfigTest, DefaultsWithAnEmptyProfile) {
  Json doc = Built("");
  std::vector<Json> inbounds;
  // Cutting each inbound down to tag, address and port lets one comparison fix the number, the
  // order and the ports together.
  for (const Json& in : doc["inbounds"])
    inbounds.push_back(Json::array({in["tag"], in["listen"], in["listen_port"]}));
  EXPECT_EQ(Json(inbounds), Json::parse(R"([["mixed-in","127.0.0.1",12334],["dns-in","127.0.0.1",16450]])"));
  const Json& mixed = doc["inbounds"][0];
  EXPECT_EQ(mixed["sniff"], true);
  EXPECT_EQ(mixed["sniff_override_destination"], true);
  EXPECT_FALSE(mixed.contains("domain_strategy"));
  EXPECT_EQ(doc["inbounds"][1].size(), 4u);  // type, tag, listen, listen_port

  const Json& api = doc["experimental"]["clash_api"];
  EXPECT_EQ(api["external_controller"], "127.0.0.1:16756");
  std::string secret = api["secret"];
  EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Za-z0-9_-]{16}"))) << secret;
  // A second build with the same input must give another secret, which shows that it is drawn anew
  // per build.
  EXPECT_NE(Built("")["experimental"]["clash_api"]["secret"], secret);
  EXPECT_EQ(doc["experimental"]["cache_file"], Json::parse(R"({"enabled":true,"path":"data/clash.db"})"));
  EXPECT_EQ(doc["log"], Json::parse(R"({"level":"warn","output":"data/box.log"})"));

  EXPECT_EQ(doc["ntp"]["enabled"], true);
  EXPECT_EQ(doc["ntp"]["server_port"], 123);
  EXPECT_EQ(doc["ntp"]["interval"], "12h0m0s");

  const Json& route = doc["route"];
  // ASSERT and not EXPECT, because the lines below index up to 3 and must not run on a shorter
  // list.
  ASSERT_EQ(route["rules"].size(), 4u);
  EXPECT_EQ(route["rules"][0], Json::parse(R"({"inbound":"dns-in","outbound":"dns-out §hide§"})"));
  EXPECT_EQ(route["rules"][1], Json::parse(R"({"port":53,"outbound":"dns-out §hide§"})"));
  EXPECT_EQ(route["rules"][2], Json::parse(R"({"ip_cidr":"10.10.34.0/24","outbound":"select"})"));
  // The rule is compared with the NTP section of the same document, so the two must name the same
  // host whatever the settings say it is.
  EXPECT_EQ(route["rules"][3]["domain"], doc["ntp"]["server"]);
  EXPECT_FALSE(route.contains("rule_set"));
  EXPECT_EQ(route["final"], "select");
  EXPECT_EQ(route["auto_detect_interface"], true);

  const Json& dns = doc["dns"];
  EXPECT_THAT(Tags(dns["servers"]), ElementsAre("dns-remote", "dns-trick-direct", "dns-direct",
                                                "dns-local", "dns-block", "dns-doq-fallback"));
  // The positions follow the order in which SetDns adds its servers: 0 is the remote one, 1 the
  // trick one and 5 the fallback.
  EXPECT_EQ(dns["servers"][0]["address"], "1.1.1.1");
  EXPECT_EQ(dns["servers"][0]["detour"], "select");
  EXPECT_THAT(dns["servers"][1]["address"].get<std::string>(), EndsWith("/dns-query"));
  EXPECT_EQ(dns["servers"][5]["address"], "quic://94.140.14.14");
  ASSERT_EQ(dns["rules"].size(), 1u);
  EXPECT_EQ(dns["rules"][0]["domain_suffix"], Json::parse(R"([".ru",".su",".рф"])"));
  EXPECT_EQ(dns["final"], "dns-remote");
  // SetDns adds one entry for the NTP host and one for the host of the trick DNS URL; the rest
  // come from the two host lists in the build settings.
  EXPECT_EQ(dns["static_ips"].size(), 11u);
  EXPECT_FALSE(dns.contains("fakeip"));

  EXPECT_THAT(Tags(doc["outbounds"]),
              ElementsAre("select", "auto", "dns-out §hide§", "direct §hide§",
                          "direct-fragment §hide§", "bypass §hide§", "block §hide§"));
  // Four test URLs are the normal case. TUN mode and a blocked test URL both cut the list to one,
  // as later tests check.
  EXPECT_EQ(doc["outbounds"][1]["urls"].size(), 4u);
}

TEST(BuildConfigTest, ControlApiSecret) {
  // With a random source that fails on demand, the test can tell whether a build asked for random
  // bytes at all.
  BuildSettings failing = TestSettings();
  failing.random_bytes = [](std::span<uint8_t>) -> tarvex::Status {
    return tarvex::Error::New("no entropy");
  };
  auto failed = BuildText("", "{}", failing);
  // Without a configured secret the failure must stop the build and carry its cause, not leave the
  // control API with an empty or fixed secret.
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("no entropy"));
  EXPECT_EQ(Built(R"({"web-secret":"s3cret"})")["experimental"]["clash_api"]["secret"], "s3cret");
  EXPECT_TRUE(BuildText(R"({"web-secret":"s"})", "{}", failing).ok());  // no random text needed
  // The cache file settings sit in the same section, so they disappear together with the control
  // API.
  EXPECT_FALSE(Built(R"({"enable-clash-api":false})").contains("experimental"));
}

TEST(BuildConfigTest, ListenAddressAndDomainStrategyOfTheLocalInbounds) {
  Json lan = Built(R"({"allow-connection-from-lan":true,"resolve-destination":true,"ipv6-mode":"ipv6_only"})");
  for (const Json& in : lan["inbounds"]) EXPECT_EQ(in["listen"], "0.0.0.0");
  EXPECT_EQ(lan["inbounds"][0]["domain_strategy"], "ipv6_only");
  EXPECT_FALSE(lan["inbounds"][1].contains("domain_strategy"));
  Json plain = Built(R"({"ipv6-mode":"ipv6_only"})");
  EXPECT_FALSE(plain["inbounds"][0].contains("domain_strategy"));
}

TEST(BuildConfigTest, TunMode) {
  // The profile brings a TUN inbound of its own to show that it gives way to the built one, while
  // its socks inbound is kept and comes first.
  const std::string profile = R"({"inbounds":[
      {"type":"tun","tag":"profile-tun","address":["172.20.0.1/30"]},
      {"type":"socks","tag":"profile-socks","listen":"127.0.0.1","listen_port":1080}],
      "outbounds":[{"type":"direct","tag":"A"}]})";
  Json doc = Built(R"({"enable-tun":true,"ipv6-mode":"ipv4_only","enable-full-config":true})", profile);
  EXPECT_THAT(Tags(doc["inbounds"]), ElementsAre("profile-socks", "tun-in", "mixed-in", "dns-in"));
  const Json& tun = doc["inbounds"][1];
  // ipv4_only leaves a single address, which the engine writes as a bare string, so AsList is
  // needed to compare it with a list.
  EXPECT_EQ(AsList(tun["address"]), Json::parse(R"(["172.19.0.1/28"])"));
  std::string name = tun["interface_name"];
  ASSERT_THAT(name, StartsWith("quarnvpn"));
  // The prefix has eight letters, so substr(8) leaves the digits: "quarnvpn1000" gives 1000, the
  // lowest number accepted. The ASSERT above keeps stoi away from a name of another shape.
  int number = std::stoi(name.substr(8));
  EXPECT_GE(number, 1000);
  EXPECT_LE(number, 10998);
  EXPECT_EQ(tun["mtu"], 9000);
  EXPECT_EQ(tun["stack"], "mixed");
  EXPECT_FALSE(doc.contains("ntp"));
  EXPECT_FALSE(doc["dns"].contains("static_ips"));
  // With TUN on, SetDns puts the direct DNS address in both the trick server and the fallback, so
  // entries 1 and 5 hold the same plain address here.
  EXPECT_EQ(doc["dns"]["servers"][1]["address"], "1.1.1.1");
  EXPECT_EQ(doc["dns"]["servers"][5]["address"], "1.1.1.1");
  EXPECT_EQ(doc["route"]["rules"].size(), 3u);  // no NTP rule
  EXPECT_EQ(AsList(Tagged(doc["outbounds"], "auto")["urls"]), Json::array({kDefaultConnectionTestUrl}));

  // With no ipv6-mode set the interface gets an IPv4 and an IPv6 address. The profile is empty
  // this time, so tun-in is at index 0.
  Json both = Built(R"({"enable-tun":true})");
  EXPECT_EQ(both["inbounds"][0]["address"], Json::parse(R"(["172.19.0.1/28","fdfe:dcba:9876::1/126"])"));
  // Without enable-full-config the inbounds of the profile are left out, the socks one included.
  EXPECT_THAT(Tags(Built("", profile)["inbounds"]), ElementsAre("mixed-in", "dns-in"));
}

TEST(BuildConfigTest, GroupsTagsAndHiddenOutbounds) {
  // Ten entries go in and three come out: A, B and C. The others are dropped because they reuse a
  // built-in tag (auto, block §hide§), are groups themselves (U, S), carry the tag direct, or have
  // the type block or dns.
  const std::string profile = Profile({
      R"({"type":"direct","tag":"A"})", R"({"type":"direct","tag":"B §hide§"})",
      R"({"type":"direct","tag":"auto"})", R"({"type":"direct","tag":"block §hide§"})",
      R"({"type":"urltest","tag":"U","outbounds":["A"]})", R"({"type":"selector","tag":"S","outbounds":["A"]})",
      R"({"type":"direct","tag":"direct"})", R"({"type":"block","tag":"blk"})",
      R"({"type":"dns","tag":"d"})", R"({"type":"direct","tag":"C"})"});
  Json doc = Built("", profile);
  EXPECT_THAT(Tags(doc["outbounds"]),
              ElementsAre("select", "auto", "A", "B §hide§", "C", "dns-out §hide§", "direct §hide§",
                          "direct-fragment §hide§", "bypass §hide§", "block §hide§"));
  const Json& select = doc["outbounds"][0];
  // B §hide§ remains an outbound of the document but is offered in neither group. The selector
  // also lists auto, in front of the profile's own entries.
  EXPECT_EQ(select["outbounds"], Json::parse(R"(["auto","A","C"])"));
  EXPECT_EQ(select["default"], "auto");
  EXPECT_EQ(select["interrupt_exist_connections"], true);
  const Json& group = doc["outbounds"][1];
  EXPECT_EQ(group["outbounds"], Json::parse(R"(["A","C"])"));
  EXPECT_EQ(group["tolerance"], 1);
  EXPECT_EQ(group["interval"], "10m0s");
  EXPECT_EQ(group["idle_timeout"], "30m0s");
  EXPECT_EQ(Tagged(doc["outbounds"], "direct-fragment §hide§")["tls_fragment"],
            Json::parse(R"({"enabled":true,"size":"10-100","sleep":"50-200"})"));

  Json defaults = Built("", Profile({R"({"type":"direct","tag":"A §default§"})",
                                     R"({"type":"direct","tag":"B"})",
                                     R"({"type":"direct","tag":"C §default§"})"}));
  // Two entries carry the default mark, A and C, and the later one wins over both A and the usual
  // auto.
  EXPECT_EQ(defaults["outbounds"][0]["default"], "C §default§");

  BuildSettings blocked = TestSettings();
  // Only the host of the configured test URL counts as blocked here, and then that URL stands
  // alone in the list instead of being joined by others.
  blocked.is_blocked_domain = [](std::string_view host) { return host == "sink.test"; };
  Json sink = Built(R"({"connection-test-url":"http://sink.test/"})", profile, blocked);
  EXPECT_EQ(AsList(Tagged(sink["outbounds"], "auto")["urls"]), Json::array({"http://sink.test/"}));
}

TEST(BuildConfigTest, WarpOverProxyMakesTheWarpOutboundTheMainTag) {
  const std::string profile = Profile({R"({"type":"direct","tag":"QuarnVPN Warp ✅"})",
                                       R"({"type":"direct","tag":"A"})"});
  // Credentials of our own: no registration.
  const std::string creds =
      R"("wireguard-config":"{\"private-key\":\"cHJpdmF0ZQ==\",\"local-address-ipv4\":\"10.0.0.2\",\"local-address-ipv6\":\"fd00::2\",\"peer-public-key\":\"cGVlcg==\"}")";
  Json over = Built(R"({"warp":{"enable":true,"mode":"warp_over_proxy",)" + creds + "}}", profile);
  EXPECT_EQ(over["dns"]["servers"][0]["detour"], kTagWarp);
  EXPECT_EQ(over["route"]["final"], kTagWarp);
  EXPECT_EQ(over["route"]["rules"][2]["outbound"], kTagWarp);
  // When Warp runs over the proxy its tag is left out of the selector; in the other mode, checked
  // below, it is an ordinary choice and select remains the main tag.
  EXPECT_EQ(over["outbounds"][0]["outbounds"], Json::parse(R"(["auto","A"])"));
  Json under = Built(R"({"warp":{"enable":true,"mode":"proxy_over_warp",)" + creds + "}}", profile);
  EXPECT_EQ(under["route"]["final"], "select");
  EXPECT_EQ(under["outbounds"][0]["outbounds"], Json::parse(R"(["auto","QuarnVPN Warp ✅","A"])"));
}

TEST(BuildConfigTest, RegionAdsQuicAndDnsRouting) {
  Json doc = Built(R"({"region":"ir","block-ads":true,"block-quic":true,"enable-dns-routing":true,
                       "bypass-lan":true})");
  const Json& rules = doc["route"]["rules"];
  // The four default rules plus one for the LAN, one for ads, two for the region and one for QUIC
  // make nine. The private-address rule goes in at index 3, before the ad and region rules.
  ASSERT_EQ(rules.size(), 9u);
  EXPECT_EQ(rules[3], Json::parse(R"({"ip_is_private":true,"outbound":"bypass §hide§"})"));
  EXPECT_EQ(rules[5]["outbound"], "block §hide§");
  EXPECT_EQ(AsList(rules[6]["domain_suffix"]), Json::array({".ir"}));
  EXPECT_EQ(rules[7]["rule_set"], Json::parse(R"(["geoip-ir","geosite-ir"])"));
  EXPECT_EQ(rules[8], Json::parse(R"({"network":"udp","port":443,"outbound":"block §hide§"})"));
  const Json& sets = doc["route"]["rule_set"];
  // The six blocking sets come before the two of the region, which is why the country URL below is
  // read from index 6.
  EXPECT_THAT(Tags(sets), ElementsAre("geosite-ads", "geosite-malware", "geosite-phishing",
                                      "geosite-cryptominers", "geoip-phishing", "geoip-malware",
                                      "geoip-ir", "geosite-ir"));
  EXPECT_THAT(sets[0]["url"].get<std::string>(), EndsWith("/rule-set/block/geosite-category-ads-all.tvx"));
  EXPECT_THAT(sets[6]["url"].get<std::string>(), EndsWith("/rule-set/country/geoip-ir.tvx"));
  EXPECT_EQ(sets[0]["update_interval"], "120h0m0s");
  const Json& dns_rules = doc["dns"]["rules"];
  // Index 0 is still the fixed rule from SetDns; DNS routing adds the five after it.
  ASSERT_EQ(dns_rules.size(), 6u);
  EXPECT_EQ(dns_rules[1], Json::parse(R"({"domain":"cp.cloudflare.com","server":"dns-remote","rewrite_ttl":30000})"));
  EXPECT_EQ(dns_rules[2]["server"], "dns-direct");
  EXPECT_EQ(dns_rules[3]["server"], "dns-block");
  EXPECT_EQ(AsList(dns_rules[4]["domain_suffix"]), Json::array({".ir"}));
  // The DNS rule uses just the name list of the region, while the route rule above combines
  // geoip-ir with geosite-ir.
  EXPECT_EQ(AsList(dns_rules[5]["rule_set"]), Json::array({"geosite-ir"}));

  // Without DNS routing the DNS rules stay as the DNS section made them.
  EXPECT_EQ(Built(R"({"region":"ir","block-ads":true})")["dns"]["rules"].size(), 1u);
}

TEST(BuildConfigTest, FakeDnsComesLast) {
  // DNS routing is on as well, so the test shows that the fake server and its rule still come
  // after what routing adds. Six servers from SetDns put dns-fake at index 6.
  Json doc = Built(R"({"enable-fake-dns":true,"enable-dns-routing":true})");
  EXPECT_EQ(doc["dns"]["fakeip"],
            Json::parse(R"({"enabled":true,"inet4_range":"198.18.0.0/15","inet6_range":"fc00::/18"})"));
  EXPECT_EQ(doc["dns"]["servers"].size(), 7u);
  EXPECT_EQ(doc["dns"]["servers"][6],
            Json::parse(R"({"tag":"dns-fake","address":"fakeip","strategy":"ipv4_only"})"));
  // SetFakeDns passes the inbound as a list of one, and the engine writes that as a bare string.
  EXPECT_EQ(doc["dns"]["rules"].back(),
            Json::parse(R"({"inbound":"tun-in","server":"dns-fake","disable_cache":true})"));
}

// These samples differ in what the TLS tricks look at: TLS over WebSocket gets patched, while
// plain TLS over TCP and Reality over gRPC must come out untouched.
constexpr char kTrojanWs[] =
    R"({"type":"trojan","tag":"T","server":"t.example","server_port":443,"password":"p",
        "tls":{"enabled":true,"server_name":"t.example","utls":{"enabled":true,"fingerprint":"chrome"}},
        "transport":{"type":"ws","path":"/w"}})";
constexpr char kTrojanTcp[] =
    R"({"type":"trojan","tag":"T","server":"t.example","server_port":443,"password":"p",
        "tls":{"enabled":true,"server_name":"t.example"}})";
constexpr char kVlessReality[] =
    R"({"type":"vless","tag":"R","server":"r.example","server_port":443,
        "uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",
        "tls":{"enabled":true,"reality":{"enabled":true,"public_key":"k","short_id":"01"}},
        "transport":{"type":"grpc","service_name":"s"}})";
constexpr char kHysteria2[] =
    R"({"type":"hysteria2","tag":"H","server":"h.example","server_port":443,"password":"p"})";

// The outbound as the engine writes it without any patch.
Json Unpatched(std::string_view outbound) {
  // Sending the sample through the same parser and writer removes differences of key order and
  // defaults, so a mismatch with the built outbound can only come from a patch.
  auto parsed = tarvex::option::ParseOptions(Profile({outbound}));
  EXPECT_TRUE(parsed.ok());
  return *parsed->outbounds[0].MarshalJSON();
}

TEST(PatchOutboundTest, TlsTricksMultiplexAndHysteria2Obfs) {
  const char* tricks = R"({"tls-tricks":{"enable-fragment":true,"enable-padding":true},
                          "mux":{"enable":true},"force-hysteria2-obfs":true})";
  Json ws = Tagged(Built(tricks, Profile({kTrojanWs}))["outbounds"], "T");
  EXPECT_EQ(ws["tls_fragment"], Json::parse(R"({"enabled":true,"size":"10-100","sleep":"50-200"})"));
  EXPECT_FALSE(ws.contains("tcp_fast_open"));
  // The chrome fingerprint of the profile is replaced, not kept beside the tricks.
  EXPECT_EQ(ws["tls"]["utls"], Json::parse(R"({"enabled":true,"fingerprint":"custom"})"));
  EXPECT_EQ(ws["tls"]["tls_tricks"]["padding_mode"], "random");
  EXPECT_EQ(ws["tls"]["tls_tricks"]["padding_size"], "1200-1500");
  EXPECT_EQ(ws["multiplex"], Json::parse(R"({"enabled":true,"protocol":"h2mux","max_streams":8,"padding":true})"));

  const char* only_tricks = R"({"tls-tricks":{"enable-fragment":true,"enable-padding":true}})";
  for (const char* unchanged : {kTrojanTcp, kVlessReality}) {
    // Index 2 is the first profile outbound, after select and auto.
    EXPECT_EQ(Built(only_tricks, Profile({unchanged}))["outbounds"][2], Unpatched(unchanged)) << unchanged;
  }
  // Multiplexing doesn't depend on the conditions for TLS tricks: the Reality outbound that they
  // skip does get it.
  Json vless = Tagged(Built(R"({"mux":{"enable":true}})", Profile({kVlessReality}))["outbounds"], "R");
  EXPECT_EQ(vless["multiplex"], Json::parse(R"({"enabled":true,"protocol":"h2mux","max_streams":8,"padding":true})"));

  Json hy2 = Tagged(Built(tricks, Profile({kHysteria2}))["outbounds"], "H");
  EXPECT_FALSE(hy2.contains("multiplex"));
  // The password is "quarnvpn-" followed by the server name, so h.example gives
  // quarnvpn-h.example. An obfs block set by the profile wins, as the next build shows.
  EXPECT_EQ(hy2["obfs"], Json::parse(R"({"type":"salamander","password":"quarnvpn-h.example"})"));
  std::string own = R"({"type":"hysteria2","tag":"H","server":"h.example","server_port":443,
                        "obfs":{"type":"salamander","password":"own"}})";
  EXPECT_EQ(Tagged(Built(tricks, Profile({own}))["outbounds"], "H")["obfs"]["password"], "own");
  EXPECT_FALSE(Tagged(Built("", Profile({kHysteria2}))["outbounds"], "H").contains("obfs"));
}

TEST(PatchOutboundTest, XrayConfigIsWrappedAndGetsTheDnsServers) {
  // Both spellings of the key hold a bare outbound, and both must end up as xconfig with that
  // outbound wrapped in an outbounds list.
  for (const char* key : {"xconfig", "xray_outbound_raw"}) {
    std::string xray = std::string(R"({"type":"xray","tag":"X",")") + key +
                       R"(":{"protocol":"vless","settings":{"vnext":[1]}}})";
    Json x = Tagged(Built(R"({"direct-dns-address":"tcp://8.8.8.8"})", Profile({xray}))["outbounds"], "X");
    EXPECT_FALSE(x.contains("xray_outbound_raw"));
    // Free-form objects are written with sorted keys: compare them without order.
    EXPECT_EQ(nlohmann::json(x["xconfig"]["outbounds"]),
              nlohmann::json::parse(R"([{"protocol":"vless","settings":{"vnext":[1]}}])"));
    EXPECT_EQ(nlohmann::json(x["xconfig"]["dns"]), nlohmann::json::parse(R"({"tag":"quarnvpn-dns-out",
        "servers":["1.1.1.1","tcp+local://8.8.8.8"],"disableFallback":false})"));
    EXPECT_FALSE(x.contains("xdebug"));  // false, left out
  }
  Json debug = Tagged(Built(R"({"log-level":"debug","remote-dns-address":"udp://9.9.9.9"})",
                            Profile({R"({"type":"xray","tag":"X","xconfig":{"outbounds":[{"protocol":"freedom"}],
                                     "dns":{"tag":"mine","servers":["1.1.1.1"]}}})"}))["outbounds"], "X");
  EXPECT_EQ(debug["xdebug"], true);
  EXPECT_EQ(debug["xconfig"]["dns"]["tag"], "mine");
  EXPECT_EQ(debug["xconfig"]["dns"]["servers"], Json::parse(R"(["1.1.1.1","9.9.9.9"])"));
}

TEST(PatchOutboundTest, ProgramKeysAreDroppedAndPathsStayInTheWorkingFolder) {
  std::string log;
  sensitivelog::SetStdLogDestination([&log](std::string_view line) -> tarvex::Status {
    log += line;
    return tarvex::Ok();
  });
  Json tor = Built("", Profile({R"({"type":"tor","tag":"tor","executable_path":"/bin/sh",
      "extra_args":["-c","x"],"torrc":{"ClientTransportPlugin":"x exec /bin/sh"},"data_directory":"tor-data"})",
                                R"({"type":"tor","tag":"tor2","executable_path":"/bin/sh"})"}))["outbounds"];
  // The destination holds a reference to the local log, so it is taken off before the test can
  // return.
  sensitivelog::SetStdLogDestination(nullptr);
  // The three keys that could start a program are gone, while the relative data_directory stays.
  EXPECT_EQ(Tagged(tor, "tor"), Json::parse(R"({"type":"tor","tag":"tor","data_directory":"tor-data"})"));
  EXPECT_EQ(Tagged(tor, "tor2"), Json::parse(R"({"type":"tor","tag":"tor2"})"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;  // one warning per build
  EXPECT_THAT(log, HasSubstr("executable_path"));

  struct Case {
    std::string outbound;
    const char* error;  // empty: kept
  };
  auto trojan = [](std::string tls_extra) {
    return R"({"type":"trojan","tag":"T","server":"t.example","server_port":443,"password":"p",
               "tls":{"enabled":true)" + tls_extra + "}}";
  };
  // Absolute paths and paths that climb out are refused. "a/../../x" starts inside but ends one
  // level above the folder. "certs/..ca.pem" is kept, because its last part is a file name that
  // begins with dots and not a step upwards.
  const Case cases[] = {
      {trojan(R"(,"certificate_path":"/etc/shadow")"), "error patching outbound[T][trojan]: tls.certificate_path"},
      {trojan(R"(,"certificate_path":"../x")"), "error patching outbound[T][trojan]: tls.certificate_path"},
      {trojan(R"(,"certificate_path":"a/../../x")"), "tls.certificate_path"},
      {trojan(R"(,"ech":{"enabled":true,"config_path":"/x"})"), "tls.ech.config_path"},
      {R"({"type":"tor","tag":"tor","data_directory":"/var/lib/tor"})", "error patching outbound[tor][tor]: data_directory"},
      {R"({"type":"ssh","tag":"s","server":"s.example","server_port":22,"private_key_path":"../id"})", "private_key_path"},
      {trojan(R"(,"certificate_path":"ca.pem")"), ""},
      {trojan(R"(,"certificate_path":"certs/..ca.pem")"), ""},
  };
  for (const Case& c : cases) {
    auto built = BuildText("", Profile({c.outbound}));
    if (*c.error == '\0') {
      ASSERT_TRUE(built.ok()) << c.outbound << ": " << built.error().message();
      continue;
    }
    ASSERT_FALSE(built.ok()) << c.outbound;
    EXPECT_THAT(built.error().message(), HasSubstr(c.error));
    EXPECT_THAT(built.error().message(), StartsWith("error patching outbound["));
  }
  auto kept = Built("", Profile({trojan(R"(,"certificate_path":"ca.pem")")}));
  EXPECT_EQ(Tagged(kept["outbounds"], "T")["tls"]["certificate_path"], "ca.pem");

  // The same path rule holds for inbounds. The full-config switch is needed, since otherwise the
  // profile's inbounds wouldn't reach the result.
  auto inbound = BuildText(R"({"enable-full-config":true})",
                           R"({"inbounds":[{"type":"http","tag":"h","listen_port":8080,
                               "tls":{"enabled":true,"key_path":"/etc/ssl/private/k.pem"}}]})");
  ASSERT_FALSE(inbound.ok());
  EXPECT_THAT(inbound.error().message(), StartsWith("error patching inbound[h][http]: tls.key_path"));
}

TEST(BuildConfigTest, ProxyServerNamesResolveAlongTheirOwnPath) {
  Json doc = Built("", Profile({
      R"({"type":"socks","tag":"via-x","server":"h.example","server_port":1080,"detour":"X"})",
      R"({"type":"socks","tag":"X","server":"h.example","server_port":1081})",
      R"({"type":"socks","tag":"ip","server":"192.0.2.1","server_port":1080})",
      R"({"type":"socks","tag":"ip6","server":"[2001:db8::1]","server_port":1080})",
      R"({"type":"socks","tag":"w","server":"w.example","server_port":1080,"detour":"QuarnVPN Warp ✅"})"}));
  const Json& rules = doc["dns"]["rules"];
  // One rule for dns-direct, one for the Warp path and the fixed one from SetDns. The two literal
  // addresses, including the bracketed IPv6 one, add nothing.
  ASSERT_EQ(rules.size(), 3u);
  Json direct_rule, warp_rule;
  // The order of the first two rules is left open, so they are sorted by server before the
  // comparison.
  for (size_t i = 0; i < 2; ++i)
    (rules[i]["server"] == "dns-direct" ? direct_rule : warp_rule) = rules[i];
  // Two outbounds use h.example, yet the name is listed once.
  EXPECT_EQ(AsList(direct_rule["domain"]), Json::array({"h.example"}));
  EXPECT_EQ(AsList(warp_rule["domain"]), Json::array({"w.example"}));
  EXPECT_EQ(warp_rule["server"], "dns-QuarnVPN Warp ✅");
  // A name reached through Warp is also resolved through Warp, by an extra server appended after
  // the six usual ones.
  EXPECT_EQ(doc["dns"]["servers"].back(), Json::parse(R"({"tag":"dns-QuarnVPN Warp ✅",
      "address":"1.1.1.1","address_resolver":"dns-direct","detour":"QuarnVPN Warp ✅"})"));
  EXPECT_EQ(doc["dns"]["servers"].size(), 7u);

  EXPECT_EQ(Built("", Profile({R"({"type":"socks","tag":"ip","server":"192.0.2.1","server_port":1})"}))["dns"]["rules"].size(), 1u);
}

TEST(BuildConfigTest, MarkupCharactersAreEscapedInTheText) {
  auto text = BuildText("", Profile({R"({"type":"direct","tag":"a<b&c>"})"}));
  ASSERT_TRUE(text.ok());
  // Inside the raw literal the backslashes are plain characters, so this looks for the escape
  // sequences themselves in the output.
  EXPECT_THAT(*text, HasSubstr(R"("a\u003cb\u0026c\u003e")"));
  EXPECT_EQ(text->find("a<b"), std::string::npos);
  EXPECT_EQ(text->substr(0, 4), "{\n  ");
}

TEST(BuildConfigTest, HostnamesAndBlockedNamesWithoutLookUps) {
  EXPECT_EQ(*GetHostnameIfNotIP("h.example"), "h.example");
  EXPECT_EQ(GetHostnameIfNotIP("").error().message(), "empty hostname: ");
  EXPECT_EQ(GetHostnameIfNotIP("192.0.2.1").error().message(), "not a hostname: 192.0.2.1");
  EXPECT_EQ(GetHostnameIfNotIP("[::1]").error().message(), "not a hostname: [::1]");
  // Each of these is a beginning of "full:", which IsBlockedDomain turns down before it looks
  // anything up. The names in the next loop are settled by their text, so neither loop needs a
  // network.
  for (const char* host : {"", "f", "ful", "full:"}) EXPECT_FALSE(IsBlockedDomain(host)) << host;
  for (const char* host : {"web.telegram.org", "instagram.com", "www.facebook.com", "t.me"})
    EXPECT_TRUE(IsBlockedDomain(host)) << host;
  EXPECT_FALSE(IsBlockedConnectionTestUrl("::not a url", TestSettings()));
}

}  // namespace
}  // namespace core::v2::config
