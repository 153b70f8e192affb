#pragma once

// The profile repository's writes for tests of the add flows: each call is recorded and held
// until the test ends it with the status it chooses; a cancelled download ends at once as
// cancelled by the user.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/features/profile/add/add_profile_notifier.h"
#include "app/features/profile/add/profile_actions.h"
#include "app/utils/async_event.h"

namespace app::features::profile::add::testing {

// The repository's writes, held until the test lets each one end with its scripted status.
class HeldActions : public ProfileActions {
 public:
  struct Call {
    std::string kind;  // "local" or "remote"
    std::string text;  // content or URL
    std::optional<model::UserOverride> user_override;
    std::shared_ptr<core::http_client::CancelToken> cancel;
  };

  QCoro::Task<data::ProfileStatus> addLocal(std::string content) override {
    Call call;
    call.kind = "local";
    call.text = std::move(content);
    co_return co_await Hold(std::move(call));
  }
  QCoro::Task<data::ProfileStatus> upsertRemote(
      std::string url, std::optional<model::UserOverride> user_override,
      std::shared_ptr<core::http_client::CancelToken> cancel) override {
    Call call;
    call.kind = "remote";
    call.text = std::move(url);
    call.user_override = std::move(user_override);
    call.cancel = std::move(cancel);
    co_return co_await Hold(std::move(call));
  }
  QCoro::Task<data::ProfileResult<std::vector<model::ProfileEntity>>> firstList() override {
    co_return std::vector<model::ProfileEntity>{};
  }

  // Ends the oldest held call.
  void Release(data::ProfileStatus status = std::nullopt) {
    auto& next = held_.front();
    next->status = std::move(status);
    next->done.Set();
    held_.pop_front();
  }
  size_t held() const { return held_.size(); }
  std::vector<Call> calls;

 private:
  struct Held {
    data::ProfileStatus status;
    utils::AsyncEvent done;
  };
  QCoro::Task<data::ProfileStatus> Hold(Call call) {
    auto held = std::make_shared<Held>();
    // A cancelled download ends at once as cancelled by the user.
    if (call.cancel) {
      call.cancel->OnCancel([held] {
        held->status = model::ProfileFailure::CancelByUser("cancelled");
        held->done.Set();
      });
    }
    calls.push_back(std::move(call));
    held_.push_back(held);
    co_await held->done.Wait();
    co_return held->status;
  }
  std::deque<std::shared_ptr<Held>> held_;
};

// What an add notifier reports, kept for the test, and the answer its confirmations get.
struct RecordedReports {
  // The dependencies of a notifier over `actions` that report here.
  AddProfileDependencies Dependencies(ProfileActions& actions) {
    AddProfileDependencies deps;
    deps.profiles = &actions;
    deps.translations = core::localization::Translations::CreateEnglish();
    deps.show_success_toast = [this](const QString& text) { toasts.push_back(text); };
    deps.show_alert = [this](core::notification::ErrorPair pair) -> QCoro::Task<void> {
      alerts.push_back(pair);
      co_return;
    };
    deps.confirm = [this](QString title, QString message) -> QCoro::Task<bool> {
      confirmations.push_back(title + " | " + message);
      co_return agree;
    };
    return deps;
  }

  std::vector<QString> toasts;
  std::vector<core::notification::ErrorPair> alerts;
  std::vector<QString> confirmations;  // "title | message"
  bool agree = true;
};

}  // namespace app::features::profile::add::testing
