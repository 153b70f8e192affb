#include "tarvex/dns/errors.h"

#include <string>

namespace tarvex::dns {

const Error& ErrResponseRejected() {
  static const Error kErr = Error::New("response rejected");
  return kErr;
}

const Error& ErrResponseRejectedCached() {
  static const Error kErr = Error::New("response rejected: cached");
  return kErr;
}

bool IsRejected(const Error& err) {
  return err.Is(ErrResponseRejected()) || err.Is(ErrResponseRejectedCached());
}

bool IsRejectedCached(const Error& err) { return err.Is(ErrResponseRejectedCached()); }

const Error& ErrNoRawSupport() {
  static const Error kErr = Error::New("no raw query support by current transport");
  return kErr;
}

const Error& ErrInvalidArgument() {
  static const Error kErr = Error::New("invalid argument");
  return kErr;
}

Error LoopbackError(std::string_view transport_name) {
  return Error::New("DNS query loopback in transport[" + std::string(transport_name) + "]");
}

}  // namespace tarvex::dns
