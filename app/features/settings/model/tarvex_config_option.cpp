/*
 * Converts the settings record and its nested records to and from JSON, and merges a profile's
 * override into settings JSON. Each `FromJson` checks that it has an object, then passes its
 * fields one by one through a `Reader`, which calls a typed helper and stops reading at the first
 * failure; the half-filled record is then discarded and the error returned. `ToJson` writes the
 * same keys, so a key changed on one side must change on the other. The override works on plain
 * JSON and checks no field, so a wrong kind of value in it shows up only when the result is read
 * as a record.
 */
#include "app/features/settings/model/tarvex_config_option.h"

#include <cmath>
#include <limits>

namespace app::features::settings::model {
namespace {

using tarvex::Error;
using tarvex::Result;

// Puts the quoted key in front, as in "mtu": missing, so that an error tells which field it
// concerns.
Error Problem(std::string_view key, std::string text) {
  return Error::New("\"" + std::string(key) + "\": " + std::move(text));
}

// The result points into `object`, so it is valid only while that object lives and is not changed;
// `ordered_json` keeps its members in a vector, and an insertion can move them.
Result<const Json*> Member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return Problem(key, "missing");
  if (it->is_null()) return Problem(key, "null");
  return &*it;
}

// Nothing is converted: 1 and "true" are errors, not true.
Result<bool> Bool(const Json& object, std::string_view key) {
  auto value = Member(object, key);
  if (!value.ok()) return value.error();
  if (!(*value)->is_boolean()) return Problem(key, std::string("expected a boolean, got ") +
                                                       (*value)->type_name());
  return (*value)->get<bool>();
}

Result<std::string> Text(const Json& object, std::string_view key) {
  auto value = Member(object, key);
  if (!value.ok()) return value.error();
  if (!(*value)->is_string()) return Problem(key, std::string("expected a string, got ") +
                                                      (*value)->type_name());
  return (*value)->get<std::string>();
}

// Any JSON number, its whole part.
Result<int64_t> Integer(const Json& object, std::string_view key) {
  auto value = Member(object, key);
  if (!value.ok()) return value.error();
  const Json& v = **value;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // Truncation goes toward zero: 8080.9 becomes 8080 and -1.5 becomes -1.
    const double d = std::trunc(v.get<double>());
    // Casting a double outside the 64-bit range is undefined behavior, so the check comes before
    // the cast, with bounds slightly inside the limits of about 9.22e18. `isfinite` is needed for
    // NaN, for which both comparisons are false.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return Problem(key, "number out of range");
    return static_cast<int64_t>(d);
  }
  return Problem(key, std::string("expected a number, got ") + v.type_name());
}

// `Text` already names the key in its errors, so only the failed lookup is wrapped with it. The
// match is exact and case-sensitive: "warn" is index 3 of the `LogLevel` table and gives `kWarn`,
// while "Warn" fails.
template <class E>
Result<E> Enum(const Json& object, std::string_view key) {
  auto text = Text(object, key);
  if (!text.ok()) return text.error();
  auto value = ByJson<E>(*text);
  if (!value.ok()) return Error::Wrap("\"" + std::string(key) + "\"", value.error());
  return *value;
}

// Empty text must be allowed, because `Format` writes a range with neither end that way; otherwise
// a record with default ranges could not be read back.
Result<OptionalRange> Range(const Json& object, std::string_view key) {
  auto text = Text(object, key);
  if (!text.ok()) return text.error();
  auto range = OptionalRange::Parse(*text, /*allow_empty=*/true);
  if (!range.ok()) return Error::Wrap("\"" + std::string(key) + "\"", range.error());
  return *range;
}

Result<const Json*> Object(const Json& object, std::string_view key) {
  auto value = Member(object, key);
  if (!value.ok()) return value.error();
  if (!(*value)->is_object()) return Problem(key, std::string("expected an object, got ") +
                                                      (*value)->type_name());
  return *value;
}

// Reads one field into `out`, or keeps the first failure.
struct Reader {
  // Held by reference, so the JSON must outlive the reader.
  const Json& json;
  std::optional<Error> failure;

  // `read` is any callable that takes the object and a key and returns a `Result` whose value can
  // be assigned to `T`. `out` is assigned on success alone and otherwise keeps its former value.
  template <class T, class F>
  void operator()(T& out, F read, std::string_view key) {
    // After a failure the remaining calls do nothing, so the error reported is the first in the
    // order of the calls, not in the order of the JSON text.
    if (failure) return;
    auto value = read(json, key);
    if (!value.ok()) {
      failure = value.error();
      return;
    }
    out = std::move(*value);
  }
};

