#pragma once

// The guard of the core's operations, over the configuration package's exception guard: an
// exception that escapes a guarded body becomes the error "<guard> panic: <what>\n<stack>" (the
// value masked by the sensitive-text filter), the guard's handler turns it into the operation's
// result, and the operation returns only 5 s later, so that a caller that retries at once
// cannot spin.
//
//   return Guarded<CoreReply>("stop", [&] { return StopLocked(); },
//                             [](const tarvex::Error& e) { return ErrorWrapper(UNEXPECTED_ERROR, e); });

#include <optional>
#include <string_view>
#include <utility>

#include "core/v2/config/parse/parse.h"
#include "tarvex/common/error.h"

namespace core::v2::qcore {

template <class R, class Body, class Handler>
R Guarded(std::string_view guard, Body&& body, Handler&& handler) {
  std::optional<R> result;
  config::parse::DeferPanicToError(
      guard, [&] { result.emplace(body()); },
      [&](const tarvex::Error& error) { result.emplace(handler(error)); });
  return std::move(*result);
}

}  // namespace core::v2::qcore
