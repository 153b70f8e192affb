/*
 * Holds the options records that the inbound type keywords select, and describes the JSON form of
 * each through a `Fields` template. `Fields` hands the visitor each key with a reference to its
 * member, so one listing serves both reading and writing, and the order of the calls is the order
 * of the written keys. `v.Embed` merges a nested block's keys into the record's own level. A
 * member that is not listed in `Fields` is neither read nor written. The records only store
 * values: they make no checks across keys, so whoever uses a record has to interpret its zero and
 * empty members.
 */
#pragma once

// The per-type records of inbound entries (type keywords in `InboundTypes()`). Every record but
// TUN carries the listen block first; records with a `tls` key keep it through
// InboundTLSOptionsContainer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarvex/common/netip.h"
#include "tarvex/option/codec.h"
#include "tarvex/option/listen.h"
#include "tarvex/option/shared_blocks.h"
#include "tarvex/option/tls.h"
#include "tarvex/option/types.h"
#include "tarvex/option/users.h"
#include "tarvex/option/v2ray_transport.h"

namespace tarvex::option {

// Does not derive from ListenBlock, so it does not satisfy ListenOptionsWrapper: generic code
// cannot take or replace a listen block here. The keys it shares with that block, `udp_timeout`
// and the inbound-handling keys, are therefore declared by the record itself.
struct TunInboundOptions {
  std::string interface_name;
  uint32_t mtu = 0;
  bool gso = false;
  Listable<IPPrefix> address;
  bool auto_route = false;
  int32_t iproute2_table_index = 0;
  int32_t iproute2_rule_index = 0;
  bool auto_redirect = false;
  FwMark auto_redirect_input_mark;
  FwMark auto_redirect_output_mark;
  bool strict_route = false;
  Listable<IPPrefix> route_address;
  Listable<std::string> route_address_set;
  Listable<IPPrefix> route_exclude_address;
  Listable<std::string> route_exclude_address_set;
  Listable<std::string> include_interface;
  Listable<std::string> exclude_interface;
  Listable<uint32_t> include_uid;
  // Ranges are kept as text beside the numeric uid lists. Nothing here parses them, so a malformed
  // range is not noticed by this record.
  Listable<std::string> include_uid_range;
  Listable<uint32_t> exclude_uid;
  Listable<std::string> exclude_uid_range;
  Listable<int64_t> include_android_user;
  Listable<std::string> include_package;
  Listable<std::string> exclude_package;
  bool endpoint_independent_nat = false;
  UDPTimeoutCompat udp_timeout;
  std::string stack;
  std::optional<TunPlatformOptions> platform;
  InboundOptions inbound_options;
  // Older per-family address keys, still read and written.
  Listable<IPPrefix> inet4_address;
  // The per-family lists are not folded into `address` or the `route_*` lists. One document can
  // fill both forms, so code that uses this record has to look at both.
  Listable<IPPrefix> inet6_address;
  Listable<IPPrefix> inet4_route_address;
  Listable<IPPrefix> inet6_route_address;
  Listable<IPPrefix> inet4_route_exclude_address;
  Listable<IPPrefix> inet6_route_exclude_address;

  template <class V>
  void Fields(V& v) {
    v("interface_name", interface_name);
    v("mtu", mtu);
    v("gso", gso);
    v("address", address);
    v("auto_route", auto_route);
    v("iproute2_table_index", iproute2_table_index);
    v("iproute2_rule_index", iproute2_rule_index);
    v("auto_redirect", auto_redirect);
    v("auto_redirect_input_mark", auto_redirect_input_mark);
    v("auto_redirect_output_mark", auto_redirect_output_mark);
    v("strict_route", strict_route);
    v("route_address", route_address);
    v("route_address_set", route_address_set);
    v("route_exclude_address", route_exclude_address);
    v("route_exclude_address_set", route_exclude_address_set);
    v("include_interface", include_interface);
    v("exclude_interface", exclude_interface);
    v("include_uid", include_uid);
    v("include_uid_range", include_uid_range);
    v("exclude_uid", exclude_uid);
    v("exclude_uid_range", exclude_uid_range);
    v("include_android_user", include_android_user);
    v("include_package", include_package);
    v("exclude_package", exclude_package);
    v("endpoint_independent_nat", endpoint_independent_nat);
    v("udp_timeout", udp_timeout);
    v("stack", stack);
    v("platform", platform);
    // Puts `sniff`, `domain_strategy` and the other inbound-handling keys at the top level of the
    // entry, written between `platform` and the older address keys.
    v.Embed(inbound_options);
    v("inet4_address", inet4_address);
    v("inet6_address", inet6_address);
    v("inet4_route_address", inet4_route_address);
    v("inet6_route_address", inet6_route_address);
    v("inet4_route_exclude_address", inet4_route_exclude_address);
    v("inet6_route_exclude_address", inet6_route_exclude_address);
  }
};

// Deriving from ListenBlock only supplies the member and its access operations. Each `Fields` must
// still embed `listen`, or keys such as `listen_port` would be refused as unknown on reading and
// lost on writing.
struct RedirectInboundOptions : ListenBlock {
  template <class V>
  void Fields(V& v) {
    // `listen` here is the whole block. The JSON key `listen` is the address inside it,
    // `listen.listen`.
    v.Embed(listen);
  }
};

struct TProxyInboundOptions : ListenBlock {
  NetworkList network;

