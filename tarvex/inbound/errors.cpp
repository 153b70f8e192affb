/*
 * Sorts connection failures into ordinary endings and real faults, so that NewError can log the
 * first at debug level and the second at error level; an empty error is neither and is not logged.
 */
#include "tarvex/inbound/errors.h"

#include <system_error>

#include "tarvex/adapter/stream.h"
#include "tarvex/common/errors.h"

namespace tarvex::inbound {

bool IsClosedConnectionError(const Error& error) {
  if (!error) return false;
  if (error.Is(adapter::ErrEOF()) || error.Is(adapter::ErrClosed()) || error.Is(ErrFileClosed())) {
    return true;
  }
  // Error codes compare equal only within one category, so the generic codes made from std::errc
  // and the system ones are both listed.
  return error.Is(std::make_error_code(std::errc::broken_pipe)) ||
         error.Is(std::make_error_code(std::errc::connection_reset)) ||
         error.Is(std::error_code(EPIPE, std::system_category())) ||
         error.Is(std::error_code(ECONNRESET, std::system_category()));
}

bool IsClosedOrCanceled(const Error& error) {
  return IsClosedConnectionError(error) || error.Is(ErrCanceled()) ||
         error.Is(ErrDeadlineExceeded());
}

void NewError(log::ContextLogger* logger, const Context& ctx, const Error& error) {
  if (logger == nullptr || !error) return;
  if (IsClosedOrCanceled(error)) {
    logger->DebugContext(ctx, "connection closed: ", error);
  } else {
    logger->ErrorContext(ctx, error);
  }
}

}  // namespace tarvex::inbound
