/*
 * Builds the TLS error on first use and returns that one value by reference.
 */
#include "tarvex/constant/error.h"

namespace tarvex::constant {

const Error& ErrTLSRequired() {
  static const Error error = Error::New("TLS required");
  return error;
}

}  // namespace tarvex::constant
