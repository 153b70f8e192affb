#pragma once

// Rule entries (route rules, DNS rules, rules inside rule sets), rule-set entries and the
// source rule-set file.
//
// A rule entry holds its `type` plus one record per form: `default_options` for "default" (an
// absent or empty `type` reads as "default") and `logical_options` for "logical"; only the
// selected one is filled. A written default rule has no `type` key; a written logical rule
// starts with `"type": "logical"`.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvex/option/codec.h"
#include "tarvex/option/types.h"

namespace tarvex::option {

// ---------------------------------------------------------------------------------------------
// Route rules.

struct DefaultRule {
  Listable<std::string> inbound;
  int32_t ip_version = 0;
  Listable<std::string> network;
  Listable<std::string> auth_user;
  Listable<std::string> protocol;
  Listable<std::string> client;
  Listable<std::string> domain;
  Listable<std::string> domain_suffix;
  Listable<std::string> domain_keyword;
  Listable<std::string> domain_regex;
  Listable<std::string> geosite;
  Listable<std::string> source_geoip;
  Listable<std::string> geoip;
  Listable<std::string> source_ip_cidr;
  bool source_ip_is_private = false;
  Listable<std::string> ip_cidr;
  bool ip_is_private = false;
  Listable<uint16_t> source_port;
  Listable<std::string> source_port_range;
  Listable<uint16_t> port;
  Listable<std::string> port_range;
  Listable<std::string> process_name;
  Listable<std::string> process_path;
  Listable<std::string> process_path_regex;
  Listable<std::string> package_name;
  Listable<std::string> user;
  Listable<int32_t> user_id;
  std::string clash_mode;
  Listable<std::string> wifi_ssid;
  Listable<std::string> wifi_bssid;
  Listable<std::string> rule_set;
  bool rule_set_ip_cidr_match_source = false;
  bool invert = false;
  std::string outbound;
  bool deprecated_rule_set_ipcidr_match_source = false;  // older spelling of the key

  template <class V>
  void Fields(V& v) {
    v("inbound", inbound);
    v("ip_version", ip_version);
    v("network", network);
    v("auth_user", auth_user);
    v("protocol", protocol);
    v("client", client);
    v("domain", domain);
    v("domain_suffix", domain_suffix);
    v("domain_keyword", domain_keyword);
    v("domain_regex", domain_regex);
    v("geosite", geosite);
    v("source_geoip", source_geoip);
    v("geoip", geoip);
    v("source_ip_cidr", source_ip_cidr);
    v("source_ip_is_private", source_ip_is_private);
    v("ip_cidr", ip_cidr);
    v("ip_is_private", ip_is_private);
    v("source_port", source_port);
    v("source_port_range", source_port_range);
    v("port", port);
    v("port_range", port_range);
    v("process_name", process_name);
    v("process_path", process_path);
    v("process_path_regex", process_path_regex);
    v("package_name", package_name);
    v("user", user);
    v("user_id", user_id);
    v("clash_mode", clash_mode);
    v("wifi_ssid", wifi_ssid);
    v("wifi_bssid", wifi_bssid);
    v("rule_set", rule_set);
    v("rule_set_ip_cidr_match_source", rule_set_ip_cidr_match_source);
    v("invert", invert);
    v("outbound", outbound);
    v("rule_set_ipcidr_match_source", deprecated_rule_set_ipcidr_match_source);
  }

  // At least one key other than `invert` and `outbound` is set.
  bool IsValid() const;
};

struct Rule;

struct LogicalRule {
  std::string mode;
  std::vector<Rule> rules;
  bool invert = false;
  std::string outbound;

