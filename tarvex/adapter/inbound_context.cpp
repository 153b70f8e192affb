/*
 * Clears the rule-match cache of a connection record and moves its addresses to and from the
 * protocol libraries' metadata.
 */
#include "tarvex/adapter/inbound_context.h"

namespace tarvex::adapter {

void ResetRuleCache(InboundContext& metadata) {
  metadata.ip_cidr_match_source = false;
  metadata.ip_cidr_accept_empty = false;
  metadata.source_address_match = false;
  metadata.source_port_match = false;
  metadata.destination_address_match = false;
  metadata.destination_port_match = false;
  metadata.did_match = false;
}

ConnectionMetadata UpstreamMetadata(const InboundContext& metadata) {
  // The braces fill the fields in declaration order, so `{}` is the protocol; reordering
  // `ConnectionMetadata` would break this.
  return ConnectionMetadata{{}, metadata.source, metadata.destination};
}

void ApplyUpstreamMetadata(InboundContext& metadata, const ConnectionMetadata& upstream) {
  if (upstream.source.IsValid()) metadata.source = upstream.source;
  if (upstream.destination.IsValid()) metadata.destination = upstream.destination;
}

}  // namespace tarvex::adapter
