#include "app/features/profile/add/profile_failure_presentation.h"

namespace app::features::profile::add {

core::notification::ErrorPair ProfileFailurePresentation::Present(
    const core::localization::Translations& t) const {
  using Kind = model::ProfileFailure::Kind;
  const auto& texts = t.errors().profiles();
  switch (failure_.kind) {
    case Kind::kUnexpected:
      return {texts.unexpected(), std::nullopt};
    case Kind::kNotFound:
      return {texts.notFound(), std::nullopt};
    case Kind::kInvalidConfig:
      if (const auto& option = failure_.config_option_failure) {
        if (option->kind == settings::data::ConfigOptionFailure::Kind::kUnexpected) {
          return {t.errors().unexpected(), std::nullopt};
        }
        return {texts.invalidConfig(), QString::fromStdString(option->error)};
      }
      return {texts.invalidConfig(),
              failure_.message ? std::optional(QString::fromStdString(*failure_.message))
                               : std::nullopt};
    case Kind::kCancelByUser:
      return {texts.canceledByUser(),
              QStringLiteral("HTTP request for getting profile content canceled by user.")};
  }
  return {texts.unexpected(), std::nullopt};
}

core::notification::PresentedError Presented(model::ProfileFailure failure) {
  return std::shared_ptr<const core::notification::PresentableFailure>(
      std::make_shared<ProfileFailurePresentation>(std::move(failure)));
}

}  // namespace app::features::profile::add
