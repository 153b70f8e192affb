#pragma once

// The guard of the core's operations: an exception that escapes a guarded body becomes the
// error "<guard> panic: <what>\n<stack>" (the value masked by the sensitive-text filter), the
// guard's handler turns it into the operation's result, and the operation returns only
// `kPanicReturnDelay` later, so that a caller that retries at once cannot spin.
//
//   return Guarded<CoreReply>("stop", [&] { return StopLocked(); },
//                             [](const tarvex::Error& e) { return ErrorWrapper(UNEXPECTED_ERROR, e); });

#include <chrono>
#include <exception>
#include <string_view>
#include <thread>

#include "tarvex/common/error.h"

namespace core::v2::qcore {

inline constexpr std::chrono::seconds kPanicReturnDelay{5};

// The error of a caught exception, with the stack of the catching thread.
tarvex::Error PanicError(std::string_view guard, std::string_view what);

template <class R, class Body, class Handler>
R Guarded(std::string_view guard, Body&& body, Handler&& handler) {
  std::string what;
  try {
    return body();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  R result = handler(PanicError(guard, what));
  std::this_thread::sleep_for(kPanicReturnDelay);
  return result;
}

}  // namespace core::v2::qcore
