#pragma once

// How a profile failure reads in alerts and toasts: a short type and an optional detail.

#include <memory>

#include "app/core/localization/translations.h"
#include "app/core/notification/error_presenter.h"
#include "app/features/profile/model/profile_entity.h"

namespace app::features::profile::add {

class ProfileFailurePresentation : public core::notification::PresentableFailure {
 public:
  explicit ProfileFailurePresentation(model::ProfileFailure failure)
      : failure_(std::move(failure)) {}
  core::notification::ErrorPair Present(const core::localization::Translations& t) const override;

 private:
  model::ProfileFailure failure_;
};

// The failure as the error presenter takes it.
core::notification::PresentedError Presented(model::ProfileFailure failure);

}  // namespace app::features::profile::add
