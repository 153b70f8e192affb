/*
 * Classifies DNS rejections by matching an error against catalogue entries, and builds the
 * loopback failure as a new error that names the transport.
 */
#include "tarvex/dns/errors.h"

#include <string>

namespace tarvex::dns {

bool IsRejected(const Error& err) {
  return err.Is(ErrResponseRejected()) || err.Is(ErrResponseRejectedCached());
}

bool IsRejectedCached(const Error& err) { return err.Is(ErrResponseRejectedCached()); }

Error LoopbackError(std::string_view transport_name) {
  return Error::New("DNS query loopback in transport[" + std::string(transport_name) + "]");
}

}  // namespace tarvex::dns
