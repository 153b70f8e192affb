#pragma once

// The app options record: every setting of the app that shapes the engine configuration, and
// its settings JSON (dashed keys, matched as written).
//
//   QuarnVPNOptions options = DefaultQuarnVPNOptions();
//   auto status = ApplyQuarnVPNOptionsJSON(&options, R"({"mixed-port":2080})");
//
// The four embedded groups (dns, inbound, url_test, route) have their keys at the top level of
// the JSON object; `warp`, `warp2`, `mux` and `tls-tricks` are nested objects. Keys the record
// does not know are ignored, a missing key or null leaves the field as it was, and a value of
// the wrong JSON kind fails the whole text.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/option/codec.h"
#include "tarvex/option/types.h"
#include "v2/config/route_rule.pb.h"

namespace core::v2::config {

// A signed count of seconds; JSON: a plain integer (600, never "600" or "10m").
class DurationInSeconds {
 public:
  constexpr DurationInSeconds() = default;
  constexpr explicit DurationInSeconds(int64_t seconds) : seconds_(seconds) {}

  constexpr int64_t seconds() const { return seconds_; }
  std::chrono::seconds Duration() const { return std::chrono::seconds(seconds_); }

  tarvex::Status UnmarshalJSON(const tarvex::option::Json& j, tarvex::option::JsonPath& path);
  tarvex::Result<tarvex::option::Json> MarshalJSON() const { return tarvex::option::Json(seconds_); }
  friend bool operator==(const DurationInSeconds&, const DurationInSeconds&) = default;

 private:
  int64_t seconds_ = 0;
};

struct WarpWireguardConfig {
  std::string private_key;
  std::string local_address_ipv4;
  std::string local_address_ipv6;
  std::string peer_public_key;
  std::string client_id;

  template <class V>
  void Fields(V& v) {
    v("private-key", private_key);
    v("local-address-ipv4", local_address_ipv4);
    v("local-address-ipv6", local_address_ipv6);
    v("peer-public-key", peer_public_key);
    v("client-id", client_id);
  }
  friend bool operator==(const WarpWireguardConfig&, const WarpWireguardConfig&) = default;
};

struct WarpAccount {
  std::string account_id;
  std::string access_token;

  template <class V>
  void Fields(V& v) {
    v("account-id", account_id);
    v("access-token", access_token);
  }
  friend bool operator==(const WarpAccount&, const WarpAccount&) = default;
};

// Groups `warp` and `warp2`.
struct WarpOptions {
  std::string id;
  bool enable_warp = false;
  std::string mode;  // "warp_over_proxy" or "proxy_over_warp"
  std::string wireguard_config_str;
  WarpWireguardConfig wireguard_config;
  std::string fake_packets;
  std::string fake_packet_size;
  std::string fake_packet_delay;
  std::string fake_packet_mode;
  std::string clean_ip;
  uint16_t clean_port = 0;
  WarpAccount account;

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("enable", enable_warp);
    v("mode", mode);
    v("wireguard-config", wireguard_config_str);
    v("wireguardConfig", wireguard_config);
    v("noise", fake_packets);
    v("noise-size", fake_packet_size);
    v("noise-delay", fake_packet_delay);
    v("noise-mode", fake_packet_mode);
    v("clean-ip", clean_ip);
    v("clean-port", clean_port);
    v("Account", account);
  }
  friend bool operator==(const WarpOptions&, const WarpOptions&) = default;
};

struct MuxOptions {
  bool enable = false;
  bool padding = true;
  int64_t max_streams = 8;
  std::string protocol = "h2mux";

  template <class V>
  void Fields(V& v) {
    v("enable", enable);
    v("padding", padding);
    v("max-streams", max_streams);
    v("protocol", protocol);
  }
  friend bool operator==(const MuxOptions&, const MuxOptions&) = default;
};

struct TLSTricks {
  bool enable_fragment = false;
  std::string fragment_size = "10-100";    // bytes, "a-b"
  std::string fragment_sleep = "50-200";   // milliseconds, "a-b"
  bool mixed_sni_case = false;
  bool enable_padding = false;
  std::string padding_size = "1200-1500";  // bytes, "a-b"

  template <class V>
  void Fields(V& v) {
    v("enable-fragment", enable_fragment);
    v("fragment-size", fragment_size);
    v("fragment-sleep", fragment_sleep);
    v("mixed-sni-case", mixed_sni_case);
    v("enable-padding", enable_padding);
    v("padding-size", padding_size);
  }
  friend bool operator==(const TLSTricks&, const TLSTricks&) = default;
};

// Embedded: keys at the top level.
struct DNSOptions {
  std::string remote_dns_address = "1.1.1.1";
  tarvex::option::DomainStrategy remote_dns_domain_strategy;
  std::string direct_dns_address = "1.1.1.1";
  tarvex::option::DomainStrategy direct_dns_domain_strategy;
  bool independent_dns_cache = false;
  bool enable_fake_dns = false;
  bool enable_dns_routing = false;