  template <class V>
  void Fields(V& v) {
    v("mode", mode, kAlwaysWrite);
    v("rules", rules);
    v("invert", invert);
    v("outbound", outbound);
  }
  // Non-empty `rules`, each valid.
  bool IsValid() const;
};

// ---------------------------------------------------------------------------------------------
// DNS rules.

struct DefaultDNSRule {
  Listable<std::string> inbound;
  int32_t ip_version = 0;
  Listable<DNSQueryType> query_type;
  Listable<std::string> network;
  Listable<std::string> auth_user;
  Listable<std::string> protocol;
  Listable<std::string> domain;
  Listable<std::string> domain_suffix;
  Listable<std::string> domain_keyword;
  Listable<std::string> domain_regex;
  Listable<std::string> geosite;
  Listable<std::string> source_geoip;
  Listable<std::string> geoip;
  Listable<std::string> ip_cidr;
  bool ip_is_private = false;
  Listable<std::string> source_ip_cidr;
  bool source_ip_is_private = false;
  Listable<uint16_t> source_port;
  Listable<std::string> source_port_range;
  Listable<uint16_t> port;
  Listable<std::string> port_range;
  Listable<std::string> process_name;
  Listable<std::string> process_path;
  Listable<std::string> process_path_regex;
  Listable<std::string> package_name;
  Listable<std::string> user;
  Listable<int32_t> user_id;
  Listable<std::string> outbound;
  std::string clash_mode;
  Listable<std::string> wifi_ssid;
  Listable<std::string> wifi_bssid;
  Listable<std::string> rule_set;
  bool rule_set_ip_cidr_match_source = false;
  bool rule_set_ip_cidr_accept_empty = false;
  bool invert = false;
  std::string server;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::optional<AddrPrefix> client_subnet;
  bool deprecated_rule_set_ipcidr_match_source = false;  // older spelling of the key

  template <class V>
  void Fields(V& v) {
    v("inbound", inbound);
    v("ip_version", ip_version);
    v("query_type", query_type);
    v("network", network);
    v("auth_user", auth_user);
    v("protocol", protocol);
    v("domain", domain);
    v("domain_suffix", domain_suffix);
    v("domain_keyword", domain_keyword);
    v("domain_regex", domain_regex);
    v("geosite", geosite);
    v("source_geoip", source_geoip);
    v("geoip", geoip);
    v("ip_cidr", ip_cidr);
    v("ip_is_private", ip_is_private);
    v("source_ip_cidr", source_ip_cidr);
    v("source_ip_is_private", source_ip_is_private);
    v("source_port", source_port);
    v("source_port_range", source_port_range);
    v("port", port);
    v("port_range", port_range);
    v("process_name", process_name);
    v("process_path", process_path);
    v("process_path_regex", process_path_regex);
    v("package_name", package_name);
    v("user", user);
    v("user_id", user_id);
    v("outbound", outbound);
    v("clash_mode", clash_mode);
    v("wifi_ssid", wifi_ssid);
    v("wifi_bssid", wifi_bssid);
    v("rule_set", rule_set);
    v("rule_set_ip_cidr_match_source", rule_set_ip_cidr_match_source);
    v("rule_set_ip_cidr_accept_empty", rule_set_ip_cidr_accept_empty);
    v("invert", invert);
    v("server", server);
    v("disable_cache", disable_cache);
    v("rewrite_ttl", rewrite_ttl);
    v("client_subnet", client_subnet);
    v("rule_set_ipcidr_match_source", deprecated_rule_set_ipcidr_match_source);
  }

  // At least one key other than `invert`, `server`, `disable_cache`, `rewrite_ttl` and
  // `client_subnet` is set.
  bool IsValid() const;
};

struct DNSRule;

struct LogicalDNSRule {
  std::string mode;
  std::vector<DNSRule> rules;
  bool invert = false;
  std::string server;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::optional<AddrPrefix> client_subnet;

  template <class V>
  void Fields(V& v) {
    v("mode", mode, kAlwaysWrite);
    v("rules", rules);
    v("invert", invert);
    v("server", server);
    v("disable_cache", disable_cache);
    v("rewrite_ttl", rewrite_ttl);
    v("client_subnet", client_subnet);
  }
  bool IsValid() const;
};

// ---------------------------------------------------------------------------------------------
// Rules inside rule sets.

struct DefaultHeadlessRule {
  Listable<DNSQueryType> query_type;
  Listable<std::string> network;
  Listable<std::string> domain;
  Listable<std::string> domain_suffix;
  Listable<std::string> domain_keyword;
  Listable<std::string> domain_regex;
  Listable<std::string> source_ip_cidr;
  Listable<std::string> ip_cidr;
  Listable<uint16_t> source_port;
  Listable<std::string> source_port_range;
  Listable<uint16_t> port;
  Listable<std::string> port_range;
  Listable<std::string> process_name;
  Listable<std::string> process_path;
  Listable<std::string> process_path_regex;
  Listable<std::string> package_name;
  Listable<std::string> wifi_ssid;
  Listable<std::string> wifi_bssid;
  bool invert = false;

  // Pre-built matchers that the compiled rule-set reader fills in directly; never in JSON.
  // Their types belong to the rule-set packages, so they are held type-erased here.
  std::shared_ptr<const void> domain_matcher;
  std::shared_ptr<const void> source_ip_set;
  std::shared_ptr<const void> ip_set;
  std::vector<std::string> adguard_domain;
  std::shared_ptr<const void> adguard_domain_matcher;

