#pragma once

// The DNS side this build carries until the DNS router with its rules takes its place.

#include <memory>

#include "tarvex/route/components.h"

namespace tarvex::route {

// A DNS side without DNS rules: every request goes to one server. DNS rules are refused
// ("parse dns rule[0]: DNS rules are not included in this build"); exchanges of whole messages
// fail with "DNS exchange is not included in this build"; lookups resolve with the operating
// system's resolver.
Result<std::unique_ptr<DNSRouter>> NewSimpleDNSRouter(const DNSRouterArgs& args);

}  // namespace tarvex::route
