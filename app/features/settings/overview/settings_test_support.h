#pragma once

// What the settings screens' tests share: the English texts bound for the screens' QML, and a
// host of the dialog service that records every request and answers it with the next queued
// answer (none left: dismissed).

#include <QObject>
#include <QString>
#include <QTest>
#include <QVariant>
#include <QVariantMap>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/localization/locale_preferences.h"
#include "app/core/localization/qml/tr.h"
#include "app/core/router/dialog/dialog_notifier.h"

namespace app::features::settings::overview::testing {

// The run's texts as the screens read them (`Tr`), in English, for the fixture's life.
class ScopedScreenTexts {
 public:
  ScopedScreenTexts()
      : store_(std::make_shared<core::localization::InMemoryStringPreferences>()),
        locale_(std::make_unique<core::localization::LocalePreferences>(store_)),
        translations_(std::make_unique<core::localization::TranslationsProvider>(locale_.get())) {
    for (int i = 0; i < 200 && !translations_->root(); ++i) QTest::qWait(10);
    core::localization::qml::Tr::Bind(locale_.get(), translations_.get());
  }
  ~ScopedScreenTexts() { core::localization::qml::Tr::Bind(nullptr, nullptr); }
  bool ready() const { return translations_->root() != nullptr; }

 private:
  std::shared_ptr<core::localization::InMemoryStringPreferences> store_;
  std::unique_ptr<core::localization::LocalePreferences> locale_;
  std::unique_ptr<core::localization::TranslationsProvider> translations_;
};

class AnsweringDialogHost : public QObject {
 public:
  struct Request {
    QString name;
    QVariantMap arguments;
  };

  // Becomes the process-wide dialog service's host.
  AnsweringDialogHost() {
    auto* dialogs = core::router::dialog::DialogNotifier::Instance();
    dialogs->setHost(this);
    QObject::connect(dialogs, &core::router::dialog::DialogNotifier::openRequested, this,
                     [this, dialogs](int id, const QString& name, const QVariantMap& arguments) {
                       requests.push_back({name, arguments});
                       if (on_request) on_request(requests.back());
                       std::optional<QVariant> answer;
                       if (!answers.empty()) {
                         answer = answers.front();
                         answers.pop_front();
                       }
                       dialogs->finish(id, answer.value_or(QVariant()), answer.has_value());
                     });
  }
  ~AnsweringDialogHost() override { core::router::dialog::DialogNotifier::Instance()->setHost(nullptr); }

  std::deque<QVariant> answers;
  std::vector<Request> requests;
  // Sees each request before it is answered.
  std::function<void(const Request&)> on_request;
};

}  // namespace app::features::settings::overview::testing