  template <class V>
  void Fields(V& v) {
    v("query_type", query_type);
    v("network", network);
    v("domain", domain);
    v("domain_suffix", domain_suffix);
    v("domain_keyword", domain_keyword);
    v("domain_regex", domain_regex);
    v("source_ip_cidr", source_ip_cidr);
    v("ip_cidr", ip_cidr);
    v("source_port", source_port);
    v("source_port_range", source_port_range);
    v("port", port);
    v("port_range", port_range);
    v("process_name", process_name);
    v("process_path", process_path);
    v("process_path_regex", process_path_regex);
    v("package_name", package_name);
    v("wifi_ssid", wifi_ssid);
    v("wifi_bssid", wifi_bssid);
    v("invert", invert);
  }

  // At least one key other than `invert` is set, the pre-built matchers counting as keys.
  bool IsValid() const;
};

struct HeadlessRule;

struct LogicalHeadlessRule {
  std::string mode;
  std::vector<HeadlessRule> rules;
  bool invert = false;

  template <class V>
  void Fields(V& v) {
    v("mode", mode, kAlwaysWrite);
    v("rules", rules);
    v("invert", invert);
  }
  bool IsValid() const;
};

// ---------------------------------------------------------------------------------------------
// Rule entries.

inline constexpr char kRuleTypeDefault[] = "default";
inline constexpr char kRuleTypeLogical[] = "logical";

// Reading: "" and "default" select the default record (type becomes "default"), "logical" the
// logical one, anything else "unknown rule type: <type>". Writing: "unknown rule type: <type>"
// unless the type is "default" or "logical" (an empty type included).
template <class Default, class Logical>
struct RuleEntry {
  std::string type;
  Default default_options;
  Logical logical_options;

  Status UnmarshalJSON(const Json& j, JsonPath& path);
  Result<Json> MarshalJSON() const;
};

struct Rule : RuleEntry<DefaultRule, LogicalRule> {
  bool IsValid() const;
};

struct DNSRule : RuleEntry<DefaultDNSRule, LogicalDNSRule> {
  bool IsValid() const;
};

// An empty type counts as "default" for validity.
struct HeadlessRule : RuleEntry<DefaultHeadlessRule, LogicalHeadlessRule> {
  bool IsValid() const;
};

// ---------------------------------------------------------------------------------------------
// Rule sets.

inline constexpr char kRuleSetTypeInline[] = "inline";
inline constexpr char kRuleSetTypeLocal[] = "local";
inline constexpr char kRuleSetTypeRemote[] = "remote";
inline constexpr char kRuleSetFormatSource[] = "source";
inline constexpr char kRuleSetFormatBinary[] = "binary";

struct PlainRuleSet {
  std::vector<HeadlessRule> rules;
  template <class V>
  void Fields(V& v) {
    v("rules", rules);
  }
};

struct LocalRuleSet {
  std::string path;
  template <class V>
  void Fields(V& v) {
    v("path", path);
  }
};

struct RemoteRuleSet {
  std::string url;
  std::string download_detour;
  Duration update_interval;
  template <class V>
  void Fields(V& v) {
    v("url", url, kAlwaysWrite);
    v("download_detour", download_detour);
    v("update_interval", update_interval);
  }
};

// An item of `route.rule_set`: `type` ("inline" when absent or empty), `tag` (required),
// `format` ("binary" or "source", required for local and remote, refused for inline).
// Messages: "missing tag", "missing format", "unknown rule-set format: <format>",
// "unknown rule-set type: <type>".
struct RuleSet {
  std::string type;
  std::string tag;
  std::string format;
  PlainRuleSet inline_options;
  LocalRuleSet local_options;
  RemoteRuleSet remote_options;

  Status UnmarshalJSON(const Json& j, JsonPath& path);
  Result<Json> MarshalJSON() const;
};

// A source rule-set file: `version` (1 or 2, always written) and the keys of PlainRuleSet.
// Messages: "missing rule-set version" (0 or absent), "unknown rule-set version: <n>".
struct PlainRuleSetCompat {
  static constexpr uint8_t kVersion1 = 1;
  static constexpr uint8_t kVersion2 = 2;

  uint8_t version = 0;
  PlainRuleSet options;

  Result<PlainRuleSet> Upgrade() const;
  Status UnmarshalJSON(const Json& j, JsonPath& path);
  Result<Json> MarshalJSON() const;
};

}  // namespace tarvex::option
