#pragma once

// The outcome of parsing one message from the bytes received so far, shared by the SOCKS and
// HTTP codecs. Parsers never read past the bytes they are given and never keep them.

#include <cstddef>
#include <utility>

#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::inbound {

enum class ParseStatus {
  kNeedMore,  // the bytes so far are the start of a message; read more
  kDone,      // `value` holds the message, which took the first `consumed` bytes
  kInvalid,   // the bytes cannot start a valid message; `error` says why
};

template <class T>
struct Parsed {
  ParseStatus status = ParseStatus::kNeedMore;
  size_t consumed = 0;
  T value{};
  Error error;

  static Parsed NeedMore() { return Parsed(); }
  static Parsed Done(size_t consumed, T value) {
    Parsed p;
    p.status = ParseStatus::kDone;
    p.consumed = consumed;
    p.value = std::move(value);
    return p;
  }
  // The not-done outcome of a part parsed on the way (kNeedMore or kInvalid with its error).
  template <class U>
  static Parsed From(const Parsed<U>& part) {
    Parsed p;
    p.status = part.status;
    p.error = part.error;
    return p;
  }
  static Parsed Invalid(Error error) {
    Parsed p;
    p.status = ParseStatus::kInvalid;
    p.error = std::move(error);
    return p;
  }
};

// Whether a destination read from a client names a host: an IP address or a valid domain name
// (not the root alone). Anything else ("999.1.1.1", "2130706433", "a/b.com", over-long names or
// labels, control bytes) is refused before it reaches routing or a resolver.
inline bool IsRequestableHost(const Destination& d) {
  return d.IsIP() || (d.IsValid() && d.fqdn != ".");
}

}  // namespace tarvex::inbound
