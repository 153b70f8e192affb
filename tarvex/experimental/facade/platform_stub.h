#pragma once

// The do-nothing platform interface that `CheckConfig` builds engines with: it claims the host
// roles (interface monitor, interface list, socket binding) so that validation touches none of
// the machine's own, succeeds where an answer is harmless and refuses the rest with the
// invalid-argument error.

#include <memory>

#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"
#include "tarvex/experimental/platform.h"

namespace tarvex::experimental::facade {

using ::tarvex::ErrInvalidArgument;

// Answers: `Initialize`, `AutoDetectInterfaceControl`, `SendNotification` succeed;
// `ClearDNSCache` does nothing; `CreateDefaultInterfaceMonitor` gives the monitor of
// `experimental::NewInterfaceMonitorStub`; `FindProcessInfo`, `Interfaces` and `OpenTun` fail
// with `ErrInvalidArgument()`; `ReadWIFIState` is empty; `UnderNetworkExtension` and
// `IncludeAllNetworks` false; the three `UsePlatform...` true.
std::shared_ptr<experimental::PlatformInterface> NewPlatformInterfaceStub();

}  // namespace tarvex::experimental::facade
