#pragma once

// The per-connection record that travels with every connection from the inbound through
// routing and DNS to the outbound, and the small records it refers to.
//
// `InboundContext` is a plain value: it is copied when handed from one part to the next, and a
// part that changes it changes its own copy. The one shared record is the one a context holds
// (see context.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarvex/common/netip.h"

namespace tarvex::adapter {

// The owner of one connection, as the process searcher finds it.
struct ProcessInfo {
  // Full path of the executable, or one of the kernel names ":System Idle Process" and
  // ":System".
  std::string process_path;
  // The package name on platforms that have packages; empty on desktop systems.
  std::string package_name;
  // The owner's user name, when known.
  std::string user;
  // The owner's user id; -1 when absent.
  int32_t user_id = -1;
};

// The accepting inbound's connection-handling keys (made from the options record by
// `FromOptions`, inbound_options.h).
struct InboundOptions {
  bool sniff = false;
  bool sniff_override_destination = false;
  // Zero: the sniffers' default.
  std::chrono::nanoseconds sniff_timeout{0};
  // The code of an `option::DomainStrategy`: 0 as_is, 1 prefer_ipv4, 2 prefer_ipv6,
  // 3 ipv4_only, 4 ipv6_only.
  uint8_t domain_strategy = 0;
  bool udp_disable_domain_unmapping = false;

  friend bool operator==(const InboundOptions&, const InboundOptions&) = default;
};

struct InboundContext {
  // Tag of the inbound that accepted the connection (the detour's tag once one is followed).
  std::string inbound;
  // Type keyword of that inbound.
  std::string inbound_type;
  // 0 while not determined, 4 or 6: the family of the destination (or of a DNS query).
  uint8_t ip_version = 0;
  // "tcp" or "udp".
  std::string network;
  // The client's address.
  Destination source;
  // Where the client wants to go.
  Destination destination;
  // Authenticated user name of a server inbound.
  std::string user;
  // Tag of the outbound on whose behalf a dial or lookup runs.
  std::string outbound;

  // Sniffed protocol name ("tls", "http", "quic", ...).
  std::string protocol;
  // Sniffed or queried domain.
  std::string domain;
  // Sniffed client kind of a QUIC ClientHello.
  std::string client;
  // Opaque state the QUIC sniffer keeps between two packets; shared by copies of the record.
  std::shared_ptr<void> sniff_context;

  // The accepting inbound's `detour`; cleared when followed.
  std::string inbound_detour;
  // The inbound the connection came from before a detour.
  std::string last_inbound;
  // The destination before rewriting (the listening socket's local address, the fake address).
  Destination origin_destination;
  InboundOptions inbound_options;
  // Resolved addresses of the destination, or the answer addresses of a DNS lookup.
  std::vector<IPAddr> destination_addresses;

  // Cached GeoIP country codes of the source and of the destination.
  std::string source_geoip_code;
  std::string geoip_code;
  // Owning process of the connection, or null.
  std::shared_ptr<const ProcessInfo> process_info;
  // DNS question type (1 A, 28 AAAA, 65 HTTPS).
  uint16_t query_type = 0;
  // The destination was a fake address.
  bool fake_ip = false;

  // The rule-match cache: lets the conditions of a rule and of the rule sets it references
  // share one result per condition group. Cleared by `ResetRuleCache` before each rule.
  //
  // IP-CIDR items of the rule set being matched test the source instead of the destination.
  bool ip_cidr_match_source = false;
  // IP-CIDR items of the rule set being matched accept when no destination address is known.
  bool ip_cidr_accept_empty = false;
  bool source_address_match = false;
  bool source_port_match = false;
  bool destination_address_match = false;
  bool destination_port_match = false;
  // Some condition other than a rule-set reference was evaluated for the rule being matched.
  bool did_match = false;
  // Skip the destination IP-CIDR group (set by DNS-rule matching for the time of one match);
  // not part of the cache that `ResetRuleCache` clears.
  bool ignore_destination_ip_cidr_match = false;
};

// Clears the seven rule-match cache fields; `fake_ip` and `ignore_destination_ip_cidr_match`
// stay as they are.
void ResetRuleCache(InboundContext& metadata);

// The protocol libraries' record of a handed-over connection.
struct ConnectionMetadata {
  std::string protocol;
  Destination source;
  Destination destination;
};

// An empty protocol, the record's `source` and its `destination`.
ConnectionMetadata UpstreamMetadata(const InboundContext& metadata);

// Takes the addresses of a handed-over connection into `metadata`: the call's source replaces
// `source` only when it is valid, the call's destination replaces `destination` only when it is
// valid; every other field stays.
void ApplyUpstreamMetadata(InboundContext& metadata, const ConnectionMetadata& upstream);

}  // namespace tarvex::adapter
