#pragma once

// The DNS side this build carries until the DNS router with its rules takes its place.

#include <memory>

#include "tarvex/route/components.h"

namespace tarvex::route {

// A DNS side without DNS rules: one DNS client sends every request to one server, the first of
// the `dns` block (dialing through its `detour`, else the router's default outbound), or the
// operating system's resolver when the block names none. DNS rules are refused ("parse dns
// rule[0]: DNS rules are not included in this build"); there is no reverse mapping. IPv4
// answers in 10.10.0.0/16 are dropped from lookups ("lookup <name>: empty result" when nothing
// is left).
Result<std::unique_ptr<DNSRouter>> NewSimpleDNSRouter(const DNSRouterArgs& args);

}  // namespace tarvex::route
