#pragma once

// The failures of the DNS client and its servers that callers tell apart.

#include <string_view>

#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"

namespace tarvex::dns {

// The DNS entries of the catalogue (tarvex/common/errors.h).
using ::tarvex::ErrInvalidArgument;
using ::tarvex::ErrNoRawSupport;
using ::tarvex::ErrResponseRejected;
using ::tarvex::ErrResponseRejectedCached;

// Whether `err` is either of the two rejections (at any depth of wrapping or joining).
bool IsRejected(const Error& err);
// Whether `err` is the remembered rejection.
bool IsRejectedCached(const Error& err);

// "DNS query loopback in transport[<name>]".
Error LoopbackError(std::string_view transport_name);

}  // namespace tarvex::dns
