#pragma once

// The error presenters: any failure or error becomes an error pair, a short title (`type`) and an
// optional detail (`message`), for alerts, toasts and placeholders.

#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/core/http_client/http_client.h"
#include "app/core/localization/translations.h"
#include "tarvex/common/error.h"

namespace app::core::notification {

struct ErrorPair {
  QString type;
  std::optional<QString> message;
  friend bool operator==(const ErrorPair&, const ErrorPair&) = default;
};

// A failure type of another part of the application that presents itself.
class PresentableFailure {
 public:
  virtual ~PresentableFailure() = default;
  virtual ErrorPair Present(const localization::Translations& t) const = 0;
};

// An error status of a gRPC call (code and text), whatever its code.
struct GrpcStatusError {
  int code = 2;
  std::string message;
};

struct UnexpectedFailure;

// Everything `ErrorToPair` is given.
using PresentedError = std::variant<GrpcStatusError, std::shared_ptr<const UnexpectedFailure>,
                                    std::shared_ptr<const PresentableFailure>,
                                    http_client::HttpFailure, tarvex::Error, std::string>;

// An unexpected failure, carrying the error it wraps when there is one.
struct UnexpectedFailure {
  std::optional<PresentedError> error;
};

// The first rule that applies: a gRPC status is "Unexpected error"; an unexpected failure is its
// wrapped error's pair (without one, "Unexpected error"); a presentable failure presents itself;
// an HTTP client failure is named by its kind; anything else is "Unexpected error". Only a
// presentable failure gives a message.
ErrorPair ErrorToPair(const localization::Translations& t, const PresentedError& error);

// The pair for a dialog that names the failed action: the action as type, and the error's type
// (followed by a line break and its message, when it has one) as message.
ErrorPair PresentError(const localization::Translations& t, const PresentedError& error,
                       const QString& action);

// The type text of the error's pair alone.
QString PresentShortError(const localization::Translations& t, const PresentedError& error);

}  // namespace app::core::notification
