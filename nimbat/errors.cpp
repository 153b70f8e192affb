/*
 * Holds each error as a function-local static, built on first call, so that later calls return a
 * reference to the same object and callers can recognise it by identity.
 */
#include "nimbat/errors.h"

#include <string>

#include "tarvex/constant/documentation.h"

namespace nimbat {

const tarvex::Error& ErrTooManySegments() {
  static const tarvex::Error e = tarvex::Error::New("too many segments");
  return e;
}

const tarvex::Error& ErrIncludeAllNetworks() {
  static const tarvex::Error e = tarvex::Error::New(
      "`system` and `mixed` stack are not available when `includeAllNetworks` is enabled. See " +
      std::string(tarvex::constant::kDocumentationSite) +
      "/configuration/inbound/tun/#include-all-networks");
  return e;
}

}  // namespace nimbat
