#pragma once

// The failures of the DNS client and its servers that callers tell apart.

#include <string_view>

#include "tarvex/common/error.h"

namespace tarvex::dns {

// "response rejected": a response check refused the answer.
const Error& ErrResponseRejected();
// "response rejected: cached": the rejected-response store remembers a refusal for the same
// server, name and type, so no query was sent.
const Error& ErrResponseRejectedCached();
// Whether `err` is either of the two rejections (at any depth of wrapping or joining).
bool IsRejected(const Error& err);
// Whether `err` is the remembered rejection.
bool IsRejectedCached(const Error& err);

// "no raw query support by current transport": a question other than A or AAAA for a server
// that only looks names up.
const Error& ErrNoRawSupport();

// "invalid argument".
const Error& ErrInvalidArgument();

// "DNS query loopback in transport[<name>]".
Error LoopbackError(std::string_view transport_name);

}  // namespace tarvex::dns
