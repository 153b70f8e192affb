/*
 * Translates an inbound's option values into the plain record that connections carry, unwrapping
 * the timeout to a chrono duration and the strategy to its code.
 */
#include "tarvex/adapter/inbound_options.h"

namespace tarvex::adapter {

InboundOptions FromOptions(const option::InboundOptions& options) {
  InboundOptions out;
  out.sniff = options.sniff;
  out.sniff_override_destination = options.sniff_override_destination;
  out.sniff_timeout = options.sniff_timeout.chrono();
  out.domain_strategy = options.domain_strategy.code();
  out.udp_disable_domain_unmapping = options.udp_disable_domain_unmapping;
  return out;
}

}  // namespace tarvex::adapter
