#pragma once

// The do-nothing host platform. The platform contract itself is tarvex/adapter/platform.h; the
// name is kept here for the hosts and the facade that spell it `experimental::PlatformInterface`.

#include <memory>

#include "tarvex/adapter/platform.h"

namespace tarvex::experimental {

using PlatformInterface = adapter::PlatformInterface;

// A platform that does nothing and answers false and empty everywhere; its process lookups fail
// with "process not found".
std::shared_ptr<PlatformInterface> NewPlatformInterfaceStub();

}  // namespace tarvex::experimental