  template <class V>
  void Fields(V& v) {
    v.Embed(listen);
    v("network", network);
  }
};

struct DirectInboundOptions : ListenBlock {
  NetworkList network;
  std::string override_address;
  // A number that does not fit 16 bits is refused on reading: 70000 fails with "cannot unmarshal
  // number 70000 into uint16". An absent key leaves 0.
  uint16_t override_port = 0;

  template <class V>
  void Fields(V& v) {
    v.Embed(listen);
    v("network", network);
    v("override_address", override_address);
    v("override_port", override_port);
  }
};

struct SocksInboundOptions : ListenBlock {
  std::vector<AuthUser> users;

  template <class V>
  void Fields(V& v) {
    v.Embed(listen);
    v("users", users);
  }
};

// The record of both "http" and "mixed".
struct HTTPMixedInboundOptions : ListenBlock, InboundTLSOptionsContainer {
  // The record does not know which of its two keywords selected it; that stays in the entry's
  // `type`. So `set_system_proxy` is accepted for both.
  std::vector<AuthUser> users;
  bool set_system_proxy = false;

  template <class V>
  void Fields(V& v) {
    v.Embed(listen);
    v("users", users);
    v("set_system_proxy", set_system_proxy);
    v("tls", tls);
  }
};

struct ShadowsocksInboundOptions : ListenBlock {
  NetworkList network;
  std::string method;
  std::string password;
  std::vector<ShadowsocksUser> users;
  std::vector<ShadowsocksDestination> destinations;
  // As an optional, an absent block stays distinct from an empty one: `"multiplex":{}` gives a
  // present block holding its defaults.
  std::optional<InboundMultiplexOptions> multiplex;

  template <class V>
  void Fields(V& v) {
    v.Embed(listen);
    v("network", network);
    // The flag keeps `method` in the written text even when it is empty, while an empty `password`
    // is left out.
    v("method", method, kAlwaysWrite);
    v("password", password);
    v("users", users);
    v("destinations", destinations);
    v("multiplex", multiplex);
  }
};

struct VMessInboundOptions : ListenBlock, InboundTLSOptionsContainer {
  std::vector<VMessUser> users;
  std::optional<InboundMultiplexOptions> multiplex;
  // A present transport must name a known type. `{"type":""}` already fails on reading with
  // "unknown transport type: ", so a plain connection is expressed by leaving the key out.
  std::optional<V2RayTransportOptions> transport;

  template <class V>
  void Fields(V& v) {
    v.Embed(listen);
    v("users", users);
    v("tls", tls);
    v("multiplex", multiplex);
    v("transport", transport);
  }
};

struct TrojanInboundOptions : ListenBlock, InboundTLSOptionsContainer {
  std::vector<TrojanUser> users;
  std::optional<ServerOptions> fallback;
  // A std::map iterates in key order, so the document's order is lost: entries given as
  // "http/1.1", "h2" are visited as "h2", "http/1.1".
  std::map<std::string, ServerOptions> fallback_for_alpn;
  std::optional<InboundMultiplexOptions> multiplex;
  std::optional<V2RayTransportOptions> transport;

