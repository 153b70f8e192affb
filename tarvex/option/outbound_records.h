/*
 * Holds the settings of each outbound type as plain members with defaults, and pairs every member
 * with its JSON key in a `Fields` template. A visitor passed to `Fields` walks that list, so the
 * same list serves reading and writing, and a member left out of it is reached by neither. `Embed`
 * puts the keys of a shared block at the level of the record's own keys. The records store what
 * they are given; choosing between overlapping keys is left to the code that uses them.
 */
#pragma once

// The per-type records of outbound entries (type keywords in `OutboundTypes()`; "block" and
// "dns" select no record, "custom" a FreeForm). Every record that dials carries the dialer
// block first and, when it names one server, the server block after it; records with a `tls`
// key keep it through OutboundTLSOptionsContainer.
//
// TorOutboundOptions names a program (`executable_path`, `extra_args`) and a folder
// (`data_directory`); SSHOutboundOptions a key file (`private_key_path`). They are read as the
// document gives them: whoever starts the program or opens the file decides whether to trust
// them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarvex/common/netip.h"
#include "tarvex/option/bytes.h"
#include "tarvex/option/codec.h"
#include "tarvex/option/shared_blocks.h"
#include "tarvex/option/tls.h"
#include "tarvex/option/types.h"
#include "tarvex/option/users.h"
#include "tarvex/option/v2ray_transport.h"

namespace tarvex::option {

// Has no server block, so `TakeServerOptions` on a direct outbound gives false; the override keys
// are fields of this record and are not reached that way.
struct DirectOutboundOptions : DialerBlock {
  std::string override_address;
  // 0 doubles as "not given": a document with `"override_port": 0` and one without the key leave
  // the same value here.
  uint16_t override_port = 0;
  uint8_t proxy_protocol = 0;

  template <class V>
  void Fields(V& v) {
    // `dialer` is inherited from DialerBlock, just as `server` and `tls` in the records below come
    // from their bases, which is why none of them is declared beside the other members.
    v.Embed(dialer);
    v("override_address", override_address);
    v("override_port", override_port);
    v("proxy_protocol", proxy_protocol);
  }
};

struct SocksOutboundOptions : DialerBlock, ServerBlock {
  // Text here, while `version` in ShadowTLSOutboundOptions is a number; an empty string means that
  // no version was given.
  std::string version;
  std::string username;
  std::string password;
  NetworkList network;
  // The optional keeps a missing key apart from a block that is present but holds only default
  // values. The optional multiplex, transport and relay blocks in the later records work the same
  // way.
  std::optional<UDPOverTCPOptions> udp_over_tcp;

  template <class V>
  void Fields(V& v) {
    v.Embed(dialer);
    v.Embed(server);
    v("version", version);
    v("username", username);
    v("password", password);
    v("network", network);
    v("udp_over_tcp", udp_over_tcp);
  }
};

struct HTTPOutboundOptions : DialerBlock, ServerBlock, OutboundTLSOptionsContainer {
  std::string username;
  std::string password;
  std::string path;
  HTTPHeader headers;

  template <class V>
  void Fields(V& v) {
    v.Embed(dialer);
    v.Embed(server);
    // Neither credential carries kAlwaysWrite, so an entry without a login is written without
    // these two keys.
    v("username", username);
    v("password", password);
    v("tls", tls);
    v("path", path);
    v("headers", headers);
  }
};

struct ShadowsocksOutboundOptions : DialerBlock, ServerBlock {
  std::string method;
  std::string password;
  std::string plugin;
  std::string plugin_opts;
  NetworkList network;
  std::optional<UDPOverTCPOptions> udp_over_tcp;
  std::optional<OutboundMultiplexOptions> multiplex;

  template <class V>
  void Fields(V& v) {
    v.Embed(dialer);
    v.Embed(server);
    // kAlwaysWrite keeps the key in the output even when the value is empty, as `"method": ""`.
    // Fields without the flag, such as `plugin`, drop out when empty.
    v("method", method, kAlwaysWrite);
    v("password", password, kAlwaysWrite);
    v("plugin", plugin);
    v("plugin_opts", plugin_opts);
    v("network", network);
    v("udp_over_tcp", udp_over_tcp);
    v("multiplex", multiplex);
  }
};

struct VMessOutboundOptions : DialerBlock, ServerBlock, OutboundTLSOptionsContainer {
  std::string uuid;
  std::string security;
  int32_t alter_id = 0;
  bool global_padding = false;
  bool authenticated_length = false;
  NetworkList network;
  // A plain string, so an empty value and a missing key cannot be told apart here;
  // VLESSOutboundOptions uses an optional for the same key.
  std::string packet_encoding;
  std::optional<OutboundMultiplexOptions> multiplex;
  std::optional<V2RayTransportOptions> transport;

