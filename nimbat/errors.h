#pragma once

// The package's fixed errors. Each is one failure, recognised with `Error::Is` also when
// wrapped, never by its text.

#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"

namespace nimbat {

// "no route to internet": the network monitor finds no default interface.
using ::tarvex::ErrNoRouteToInternet;

// "too many segments": a batched read of a TUN device whose packet, split into segments, needs
// more buffers than the caller supplied.
const tarvex::Error& ErrTooManySegments();

// "`system` and `mixed` stack are not available when `includeAllNetworks` is enabled. See "
// and the documentation's page on it: a stack other than the user-space one asked for while
// the host routes all networks into the device.
const tarvex::Error& ErrIncludeAllNetworks();

}  // namespace nimbat
