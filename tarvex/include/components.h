#pragma once

// The router's parts that this build carries.

#include "tarvex/route/components.h"

namespace tarvex::include {

// Route rules (tarvex/route/rule), rule sets with their download client (tarvex/route/ruleset),
// the geo databases (tarvex/route/geodata), the DNS side and the static DNS table
// (tarvex/dns/router), the fake-IP store (tarvex/transport/fakeip), the process searcher
// (tarvex/common/process), the rtnetlink monitors with the interface finder and the
// bind-to-default-interface control (tarvex/common/monitor; a host platform that lists the
// interfaces or watches the default interface itself gives the list or the monitor instead),
// the power listener on logind's
// sleep signal over the system bus (tarvex/common/power; without a system bus it cannot be
// created, a warning at start) and the NTP time service (tarvex/common/ntp), which is also
// registered in the context's registry as the engine's `tls::TimeService`.
route::Components DefaultComponents();

}  // namespace tarvex::include