  template <class V>
  void Fields(V& v) {
    v.Embed(dialer);
    v.Embed(server);
    v("uuid", uuid, kAlwaysWrite);
    v("security", security, kAlwaysWrite);
    // Left out when 0, so an entry read with an explicit `"alter_id": 0` is written back without
    // the key.
    v("alter_id", alter_id);
    v("global_padding", global_padding);
    v("authenticated_length", authenticated_length);
    v("network", network);
    v("tls", tls);
    v("packet_encoding", packet_encoding);
    v("multiplex", multiplex);
    v("transport", transport);
  }
};

struct TrojanOutboundOptions : DialerBlock, ServerBlock, OutboundTLSOptionsContainer {
  std::string password;
  NetworkList network;
  std::optional<OutboundMultiplexOptions> multiplex;
  std::optional<V2RayTransportOptions> transport;

  template <class V>
  void Fields(V& v) {
    v.Embed(dialer);
    v.Embed(server);
    // The one key of this record's own that is written even when empty; the others appear only
    // when they hold something.
    v("password", password, kAlwaysWrite);
    v("network", network);
    v("tls", tls);
    v("multiplex", multiplex);
    v("transport", transport);
  }
};

// The server block comes after the peers: it names the single peer of the older form.
struct WireGuardOutboundOptions : DialerBlock, ServerBlock {
  bool system_interface = false;
  bool gso = false;
  std::string interface_name;
  Listable<IPPrefix> local_address;
  std::string private_key;
  // The list form of the peers. The server block with `peer_public_key` describes one peer
  // instead, and the record can hold both forms at once without merging them.
  std::vector<WireGuardPeer> peers;
  std::string peer_public_key;
  std::string pre_shared_key;
  Bytes reserved;
  int32_t workers = 0;
  uint32_t mtu = 0;
  NetworkList network;
  std::optional<TurnRelayOptions> turn_relay;
  // This value and the three after it stay raw text; the record neither splits them nor turns them
  // into numbers, so whoever uses them has to parse them.
  std::string fake_packets;
  std::string fake_packets_size;
  std::string fake_packets_delay;
  std::string fake_packets_mode;

  template <class V>
  void Fields(V& v) {
    v.Embed(dialer);
    v("system_interface", system_interface);
    v("gso", gso);
    v("interface_name", interface_name);
    v("local_address", local_address, kAlwaysWrite);
    v("private_key", private_key, kAlwaysWrite);
    v("peers", peers);
    v.Embed(server);
    // Always written, even for an entry that lists its peers under `peers`: such an entry is
    // written with `"peer_public_key": ""` beside the list.
    v("peer_public_key", peer_public_key, kAlwaysWrite);
    v("pre_shared_key", pre_shared_key);
    v("reserved", reserved);
    v("workers", workers);
    v("mtu", mtu);
    v("network", network);
    v("turn_relay", turn_relay);
    v("fake_packets", fake_packets);
    v("fake_packets_size", fake_packets_size);
    v("fake_packets_delay", fake_packets_delay);
    v("fake_packets_mode", fake_packets_mode);
  }
};

struct HysteriaOutboundOptions : DialerBlock, ServerBlock, OutboundTLSOptionsContainer {
  // Each direction has a text key and a number key. An entry giving both `up` and `up_mbps` keeps
  // both values, and the record sets no precedence between them.
  std::string up;
  int32_t up_mbps = 0;
  std::string down;
  int32_t down_mbps = 0;
  // A plain string, whereas Hysteria2OutboundOptions keeps a Hysteria2Obfs under the same key, so
  // a value valid for one type need not fit the other.
  std::string obfs;
  // `auth` holds bytes and `auth_str` text under separate keys; filling one does not fill the
  // other.
  Bytes auth;
  std::string auth_str;
  // Both windows are 64 bits wide, and 0 means that the key was not given; no other default is put
  // in here.
  uint64_t recv_window_conn = 0;
  uint64_t recv_window = 0;
  bool disable_mtu_discovery = false;
  NetworkList network;
  std::optional<TurnRelayOptions> turn_relay;

