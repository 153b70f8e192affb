// The route section, the DNS rules of routing and the DNS paths of the proxy servers' names.

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <map>

#include "core/v2/config/build.h"
#include "core/v2/config/internal/sections.h"

namespace core::v2::config {

namespace {

using tarvex::Error;
using tarvex::Ok;
using tarvex::Result;
using tarvex::Status;
using tarvex::option::Json;

// DNS TTLs count in seconds, so answers to the rules carrying this are held for 30000 s, which is
// 8 h 20 min.
constexpr uint32_t kRewriteTtl = 30000;
constexpr char kRuleSetUpdateInterval[] = "120h";  // five days

// Builds route rules and DNS rules alike: the conditions become fields of one object, and the
// caller picks "outbound" or "server" as the field that names the target. The target is written
// last, so it would replace a condition of the same name.
Json DefaultRule(std::initializer_list<std::pair<const char*, Json>> condition, const char* key,
                 const std::string& target) {
  Json rule = Json::object();
  for (const auto& [k, v] : condition) rule[k] = v;
  rule[key] = target;
  return rule;
}

Json RemoteRuleSet(const std::string& tag, const std::string& url) {
  return Json{{"type", "remote"},
              {"tag", tag},
              {"format", "binary"},
              {"url", url},
              {"update_interval", kRuleSetUpdateInterval}};
}

}  // namespace

Result<std::string> GetHostnameIfNotIP(std::string_view text) {
  if (text.empty()) return Error::New("empty hostname: " + std::string(text));
  std::string bare(text);
  // Brackets come off for the address test alone, since inet_pton rejects them; the returned text
  // keeps them. The size check leaves "[]" as it is.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  // Sixteen bytes hold an IPv6 address, the larger of the two results. The parsed bytes are not
  // used.
  unsigned char buf[16];
  if (inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1)
    return Error::New("not a hostname: " + std::string(text));
  return std::string(text);
}

namespace internal {

std::string UrlHost(std::string_view url, bool with_port) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed.has_value() || !parsed->has_authority()) return "";
  auto host = with_port ? parsed->encoded_host_and_port() : parsed->encoded_host();
  return std::string(host.data(), host.size());
}

// Collects the rules as JSON in three lists, then converts them to typed options at the end. The
// order of the push_back calls is the order of the final lists, so moving a block changes which
// rule stands first. The main tag, the NTP section and, with DNS routing on, the DNS section have
// to be in `build` before this runs.
Status SetRoutingOptions(BuildState& build) {
  const QuarnVPNOptions& o = build.options;
  const BuildSettings& s = build.settings;
  std::vector<Json> rules;
  std::vector<Json> rule_sets;
  std::vector<Json> dns_rules;

  // Both DNS rules head the list, ahead of the LAN, region and block rules.
  rules.push_back(DefaultRule({{"inbound", Json::array({"dns-in"})}}, "outbound", kTagDnsOut));
  rules.push_back(DefaultRule({{"port", Json::array({53})}}, "outbound", kTagDnsOut));
  rules.push_back(DefaultRule({{"ip_cidr", Json::array({"10.10.34.0/24"})}}, "outbound",
                              build.main_tag));
  if (o.route.bypass_lan)
    rules.push_back(DefaultRule({{"ip_is_private", true}}, "outbound", kTagBypass));

  std::string test_host = UrlHost(o.url_test.connection_test_url, true);
  if (!test_host.empty()) {
    Json rule = DefaultRule({{"domain", Json::array({test_host})}}, "server", "dns-remote");
    rule["rewrite_ttl"] = kRewriteTtl;
    dns_rules.push_back(std::move(rule));
  }
  // Read from the result, not from the options: if the NTP section is filled after this call,
  // neither of its rules is added.
  const auto& ntp = build.result.ntp;
  if (ntp.has_value() && ntp->enabled) {
    Json rule = DefaultRule({{"domain", Json::array({ntp->server.server})}}, "server", "dns-direct");
    rule["rewrite_ttl"] = kRewriteTtl;
    dns_rules.push_back(std::move(rule));
    // The name lookup and the connection itself both go direct, so time can be fetched without the
    // main outbound.
    rules.push_back(DefaultRule({{"domain", Json::array({ntp->server.server})}}, "outbound",
                                kTagDirect));
  }
  if (o.block_ads) {
    for (const char* tag : {"geosite-ads", "geosite-malware", "geosite-phishing",
                            "geosite-cryptominers", "geoip-phishing", "geoip-malware"}) {
      // One tag differs from its file name: "geosite-ads" loads "geosite-category-ads-all.tvx",
      // while "geosite-malware" loads "geosite-malware.tvx".
      std::string file = std::string(tag) == "geosite-ads" ? "geosite-category-ads-all" : tag;
      rule_sets.push_back(
          RemoteRuleSet(tag, s.rule_set_base_url + "/rule-set/block/" + file + ".tvx"));
    }
    // The tags here and in the DNS rule below must match those registered in the loop above. This
    // rule names all six sets, the DNS rule just the four geosite ones.
    rules.push_back(DefaultRule({{"rule_set", Json::array({"geosite-ads", "geosite-malware",
                                                           "geosite-phishing", "geosite-cryptominers",
                                                           "geoip-malware", "geoip-phishing"})}},
                                "outbound", kTagBlock));
    dns_rules.push_back(DefaultRule({{"rule_set", Json::array({"geosite-ads", "geosite-malware",
                                                               "geosite-phishing",
                                                               "geosite-cryptominers"})}},
                                    "server", "dns-block"));
  }
  // "other" stands for no region. With region "de", names ending in ".de" and the sets "geoip-de"
  // and "geosite-de" go direct; the DNS rules use the suffix and the geosite set but not the geoip
  // set.
  if (o.region != "other") {
    const std::string geoip = "geoip-" + o.region;
    const std::string geosite = "geosite-" + o.region;
    dns_rules.push_back(
        DefaultRule({{"domain_suffix", Json::array({"." + o.region})}}, "server", "dns-direct"));
    rules.push_back(
        DefaultRule({{"domain_suffix", Json::array({"." + o.region})}}, "outbound", kTagDirect));
    dns_rules.push_back(DefaultRule({{"rule_set", Json::array({geosite})}}, "server", "dns-direct"));
    for (const std::string& tag : {geoip, geosite})
      rule_sets.push_back(RemoteRuleSet(tag, s.rule_set_base_url + "/rule-set/country/" + tag + ".tvx"));
    rules.push_back(DefaultRule({{"rule_set", Json::array({geoip, geosite})}}, "outbound", kTagDirect));
  }
  // QUIC normally runs over UDP port 443. Both conditions sit in one rule, so that TCP on port 443
  // is not what it describes.
  if (o.route.block_quic) {
    rules.push_back(DefaultRule({{"network", Json::array({"udp"})}, {"port", Json::array({443})}},
                                "outbound", kTagBlock));
  }

  // The typed route is built aside and moved into the result once every rule and rule set has
  // converted, so a failure up to there leaves the result's route as it was.
  tarvex::option::RouteOptions route;
  for (const Json& rule : rules) {
    TVX_ASSIGN_OR_RETURN(auto read, FromJson<tarvex::option::Rule>(rule));
    route.rules.push_back(std::move(read));
  }
  for (const Json& set : rule_sets) {
    TVX_ASSIGN_OR_RETURN(auto read, FromJson<tarvex::option::RuleSet>(set));
    route.rule_set.push_back(std::move(read));
  }
  route.final = build.main_tag;
  route.auto_detect_interface = true;
  route.override_android_vpn = true;
  build.result.route = std::move(route);

  // Without DNS routing the collected DNS rules are dropped. Otherwise they are appended to those
  // already present, and a rule that converts but is not valid is skipped without an error. The
  // DNS section is dereferenced here, so it must exist.
  if (o.dns.enable_dns_routing) {
    for (const Json& rule : dns_rules) {
      TVX_ASSIGN_OR_RETURN(auto read, FromJson<tarvex::option::DNSRule>(rule));
      if (read.IsValid()) build.result.dns->rules.push_back(std::move(read));
    }
  }
  return Ok();
}