// Must come before the fields are read: `find` on an array or a number finds nothing, and the
// error would misleadingly call the first key missing.
Result<const Json*> RequireObject(const Json& json) {
  if (!json.is_object()) {
    return Error::New(std::string("expected an object, got ") + json.type_name());
  }
  return &json;
}

// An absent key and a null both mean no value, but a value of another kind is still an error.
Result<std::optional<std::string>> OptionalText(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Problem(key, std::string("expected a string, got ") +
                                                it->type_name());
  return std::optional<std::string>(it->get<std::string>());
}

// The fallback covers an absent key or a null. A spelling that is not in the table fails instead
// of being replaced.
template <class E>
Result<E> OptionalEnum(const Json& object, std::string_view key, E fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  return Enum<E>(object, key);
}

// Writes null instead of leaving the key out, so the key is present in the output and
// `OptionalText` reads it back as no value.
Json OptionalToJson(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

// `ordered_json` keeps insertion order, so the order of these assignments is the order of the
// output.
Json TarvexTlsTricks::ToJson() const {
  Json json = Json::object();
  json["enable-fragment"] = enable_fragment;
  json["fragment-size"] = fragment_size.Format();
  json["fragment-sleep"] = fragment_sleep.Format();
  json["mixed-sni-case"] = mixed_sni_case;
  json["enable-padding"] = enable_padding;
  json["padding-size"] = padding_size.Format();
  return json;
}

Result<TarvexTlsTricks> TarvexTlsTricks::FromJson(const Json& json) {
  if (auto ok = RequireObject(json); !ok.ok()) return ok.error();
  TarvexTlsTricks t;
  Reader r{json, std::nullopt};
  r(t.enable_fragment, Bool, "enable-fragment");
  r(t.fragment_size, Range, "fragment-size");
  r(t.fragment_sleep, Range, "fragment-sleep");
  r(t.mixed_sni_case, Bool, "mixed-sni-case");
  r(t.enable_padding, Bool, "enable-padding");
  r(t.padding_size, Range, "padding-size");
  if (r.failure) return *r.failure;
  return t;
}

Json TarvexWarpOption::ToJson() const {
  Json json = Json::object();
  json["enable"] = enable;
  // Takes the JSON spelling, not the stored key: `kWarpOverProxy` becomes "warp_over_proxy".
  json["mode"] = JsonOf(mode);
  json["wireguard-config"] = wireguard_config;
  json["license-key"] = license_key;
  json["account-id"] = account_id;
  json["access-token"] = access_token;
  json["clean-ip"] = clean_ip;
  json["clean-port"] = clean_port;
  json["noise"] = noise.Format();
  json["noise-size"] = noise_size.Format();
  json["noise-delay"] = noise_delay.Format();
  json["noise-mode"] = noise_mode;
  return json;
}

Result<TarvexWarpOption> TarvexWarpOption::FromJson(const Json& json) {
  if (auto ok = RequireObject(json); !ok.ok()) return ok.error();
  TarvexWarpOption w;
  Reader r{json, std::nullopt};
  r(w.enable, Bool, "enable");
  r(w.mode, Enum<WarpDetourMode>, "mode");
  r(w.wireguard_config, Text, "wireguard-config");
  r(w.license_key, Text, "license-key");
  r(w.account_id, Text, "account-id");
  r(w.access_token, Text, "access-token");
  r(w.clean_ip, Text, "clean-ip");
  r(w.clean_port, Integer, "clean-port");
  r(w.noise, Range, "noise");
  r(w.noise_size, Range, "noise-size");
  r(w.noise_delay, Range, "noise-delay");
  r(w.noise_mode, Text, "noise-mode");
  if (r.failure) return *r.failure;
  return w;
}

Json TarvexRule::ToJson() const {
  Json json = Json::object();
  json["rule-set-url"] = OptionalToJson(rule_set_url);
  json["domains"] = OptionalToJson(domains);
  json["ip"] = OptionalToJson(ip);
  json["port"] = OptionalToJson(port);
  json["protocol"] = OptionalToJson(protocol);
  json["network"] = JsonOf(network);
  json["outbound"] = JsonOf(outbound);
  return json;
}

// More lenient than the other records: every key may be absent or null. An empty object gives a
// rule without conditions, for TCP and UDP, sent to the proxy.
Result<TarvexRule> TarvexRule::FromJson(const Json& json) {
  if (auto ok = RequireObject(json); !ok.ok()) return ok.error();
  TarvexRule rule;
  Reader r{json, std::nullopt};
  r(rule.rule_set_url, OptionalText, "rule-set-url");
  r(rule.domains, OptionalText, "domains");
  r(rule.ip, OptionalText, "ip");
  r(rule.port, OptionalText, "port");
  r(rule.protocol, OptionalText, "protocol");
  // `Reader` passes just the object and the key, so the lambda supplies the fallback.
  r(rule.network,
    [](const Json& j, std::string_view k) {
      return OptionalEnum(j, k, RuleNetwork::kTcpAndUdp);
    },
    "network");
  r(rule.outbound,
    [](const Json& j, std::string_view k) { return OptionalEnum(j, k, RuleOutbound::kProxy); },
    "outbound");
  if (r.failure) return *r.failure;
  return rule;
}

Json TarvexConfigOption::ToJson() const {
  Json json = Json::object();
  // The region is a plain string in this record, so neither direction checks it against the
  // `Region` table.
  json["region"] = region;
  json["balancer-strategy"] = JsonOf(balancer_strategy);
  json["block-ads"] = block_ads;
  json["use-xray-core-when-possible"] = use_xray_core_when_possible;
  json["execute-config-as-is"] = execute_config_as_is;
  json["log-level"] = JsonOf(log_level);
  json["resolve-destination"] = resolve_destination;
  json["ipv6-mode"] = JsonOf(ipv6_mode);
  json["remote-dns-address"] = remote_dns_address;
  json["remote-dns-domain-strategy"] = JsonOf(remote_dns_domain_strategy);
  json["direct-dns-address"] = direct_dns_address;
  json["direct-dns-domain-strategy"] = JsonOf(direct_dns_domain_strategy);
  json["mixed-port"] = mixed_port;
  json["tproxy-port"] = tproxy_port;
  json["direct-port"] = direct_port;
  json["redirect-port"] = redirect_port;
  json["tun-implementation"] = JsonOf(tun_implementation);
  json["mtu"] = mtu;
  json["strict-route"] = strict_route;
  json["connection-test-url"] = connection_test_url;
  // The record holds milliseconds but the JSON holds whole seconds, with any remainder cut off:
  // 1500 ms is written as 1.
  json["url-test-interval"] =
      std::chrono::duration_cast<std::chrono::seconds>(url_test_interval).count();
  json["enable-clash-api"] = enable_clash_api;
  json["clash-api-port"] = clash_api_port;
  json["enable-tun"] = enable_tun;
  json["set-system-proxy"] = set_system_proxy;
  json["bypass-lan"] = bypass_lan;
  json["allow-connection-from-lan"] = allow_connection_from_lan;
  json["enable-fake-dns"] = enable_fake_dns;
  json["independent-dns-cache"] = independent_dns_cache;
  // Starts as an array so that a record without rules writes an empty array, not null, which
  // `FromJson` would reject. The rules keep their order.
  Json list = Json::array();
  for (const TarvexRule& rule : rules) list.push_back(rule.ToJson());
  json["rules"] = std::move(list);
  json["tls-tricks"] = tls_tricks.ToJson();
  json["warp"] = warp.ToJson();
  json["warp2"] = warp2.ToJson();
  json["force-hysteria2-obfs"] = force_hysteria2_obfs;
  return json;
}

Result<TarvexConfigOption> TarvexConfigOption::FromJson(const Json& json) {
  if (auto ok = RequireObject(json); !ok.ok()) return ok.error();
  TarvexConfigOption o;
  Reader r{json, std::nullopt};
  // Read into a local first, because the JSON counts seconds and the field counts milliseconds; it
  // is converted after the range check below.
  int64_t interval_seconds = 0;
  r(o.region, Text, "region");
  r(o.balancer_strategy, Enum<BalancerStrategy>, "balancer-strategy");
  r(o.block_ads, Bool, "block-ads");
  r(o.use_xray_core_when_possible, Bool, "use-xray-core-when-possible");
  r(o.execute_config_as_is, Bool, "execute-config-as-is");
  r(o.log_level, Enum<LogLevel>, "log-level");
  r(o.resolve_destination, Bool, "resolve-destination");
  r(o.ipv6_mode, Enum<IPv6Mode>, "ipv6-mode");
  r(o.remote_dns_address, Text, "remote-dns-address");
  r(o.remote_dns_domain_strategy, Enum<DomainStrategy>, "remote-dns-domain-strategy");
  r(o.direct_dns_address, Text, "direct-dns-address");
  r(o.direct_dns_domain_strategy, Enum<DomainStrategy>, "direct-dns-domain-strategy");
  r(o.mixed_port, Integer, "mixed-port");
  r(o.tproxy_port, Integer, "tproxy-port");
  r(o.direct_port, Integer, "direct-port");
  r(o.redirect_port, Integer, "redirect-port");
  r(o.tun_implementation, Enum<TunImplementation>, "tun-implementation");
  r(o.mtu, Integer, "mtu");
  r(o.strict_route, Bool, "strict-route");
  r(o.connection_test_url, Text, "connection-test-url");
  r(interval_seconds, Integer, "url-test-interval");
  r(o.enable_clash_api, Bool, "enable-clash-api");
  r(o.clash_api_port, Integer, "clash-api-port");
  r(o.enable_tun, Bool, "enable-tun");
  r(o.set_system_proxy, Bool, "set-system-proxy");
  r(o.bypass_lan, Bool, "bypass-lan");
  r(o.allow_connection_from_lan, Bool, "allow-connection-from-lan");
  r(o.enable_fake_dns, Bool, "enable-fake-dns");
  r(o.independent_dns_cache, Bool, "independent-dns-cache");
  // The explicit return type lets the error returns and the vector convert to the same `Result`.
  r(o.rules,
    [](const Json& j, std::string_view k) -> Result<std::vector<TarvexRule>> {
      auto value = Member(j, k);
      if (!value.ok()) return value.error();
      if (!(*value)->is_array()) {
        return Problem(k, std::string("expected an array, got ") + (*value)->type_name());
      }
      std::vector<TarvexRule> rules;
      for (const Json& element : **value) {
        auto rule = TarvexRule::FromJson(element);
        // One bad rule fails the whole list. An element that is null or not an object fails too,
        // through `RequireObject`.
        if (!rule.ok()) return Error::Wrap("\"rules\"", rule.error());
        rules.push_back(std::move(*rule));
      }
      return rules;
    },
    "rules");
  // Adapts a `FromJson`, which takes one object, to the object-and-key form that `Reader` calls.
  // The `decltype` return type gives the error paths the same `Result` as `read` itself.
  auto nested = [](auto read) {
    return [read](const Json& j, std::string_view k) -> decltype(read(j)) {
      auto object = Object(j, k);
      if (!object.ok()) return object.error();
      auto value = read(**object);
      // The inner error names just the inner key. The outer key is added because `warp` and
      // `warp2` share one reader and would otherwise give identical messages.
      if (!value.ok()) return Error::Wrap("\"" + std::string(k) + "\"", value.error());
      return value;
    };
  };
  r(o.tls_tricks, nested(TarvexTlsTricks::FromJson), "tls-tricks");
  r(o.warp, nested(TarvexWarpOption::FromJson), "warp");
  r(o.warp2, nested(TarvexWarpOption::FromJson), "warp2");
  r(o.force_hysteria2_obfs, Bool, "force-hysteria2-obfs");
  if (r.failure) return *r.failure;
  // Conversion to milliseconds multiplies by 1000, so the seconds are limited first to keep the
  // product within 64 bits. The largest accepted value is 9223372036854775; a usual 600 becomes
  // 600000 ms.
  if (interval_seconds > std::numeric_limits<int64_t>::max() / 1000 ||
      interval_seconds < std::numeric_limits<int64_t>::min() / 1000) {
    return Problem("url-test-interval", "number out of range");
  }
  o.url_test_interval = std::chrono::seconds(interval_seconds);
  return o;
}

// Both arguments must be objects, and `from` must not be part of `into`, which grows during the
// loop. With {"warp": {"enable": false, "clean-port": 0}} and {"warp": {"enable": true}}, the
// inner objects merge, so "enable" becomes true and "clean-port" stays.
void MergeJson(Json& into, const Json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) {
    auto existing = into.find(it.key());
    if (existing != into.end() && existing->is_object() && it->is_object()) {
      MergeJson(*existing, *it);
    } else {
      // A replaced member keeps its place and a new one goes to the end. A null is stored like any
      // other value; it does not remove the key.
      into[it.key()] = *it;
    }
  }
}

Result<Json> ApplyProfileOverride(Json object, const std::optional<std::string>& text) {
  // The brace test comes before parsing, so text such as "none" or "[1]" counts as no override and
  // not as an error, while "[{}]" is parsed and then rejected as an array.
  if (!text || text->find('{') == std::string::npos) return object;
  // With exceptions turned off, a syntax error gives a discarded value, which must be tested
  // before the kind is checked.
  Json decoded = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (decoded.is_discarded()) return Error::New("the override is not JSON");
  if (!decoded.is_object()) {
    return Error::New(std::string("the override is not a JSON object but ") +
                      decoded.type_name());
  }
  // Checked only when there is an override to merge; without one, the settings are returned
  // whatever their kind.
  if (!object.is_object()) return Error::New("the settings are not a JSON object");
  MergeJson(object, decoded);
  return object;
}

}  // namespace app::features::settings::model
