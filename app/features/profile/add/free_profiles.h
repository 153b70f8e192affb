#pragma once

// The free profile list: the makers' document of free subscriptions, read strictly, the entries
// meant for the user's region, and the hand-off of an accepted entry to the manual add.
//
// The document is outside input: every key must be there with its JSON type or the whole
// document is refused, and the consent texts it carries open only their http and https links.

#include <QAbstractListModel>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/http_client/http_client.h"
#include "app/core/localization/translations.h"
#include "app/core/logger/logger.h"
#include "app/features/profile/model/profile_entity.h"
#include "tarvex/common/error.h"

namespace app::features::profile::add {

class AddProfileNotifier;

struct StringByLocale {
  QString en, fa;
  friend bool operator==(const StringByLocale&, const StringByLocale&) = default;
};

struct ListOfStringByLocale {
  QStringList en, fa;
  friend bool operator==(const ListOfStringByLocale&, const ListOfStringByLocale&) = default;
};

struct FreeProfile {
  QStringList region;  // empty: every region
  StringByLocale title;
  QString sublink;
  ListOfStringByLocale tags;
  StringByLocale consent;
  std::optional<QStringList> needed_features;
  friend bool operator==(const FreeProfile&, const FreeProfile&) = default;
};

struct FreeProfilesModel {
  std::vector<FreeProfile> profiles;

  static tarvex::Result<FreeProfilesModel> FromJson(const QJsonValue& json);
  QJsonValue ToJson() const;
  friend bool operator==(const FreeProfilesModel&, const FreeProfilesModel&) = default;
};

// The entries whose regions name `region` or are empty, in order.
std::vector<FreeProfile> FilterByRegion(const std::vector<FreeProfile>& profiles,
                                        const QString& region);
// "fa" for Persian, "en" for every other language.
QString Localized(const StringByLocale& text, const QString& locale);
QStringList Localized(const ListOfStringByLocale& text, const QString& locale);
// The override an accepted entry is added with.
model::UserOverride FreeProfileOverride(const FreeProfile& profile, const QString& locale);
// Whether a link of a consent text may be opened: http and https only.
bool IsOpenableLink(const QString& link);

struct FreeProfilesDependencies {
  core::http_client::DioHttpClient* client = nullptr;
  QString url;  // empty: the document address of the build
  std::shared_ptr<const core::localization::Translations> translations;
  std::function<QString()> region;  // the region option's name
  std::function<QString()> locale;  // the application's language
  // The consent dialog (title, Markdown text); true on "Continue".
  std::function<QCoro::Task<bool>(QString, QString)> show_consent;
  AddProfileNotifier* add = nullptr;
};

// The grid's list: the entries of the user's region, with its loading and error states.
class FreeProfilesNotifier : public QAbstractListModel, public core::logger::AppLogger {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application")
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
  Q_PROPERTY(int count READ rowCount NOTIFY changed)

 public:
  enum Role { kTitleRole = Qt::UserRole + 1, kTagsRole, kHasFeaturesRole, kWarpRole,
              kFragmentRole };

  explicit FreeProfilesNotifier(FreeProfilesDependencies dependencies, QObject* parent = nullptr);
  ~FreeProfilesNotifier() override;

  // The document's address of this build.
  static QString DocumentUrl();

  // Fetches the document again.
  QCoro::Task<void> Load();
  // The consent flow of the entry at `row`: the dialog, then the manual add.
  QCoro::Task<void> Choose(int row);

  Q_INVOKABLE void load();
  Q_INVOKABLE void choose(int row);
  // Filters again after a change of the region option.
  Q_INVOKABLE void refilter();
  // Two columns when wider than 456 with at least two entries.
  Q_INVOKABLE int columns(double width) const;
  Q_INVOKABLE static bool isOpenableLink(const QString& link) { return IsOpenableLink(link); }

  // "loading", "error" or "data".
  QString status() const { return status_; }
  QString emptyText() const;
  const std::vector<FreeProfile>& filtered() const { return filtered_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void changed();

 private:
  void SetList(QString status, std::optional<std::vector<FreeProfile>> all);

  FreeProfilesDependencies deps_;
  QString status_ = QStringLiteral("loading");
  std::optional<std::vector<FreeProfile>> all_;
  std::vector<FreeProfile> filtered_;
  uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The add sheet's "Free" switch.
class FreeSwitchNotifier : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool value READ value NOTIFY valueChanged)

 public:
  using QObject::QObject;
  bool value() const { return value_; }
  Q_INVOKABLE void onChange(bool value) {
    if (value == value_) return;
    value_ = value;
    emit valueChanged();
  }

 signals:
  void valueChanged();

 private:
  bool value_ = false;
};

}  // namespace app::features::profile::add