  template <class V>
  void Fields(V& v) {
    v.Embed(dialer);
    v.Embed(server);
    v("up", up);
    v("up_mbps", up_mbps);
    v("down", down);
    v("down_mbps", down_mbps);
    v("obfs", obfs);
    v("auth", auth);
    v("auth_str", auth_str);
    v("recv_window_conn", recv_window_conn);
    v("recv_window", recv_window);
    v("disable_mtu_discovery", disable_mtu_discovery);
    v("network", network);
    v("tls", tls);
    v("turn_relay", turn_relay);
  }
};

struct TorOutboundOptions : DialerBlock {
  std::string executable_path;  // a program to start: outside input, see the file comment
  // One string per argument, in document order, so an argument containing spaces stays whole as
  // long as the list is never joined into one command line.
  std::vector<std::string> extra_args;
  std::string data_directory;
  // A std::map holds each name once and walks the names in sorted order, so the order in which the
  // document lists them is lost.
  std::map<std::string, std::string> torrc;

  template <class V>
  void Fields(V& v) {
    v.Embed(dialer);
    v("executable_path", executable_path);
    v("extra_args", extra_args);
    v("data_directory", data_directory);
    v("torrc", torrc);
  }
};

struct SSHOutboundOptions : DialerBlock, ServerBlock {
  std::string user;
  std::string password;
  // The key can be given inline here or through `private_key_path`. Both members are kept if both
  // keys are present, and the record does not open the file.
  Listable<std::string> private_key;
  std::string private_key_path;
  std::string private_key_passphrase;
  Listable<std::string> host_key;
  Listable<std::string> host_key_algorithms;
  std::string client_version;
  std::optional<UDPOverTCPOptions> udp_over_tcp;

  template <class V>
  void Fields(V& v) {
    v.Embed(dialer);
    v.Embed(server);
    v("user", user);
    v("password", password);
    v("private_key", private_key);
    v("private_key_path", private_key_path);
    v("private_key_passphrase", private_key_passphrase);
    v("host_key", host_key);
    v("host_key_algorithms", host_key_algorithms);
    v("client_version", client_version);
    v("udp_over_tcp", udp_over_tcp);
  }
};

struct ShadowTLSOutboundOptions : DialerBlock, ServerBlock, OutboundTLSOptionsContainer {
  // 0 means that no version was given. It is kept as 0 and not replaced by a real version number,
  // so the user of the record must handle it.
  int32_t version = 0;
  std::string password;

  template <class V>
  void Fields(V& v) {
    v.Embed(dialer);
    v.Embed(server);
    v("version", version);
    v("password", password);
    v("tls", tls);
  }
};

struct ShadowsocksROutboundOptions : DialerBlock, ServerBlock {
  std::string method;
  std::string password;
  // `obfs` and `protocol` each have a separate parameter string. The pairs are not tied together:
  // a parameter is kept even when the name it belongs to is empty.
  std::string obfs;
  std::string obfs_param;
  std::string protocol;
  std::string protocol_param;
  NetworkList network;

  template <class V>
  void Fields(V& v) {
    v.Embed(dialer);
    v.Embed(server);
    v("method", method, kAlwaysWrite);
    v("password", password, kAlwaysWrite);
    v("obfs", obfs);
    v("obfs_param", obfs_param);
    v("protocol", protocol);
    v("protocol_param", protocol_param);
    v("network", network);
  }
};

struct VLESSOutboundOptions : DialerBlock, ServerBlock, OutboundTLSOptionsContainer {
  std::string uuid;
  std::string flow;
  NetworkList network;
  std::optional<OutboundMultiplexOptions> multiplex;
  std::optional<V2RayTransportOptions> transport;
  std::optional<std::string> packet_encoding;  // absent when not given

  template <class V>
  void Fields(V& v) {
    v.Embed(dialer);
    v.Embed(server);
    v("uuid", uuid, kAlwaysWrite);
    v("flow", flow);
    v("network", network);
    v("tls", tls);
    v("multiplex", multiplex);
    v("transport", transport);
    // Because the member is an optional, an explicit `"packet_encoding": ""` can be held as a
    // present, empty value, distinct from a missing key.
    v("packet_encoding", packet_encoding);
  }
};

struct TUICOutboundOptions : DialerBlock, ServerBlock, OutboundTLSOptionsContainer {
  std::string uuid;
  std::string password;
  std::string congestion_control;
  // `udp_relay_mode` and `udp_over_stream` are independent members: setting one leaves the other
  // as it was given.
  std::string udp_relay_mode;
  bool udp_over_stream = false;
  bool zero_rtt_handshake = false;
  Duration heartbeat;
  NetworkList network;
  std::optional<TurnRelayOptions> turn_relay;

