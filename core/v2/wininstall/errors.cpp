/*
 * Builds each error once, on first use, as a function-local static and returns a reference to that
 * one object, so that repeated calls give callers the same value to compare by identity.
 */
#include "core/v2/wininstall/errors.h"

namespace core::v2::wininstall {

const tarvex::Error& ErrHelperOperation() {
  static const tarvex::Error kError = tarvex::Error::New("Windows TUN helper operation failed");
  return kError;
}

const tarvex::Error& ErrDriverIdentity() {
  static const tarvex::Error kError =
      tarvex::Error::New("Windows TUN driver identity or signature rejected");
  return kError;
}

const tarvex::Error& ErrReleaseValidation() {
  static const tarvex::Error kError =
      tarvex::Error::New("protected Windows installation validation failed");
  return kError;
}

}  // namespace core::v2::wininstall
