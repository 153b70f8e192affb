#pragma once

// The power listener: suspend and resume as logind announces them on the system bus
// (`PrepareForSleep` of org.freedesktop.login1.Manager), reported with the power-broadcast
// numbers the router knows: 4 before the system sleeps, 18 after it woke up.
//
// Only signals whose sender is the current owner of the name org.freedesktop.login1 count;
// the same signal from any other client of the bus is ignored. The listener follows the name's
// owner while it runs.
//
// Thread safety: the handler runs on the listener's own thread, one event at a time; `Close`
// may be called from any thread (also from the handler) and no event is delivered after it
// returns (unless called from the handler).

#include <functional>
#include <memory>
#include <string>

#include "tarvex/adapter/lifecycle.h"
#include "tarvex/common/error.h"

namespace tarvex::common::power {

inline constexpr int kEventSuspend = 4;
inline constexpr int kEventResumeAutomatic = 18;

// Connects to the bus at `bus_address` (a D-Bus address; empty: the system bus). Fails, with
// "connect to the system bus: " and the cause, when there is no bus to connect to. The
// listener listens from `Start` until `Close`.
Result<std::shared_ptr<adapter::Service>> NewListener(std::function<void(int event)> handler,
                                                      std::string bus_address = {});

}  // namespace tarvex::common::power