  template <class V>
  void Fields(V& v) {
    v("remote-dns-address", remote_dns_address);
    v("remote-dns-domain-strategy", remote_dns_domain_strategy);
    v("direct-dns-address", direct_dns_address);
    v("direct-dns-domain-strategy", direct_dns_domain_strategy);
    v("independent-dns-cache", independent_dns_cache);
    v("enable-fake-dns", enable_fake_dns);
    v("enable-dns-routing", enable_dns_routing);
  }
  friend bool operator==(const DNSOptions&, const DNSOptions&) = default;
};

// Embedded: keys at the top level.
struct InboundOptions {
  bool enable_tun = false;
  bool enable_tun_service = false;
  bool set_system_proxy = false;
  uint16_t mixed_port = 12334;
  uint16_t tproxy_port = 12335;
  uint16_t local_dns_port = 16450;
  uint32_t mtu = 9000;
  bool strict_route = true;
  std::string tun_stack = "mixed";

  template <class V>
  void Fields(V& v) {
    v("enable-tun", enable_tun);
    v("enable-tun-service", enable_tun_service);
    v("set-system-proxy", set_system_proxy);
    v("mixed-port", mixed_port);
    v("tproxy-port", tproxy_port);
    v("local-dns-port", local_dns_port);
    v("mtu", mtu);
    v("strict-route", strict_route);
    v("tun-implementation", tun_stack);
  }
  friend bool operator==(const InboundOptions&, const InboundOptions&) = default;
};

// The default connectivity-check URL: plain HTTP, the root of a host that answers quickly.
inline constexpr char kDefaultConnectionTestUrl[] = "http://cp.cloudflare.com/";

// Embedded: keys at the top level.
struct URLTestOptions {
  std::string connection_test_url = kDefaultConnectionTestUrl;
  DurationInSeconds url_test_interval{600};

  template <class V>
  void Fields(V& v) {
    v("connection-test-url", connection_test_url);
    v("url-test-interval", url_test_interval);
  }
  friend bool operator==(const URLTestOptions&, const URLTestOptions&) = default;
};

// Embedded: keys at the top level.
struct RouteOptions {
  bool resolve_destination = false;
  tarvex::option::DomainStrategy ipv6_mode;
  bool bypass_lan = false;
  bool allow_connection_from_lan = false;
  bool block_quic = false;

  template <class V>
  void Fields(V& v) {
    v("resolve-destination", resolve_destination);
    v("ipv6-mode", ipv6_mode);
    v("bypass-lan", bypass_lan);
    v("allow-connection-from-lan", allow_connection_from_lan);
    v("block-quic", block_quic);
  }
  friend bool operator==(const RouteOptions&, const RouteOptions&) = default;
};

struct QuarnVPNOptions {
  bool enable_full_config = false;
  std::string log_level = "warn";
  std::string log_file = "data/box.log";
  bool enable_clash_api = true;
  uint16_t clash_api_port = 16756;
  std::string clash_api_secret;  // empty: a random secret per build
  std::string region = "other";
  bool block_ads = false;
  bool use_xray_core_when_possible = false;
  std::vector<::config::Rule> rules;
  WarpOptions warp;
  WarpOptions warp2;
  MuxOptions mux;
  TLSTricks tls_tricks;
  bool enable_ntp = true;
  bool force_hysteria2_obfs = false;
  DNSOptions dns;
  InboundOptions inbound;
  URLTestOptions url_test;
  RouteOptions route;

  template <class V>
  void Fields(V& v) {
    v("enable-full-config", enable_full_config);
    v("log-level", log_level);
    v("log-file", log_file);
    v("enable-clash-api", enable_clash_api);
    v("clash-api-port", clash_api_port);
    v("web-secret", clash_api_secret);
    v("region", region);
    v("block-ads", block_ads);
    v("use-xray-core-when-possible", use_xray_core_when_possible);
    v("rules", rules);
    v("warp", warp);
    v("warp2", warp2);
    v("mux", mux);
    v("tls-tricks", tls_tricks);
    v("enable-ntp", enable_ntp);
    v("force-hysteria2-obfs", force_hysteria2_obfs);
    v.Embed(dns);
    v.Embed(inbound);
    v.Embed(url_test);
    v.Embed(route);
  }
};

// A new record with every default.
QuarnVPNOptions DefaultQuarnVPNOptions();

// Lays a settings JSON text over `base` (normally a fresh default record). An empty text
// changes nothing. A non-empty `wireguard-config` text of `warp` or `warp2` is decoded again
// into that group's `wireguardConfig`, over what the object gave. Failures:
//   "quarnvpn options: nil base"
//   "quarnvpn options: decode settings json: <reader's message>"
//   "quarnvpn options: decode warp2.wireguard-config: <reader's message>"
// On failure `base` may already hold part of the text.
tarvex::Status ApplyQuarnVPNOptionsJSON(QuarnVPNOptions* base, std::string_view text);

}  // namespace core::v2::config
