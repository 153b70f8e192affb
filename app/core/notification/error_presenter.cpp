#include "app/core/notification/error_presenter.h"

namespace app::core::notification {

namespace {

QString HttpFailureText(const localization::Translations& t, http_client::HttpFailureKind kind) {
  using Kind = http_client::HttpFailureKind;
  const auto& texts = t.errors().connection();
  switch (kind) {
    case Kind::kConnectionTimeout:
    case Kind::kSendTimeout:
    case Kind::kReceiveTimeout:
      return texts.timeout();
    case Kind::kBadCertificate:
      return texts.badCertificate();
    case Kind::kBadResponse:
      return texts.badResponse();
    case Kind::kConnectionError:
      return texts.connectionError();
    case Kind::kCancel:
    case Kind::kUnknown:
      break;
  }
  return texts.unexpected();
}

}  // namespace

ErrorPair ErrorToPair(const localization::Translations& t, const PresentedError& error) {
  const ErrorPair unexpected{t.errors().unexpected(), std::nullopt};
  if (const auto* failure = std::get_if<std::shared_ptr<const UnexpectedFailure>>(&error)) {
    if (*failure && (*failure)->error) return ErrorToPair(t, *(*failure)->error);
    return unexpected;
  }
  if (const auto* failure = std::get_if<std::shared_ptr<const PresentableFailure>>(&error)) {
    return *failure ? (*failure)->Present(t) : unexpected;
  }
  if (const auto* failure = std::get_if<http_client::HttpFailure>(&error)) {
    return {HttpFailureText(t, failure->kind), std::nullopt};
  }
  return unexpected;
}

ErrorPair PresentError(const localization::Translations& t, const PresentedError& error,
                       const QString& action) {
  const ErrorPair pair = ErrorToPair(t, error);
  return {action, pair.message ? pair.type + "\n" + *pair.message : pair.type};
}

QString PresentShortError(const localization::Translations& t, const PresentedError& error) {
  return ErrorToPair(t, error).type;
}

}  // namespace app::core::notification