// Makes the name of each proxy server resolve along the path its outbound dials through. It maps
// host names to detours, then adds one DNS rule per detour, plus a DNS server for each detour
// other than direct. The outbounds must be final, and the DNS section must exist once a host name
// is found.
Status AddForceDirect(BuildState& build) {
  std::map<std::string, std::string> detour_of;  // host -> detour
  std::vector<std::string> detours;              // distinct, in order of first use
  for (const auto& outbound : build.result.outbounds) {
    tarvex::option::ServerOptions server;
    if (!outbound.TakeServerOptions(&server)) continue;
    tarvex::option::DialerOptions dialer;
    std::string detour = outbound.TakeDialerOptions(&dialer) && !dialer.detour.empty()
                             ? dialer.detour
                             : std::string(kTagDirect);
    // Servers given as IP addresses, or empty, need no lookup and are left out.
    auto host = GetHostnameIfNotIP(server.server);
    if (!host.ok()) continue;
    auto [it, inserted] = detour_of.try_emplace(*host, detour);
    // When outbounds share a host, direct wins over a detour, and between two detours the first
    // stays: "a" then direct gives direct, "a" then "b" gives "a".
    if (!inserted && detour == kTagDirect) it->second = detour;
  }
  if (detour_of.empty()) return Ok();
  // The map is walked in sorted host order, which also decides the order in which the servers are
  // added.
  for (const auto& [host, detour] : detour_of) {
    if (std::find(detours.begin(), detours.end(), detour) == detours.end()) detours.push_back(detour);
  }
  tarvex::option::DNSOptions& dns = *build.result.dns;
  for (const std::string& detour : detours) {
    std::string server = "dns-direct";
    if (detour != kTagDirect) {
      // A detour "hop" gets its own server "dns-hop", which asks the remote DNS address through
      // that outbound. The server's own address is resolved by "dns-direct", so finding it does
      // not depend on the detour.
      server = "dns-" + detour;
      tarvex::option::DNSServerOptions added;
      added.tag = server;
      added.address = build.options.dns.remote_dns_address;
      added.address_resolver = "dns-direct";
      added.strategy = build.options.dns.remote_dns_domain_strategy;
      added.detour = detour;
      dns.servers.push_back(std::move(added));
    }
    Json hosts = Json::array();
    for (const auto& [host, d] : detour_of)
      if (d == detour) hosts.push_back(host);
    TVX_ASSIGN_OR_RETURN(auto rule, FromJson<tarvex::option::DNSRule>(
                                        Json{{"domain", hosts}, {"server", server}}));
    // Inserting at the front puts these rules before the general ones, which SetRoutingOptions
    // appends. A host belongs to one detour and so to one rule, which makes the order among these
    // rules unimportant.
    dns.rules.insert(dns.rules.begin(), std::move(rule));
  }
  return Ok();
}

}  // namespace internal

bool IsBlockedConnectionTestUrl(std::string_view url, const BuildSettings& settings) {
  std::string host = internal::UrlHost(url, true);
  // A URL without a readable host counts as not blocked.
  if (host.empty()) return false;
  // A check supplied in the settings replaces the built-in one; the two are not combined.
  return settings.is_blocked_domain ? settings.is_blocked_domain(host) : IsBlockedDomain(host);
}

}  // namespace core::v2::config
