#pragma once

// `TarvexConfigOption`: the settings JSON that the core receives before each start, as an
// immutable record with its nested `TarvexTlsTricks`, `TarvexWarpOption` and `TarvexRule`.
//
// `ToJson` writes every field in the record's order (nlohmann `ordered_json`, integers stay
// 64-bit). `FromJson` is strict: every key present, no null, the JSON kind of each field, numbers
// truncated toward zero, enumerations by their JSON spelling; unknown keys are ignored.
// `ApplyProfileOverride` lays a profile's override text over a settings object.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/features/settings/model/option_enums.h"

namespace app::features::settings::model {

using Json = nlohmann::ordered_json;

struct TarvexTlsTricks {
  bool enable_fragment = false;
  OptionalRange fragment_size;
  OptionalRange fragment_sleep;
  bool mixed_sni_case = false;
  bool enable_padding = false;
  OptionalRange padding_size;

  Json ToJson() const;
  static tarvex::Result<TarvexTlsTricks> FromJson(const Json& json);
  friend bool operator==(const TarvexTlsTricks&, const TarvexTlsTricks&) = default;
};

struct TarvexWarpOption {
  bool enable = false;
  WarpDetourMode mode = WarpDetourMode::kWarpOverProxy;
  std::string wireguard_config;
  std::string license_key;
  std::string account_id;
  std::string access_token;
  std::string clean_ip;
  int64_t clean_port = 0;
  OptionalRange noise;
  OptionalRange noise_size;
  OptionalRange noise_delay;
  std::string noise_mode;

  Json ToJson() const;
  static tarvex::Result<TarvexWarpOption> FromJson(const Json& json);
  friend bool operator==(const TarvexWarpOption&, const TarvexWarpOption&) = default;
};

struct TarvexRule {
  std::optional<std::string> rule_set_url;
  std::optional<std::string> domains;
  std::optional<std::string> ip;
  std::optional<std::string> port;
  std::optional<std::string> protocol;
  RuleNetwork network = RuleNetwork::kTcpAndUdp;
  RuleOutbound outbound = RuleOutbound::kProxy;

  Json ToJson() const;
  static tarvex::Result<TarvexRule> FromJson(const Json& json);
  friend bool operator==(const TarvexRule&, const TarvexRule&) = default;
};

struct TarvexConfigOption {
  std::string region;
  BalancerStrategy balancer_strategy = BalancerStrategy::kRoundRobin;
  bool block_ads = false;
  bool use_xray_core_when_possible = false;
  bool execute_config_as_is = false;
  LogLevel log_level = LogLevel::kWarn;
  bool resolve_destination = false;
  IPv6Mode ipv6_mode = IPv6Mode::kDisable;
  std::string remote_dns_address;
  DomainStrategy remote_dns_domain_strategy = DomainStrategy::kAuto;
  std::string direct_dns_address;
  DomainStrategy direct_dns_domain_strategy = DomainStrategy::kAuto;
  int64_t mixed_port = 0;
  int64_t tproxy_port = 0;
  int64_t direct_port = 0;
  int64_t redirect_port = 0;
  TunImplementation tun_implementation = TunImplementation::kGvisor;
  int64_t mtu = 0;
  bool strict_route = false;
  std::string connection_test_url;
  std::chrono::milliseconds url_test_interval{0};
  bool enable_clash_api = false;
  int64_t clash_api_port = 0;
  bool enable_tun = false;
  bool set_system_proxy = false;
  bool bypass_lan = false;
  bool allow_connection_from_lan = false;
  bool enable_fake_dns = false;
  bool independent_dns_cache = false;
  std::vector<TarvexRule> rules;
  TarvexTlsTricks tls_tricks;
  TarvexWarpOption warp;
  TarvexWarpOption warp2;
  bool force_hysteria2_obfs = false;

  Json ToJson() const;
  static tarvex::Result<TarvexConfigOption> FromJson(const Json& json);
  friend bool operator==(const TarvexConfigOption&, const TarvexConfigOption&) = default;
};

// The object with the override merged in. An absent override, or a text without "{", leaves
// it unchanged; otherwise the text must be a JSON object, whose members replace or add the
// object's, except that two objects under one key are merged the same way one level down.
// Arrays are replaced whole.
tarvex::Result<Json> ApplyProfileOverride(Json object, const std::optional<std::string>& text);

// The in-place merge of `ApplyProfileOverride`.
void MergeJson(Json& into, const Json& from);

}  // namespace app::features::settings::model
