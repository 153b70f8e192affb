#pragma once

// The do-nothing host platform. The platform contract itself is tarvex/adapter/platform.h; the
// name is kept here for the hosts and the facade that spell it `experimental::PlatformInterface`.

#include <memory>

#include "tarvex/adapter/network.h"
#include "tarvex/adapter/platform.h"

namespace tarvex::experimental {

using PlatformInterface = adapter::PlatformInterface;

// A platform that does nothing and answers false and empty everywhere (an empty interface list,
// the monitor of `NewInterfaceMonitorStub`); its process lookups fail with "process not found",
// and it opens no TUN device (the invalid-argument error). Notifications are dropped.
std::shared_ptr<PlatformInterface> NewPlatformInterfaceStub();

// A default-interface monitor that watches nothing: `Start` and `Close` fail with the
// invalid-argument error, there is never a default interface (an empty name and -1), callbacks
// are not kept (an empty handle), and the Android VPN answers are false.
std::shared_ptr<adapter::DefaultInterfaceMonitor> NewInterfaceMonitorStub();

}  // namespace tarvex::experimental
