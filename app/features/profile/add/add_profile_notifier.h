#pragma once

// Adding profiles: `AddProfileNotifier` runs one add at a time (a pasted, shared or deep-linked
// text, or the manual form's URL) and reports its outcome; `AddProfilePageNotifier` holds the
// add sheet's page.
//
// A link becomes a remote profile, any other text a local one. A link that came from outside the
// application (the link handler, a second start) is added only after the user confirmed it,
// with its host named: adding it makes it active and a running connection goes through it.
//
// The notifier lives 60 s after its last viewer has gone (`acquire`/`release`); then, and on
// `reset` (the progress view's Cancel), it is disposed: the last link add's download is
// cancelled and the state returns to idle. UI thread only.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/http_client/http_client.h"
#include "app/core/localization/translations.h"
#include "app/core/logger/logger.h"
#include "app/core/notification/error_presenter.h"
#include "app/features/profile/add/profile_actions.h"
#include "app/features/profile/model/profile_entity.h"
#include "app/utils/clock.h"
#include "app/utils/dispose_delay.h"

namespace app::features::profile::add {

struct AddProfileDependencies {
  ProfileActions* profiles = nullptr;
  std::shared_ptr<const core::localization::Translations> translations;
  std::function<void(const QString&)> show_success_toast;
  std::function<QCoro::Task<void>(core::notification::ErrorPair)> show_alert;
  // A confirmation dialog (title, message); true when the user agreed.
  std::function<QCoro::Task<bool>(QString, QString)> confirm;
  utils::Clock* clock = nullptr;  // null: the system clock
};

class AddProfileNotifier : public QObject, public core::logger::AppLogger {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application")
  Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
  Q_PROPERTY(QString state READ stateName NOTIFY stateChanged)

 public:
  enum class State { kIdle, kLoading, kSuccess, kError };

  explicit AddProfileNotifier(AddProfileDependencies dependencies, QObject* parent = nullptr);
  ~AddProfileNotifier() override;

  State state() const { return state_; }
  bool loading() const { return state_ == State::kLoading; }
  // "idle", "loading", "success", "error".
  QString stateName() const;
  // The failure of the error state.
  const std::optional<core::notification::PresentedError>& error() const { return error_; }
  bool cancelled() const { return cancelled_; }
  const std::shared_ptr<core::http_client::CancelToken>& cancel_token() const { return cancel_; }

  // Ignored while an add runs. The tasks end with the add.
  QCoro::Task<void> AddClipboard(QString text);
  QCoro::Task<void> AddManual(QString url, model::UserOverride user_override);
  // Asks first (naming the link's host), then adds as `AddClipboard`; declining adds nothing.
  QCoro::Task<void> AddExternal(QString text);

  Q_INVOKABLE void addClipboard(const QString& text);
  // The manual form: `interval_hours` below 1 passes no interval.
  Q_INVOKABLE void addManual(const QString& url, const QString& name, bool auto_update_disabled,
                             int interval_hours);
  Q_INVOKABLE void addExternal(const QString& text);
  // Disposes the current add and returns to idle.
  Q_INVOKABLE void reset();
  Q_INVOKABLE void acquire();
  Q_INVOKABLE void release();

 signals:
  void stateChanged();
  // The last add succeeded: the sheet closes itself.
  void added();

 private:
  QCoro::Task<void> Run(QCoro::Task<data::ProfileStatus> add, std::string success_line);
  // `current`: the add was not disposed meanwhile; a disposed add only reports its outcome.
  void Finish(data::ProfileStatus status, const std::string& success_line, bool current);
  void Fail(core::notification::PresentedError error, bool cancelled, bool current);
  void Dispose();
  void SetState(State state);

  AddProfileDependencies deps_;
  State state_ = State::kIdle;
  std::optional<core::notification::PresentedError> error_;
  bool cancelled_ = false;
  std::shared_ptr<core::http_client::CancelToken> cancel_;
  uint64_t generation_ = 0;
  utils::DisposeDelay keep_alive_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class AddProfilePageNotifier : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString page READ page NOTIFY pageChanged)

 public:
  using QObject::QObject;
  // "options" (the first page) or "manual".
  QString page() const { return page_; }
  Q_INVOKABLE void goOptions() { SetPage(QStringLiteral("options")); }
  Q_INVOKABLE void goManual() { SetPage(QStringLiteral("manual")); }

 signals:
  void pageChanged();

 private:
  void SetPage(QString page) {
    if (page == page_) return;
    page_ = std::move(page);
    emit pageChanged();
  }
  QString page_ = QStringLiteral("options");
};

}  // namespace app::features::profile::add
