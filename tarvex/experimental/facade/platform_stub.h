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

// Answers: `Initialize`, `AutoDetectInterfaceControl` succeed; `ClearDNSCache` does nothing;
// `FindProcessInfo` fails with `ErrInvalidArgument()`; `ReadWIFIState` is empty;
// `UnderNetworkExtension` false; the three `UsePlatform...` true.
std::shared_ptr<PlatformInterface> NewPlatformInterfaceStub();

}  // namespace tarvex::experimental::facade