  template <class V>
  void Fields(V& v) {
    v.Embed(listen);
    v("users", users);
    v("tls", tls);
    v("fallback", fallback);
    v("fallback_for_alpn", fallback_for_alpn);
    v("multiplex", multiplex);
    v("transport", transport);
  }
};

struct NaiveInboundOptions : ListenBlock, InboundTLSOptionsContainer {
  std::vector<AuthUser> users;
  NetworkList network;

  template <class V>
  void Fields(V& v) {
    v.Embed(listen);
    v("users", users);
    v("network", network);
    v("tls", tls);
  }
};

struct HysteriaInboundOptions : ListenBlock, InboundTLSOptionsContainer {
  // The text and the number for one direction are separate keys, and both are kept if both are
  // given. Which one wins is not decided here.
  std::string up;
  int32_t up_mbps = 0;
  std::string down;
  int32_t down_mbps = 0;
  std::string obfs;
  std::vector<HysteriaUser> users;
  uint64_t recv_window_conn = 0;
  uint64_t recv_window_client = 0;
  int32_t max_conn_client = 0;
  bool disable_mtu_discovery = false;

  template <class V>
  void Fields(V& v) {
    v.Embed(listen);
    v("up", up);
    v("up_mbps", up_mbps);
    v("down", down);
    v("down_mbps", down_mbps);
    v("obfs", obfs);
    v("users", users);
    v("recv_window_conn", recv_window_conn);
    v("recv_window_client", recv_window_client);
    v("max_conn_client", max_conn_client);
    v("disable_mtu_discovery", disable_mtu_discovery);
    v("tls", tls);
  }
};

// Has no InboundTLSOptionsContainer base and lists no `tls` key, so a `tls` object with content in
// such an entry is an unknown field.
struct ShadowTLSInboundOptions : ListenBlock {
  int32_t version = 0;
  std::string password;
  std::vector<ShadowTLSUser> users;
  ShadowTLSHandshakeOptions handshake;  // held by value: always written
  std::map<std::string, ShadowTLSHandshakeOptions> handshake_for_server_name;
  bool strict_mode = false;

  template <class V>
  void Fields(V& v) {
    v.Embed(listen);
    v("version", version);
    v("password", password);
    v("users", users);
    v("handshake", handshake);
    v("handshake_for_server_name", handshake_for_server_name);
    v("strict_mode", strict_mode);
  }
};

struct VLESSInboundOptions : ListenBlock, InboundTLSOptionsContainer {
  std::vector<VLESSUser> users;
  std::optional<InboundMultiplexOptions> multiplex;
  std::optional<V2RayTransportOptions> transport;

  template <class V>
  void Fields(V& v) {
    v.Embed(listen);
    v("users", users);
    v("tls", tls);
    v("multiplex", multiplex);
    v("transport", transport);
  }
};

struct TUICInboundOptions : ListenBlock, InboundTLSOptionsContainer {
  std::vector<TUICUser> users;
  std::string congestion_control;
  // Durations are read from text with a unit: a bare 30 is refused as a number, and "5" fails for
  // its missing unit.
  Duration auth_timeout;
  bool zero_rtt_handshake = false;
  Duration heartbeat;

  template <class V>
  void Fields(V& v) {
    v.Embed(listen);
    v("users", users);
    v("congestion_control", congestion_control);
    v("auth_timeout", auth_timeout);
    v("zero_rtt_handshake", zero_rtt_handshake);
    v("heartbeat", heartbeat);
    v("tls", tls);
  }
};

struct Hysteria2InboundOptions : ListenBlock, InboundTLSOptionsContainer {
  int32_t up_mbps = 0;
  int32_t down_mbps = 0;
  // An optional block here, whereas the Hysteria record keeps `obfs` as a plain string. The two
  // records cannot be swapped for each other.
  std::optional<Hysteria2Obfs> obfs;
  std::vector<Hysteria2User> users;
  bool ignore_client_bandwidth = false;
  std::string masquerade;
  bool brutal_debug = false;

  template <class V>
  void Fields(V& v) {
    v.Embed(listen);
    v("up_mbps", up_mbps);
    v("down_mbps", down_mbps);
    v("obfs", obfs);
    v("users", users);
    v("ignore_client_bandwidth", ignore_client_bandwidth);
    v("tls", tls);
    v("masquerade", masquerade);
    v("brutal_debug", brutal_debug);
  }
};

}  // namespace tarvex::option