  template <class V>
  void Fields(V& v) {
    v.Embed(dialer);
    v.Embed(server);
    // Not forced into the output, unlike `uuid` in the VMess and VLESS records: an empty one is
    // left out.
    v("uuid", uuid);
    v("password", password);
    v("congestion_control", congestion_control);
    v("udp_relay_mode", udp_relay_mode);
    v("udp_over_stream", udp_over_stream);
    v("zero_rtt_handshake", zero_rtt_handshake);
    v("heartbeat", heartbeat);
    v("network", network);
    v("tls", tls);
    v("turn_relay", turn_relay);
  }
};

struct Hysteria2OutboundOptions : DialerBlock, ServerBlock, OutboundTLSOptionsContainer {
  // The rates exist only as numbers here; the text keys `up` and `down` of HysteriaOutboundOptions
  // are not fields of this record.
  int32_t up_mbps = 0;
  int32_t down_mbps = 0;
  std::optional<Hysteria2Obfs> obfs;
  std::string password;
  NetworkList network;
  bool brutal_debug = false;
  std::optional<TurnRelayOptions> turn_relay;

  template <class V>
  void Fields(V& v) {
    v.Embed(dialer);
    v.Embed(server);
    v("up_mbps", up_mbps);
    v("down_mbps", down_mbps);
    v("obfs", obfs);
    v("password", password);
    v("network", network);
    v("tls", tls);
    v("brutal_debug", brutal_debug);
    v("turn_relay", turn_relay);
  }
};

// Refers to other outbounds by name and does not dial itself. With neither a dialer nor a server
// block, the Take and Replace methods of `Outbound` all give false for it.
struct SelectorOutboundOptions {
  std::vector<std::string> outbounds;
  std::string default_;  // key `default`
  bool interrupt_exist_connections = false;

  template <class V>
  void Fields(V& v) {
    // An empty list is still written, so the output shows that the group has no members instead of
    // hiding the key.
    v("outbounds", outbounds, kAlwaysWrite);
    // `default` is a C++ keyword and cannot name a member, hence the trailing underscore; the key
    // string must stay without it.
    v("default", default_);
    v("interrupt_exist_connections", interrupt_exist_connections);
  }
};

// Like the selector, a group without dialer or server block; its members are given in `outbounds`.
struct URLTestOutboundOptions {
  std::vector<std::string> outbounds;
  // `url` and `urls` are two separate keys. The single address is not added to the list, so code
  // using the record has to look at both.
  std::string url;
  std::vector<std::string> urls;
  Duration interval;
  // 16 bits wide, so it holds 0 to 65535, and 0 also stands for a missing key.
  uint16_t tolerance = 0;
  Duration idle_timeout;
  bool interrupt_exist_connections = false;

  template <class V>
  void Fields(V& v) {
    v("outbounds", outbounds, kAlwaysWrite);
    v("url", url);
    v("urls", urls);
    v("interval", interval);
    v("tolerance", tolerance);
    v("idle_timeout", idle_timeout);
    v("interrupt_exist_connections", interrupt_exist_connections);
  }
};

// `xray_fragment`: the fragment settings of the Xray format; every key always written.
struct XrayFragmentOptions {
  std::string packets;
  std::string length;
  // Text, unlike the Duration `interval` of URLTestOutboundOptions, so it is carried through
  // without being converted to a time.
  std::string interval;
  std::string host1_header;
  std::string host1_domain;
  std::string host2_header;
  std::string host2_domain;

  template <class V>
  void Fields(V& v) {
    v("packets", packets, kAlwaysWrite);
    v("length", length, kAlwaysWrite);
    v("interval", interval, kAlwaysWrite);
    v("host1_header", host1_header, kAlwaysWrite);
    v("host1_domain", host1_domain, kAlwaysWrite);
    v("host2_header", host2_header, kAlwaysWrite);
    v("host2_domain", host2_domain, kAlwaysWrite);
  }
};

// Carries the dialer block but no server block, so a server named inside the free-form parts is
// out of reach of `TakeServerOptions`.
struct XrayOutboundOptions : DialerBlock {
  NetworkList network;
  std::optional<UDPOverTCPOptions> udp_over_tcp;
  FreeForm xconfig;  // a whole configuration in the Xray format
  bool xdebug = false;
  // Free-form like `xconfig`: the keys inside are not matched against any field list in this file.
  FreeForm xray_outbound_raw;
  // The optional alone decides whether the block is written. A present block with seven empty
  // strings still writes seven keys, while an empty optional writes no `xray_fragment` at all.
  std::optional<XrayFragmentOptions> xray_fragment;
  std::optional<std::string> xray_loglevel;  // absent when not given

  template <class V>
  void Fields(V& v) {
    v.Embed(dialer);
    v("network", network);
    v("udp_over_tcp", udp_over_tcp);
    v("xconfig", xconfig);
    v("xdebug", xdebug);
    v("xray_outbound_raw", xray_outbound_raw);
    v("xray_fragment", xray_fragment);
    v("xray_loglevel", xray_loglevel);
  }
};

}  // namespace tarvex::option
