#pragma once

// `ProxiesPageModel`, the proxies page's view of `ProxiesOverviewNotifier`: the state, the
// error's short text, the tiles (`ProxyListModel`), the sort menu, the grid's columns, the
// information panel of a member and the page's actions. Each page holds one listener of the
// provider while it exists.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <memory>

#include "app/core/localization/translations.h"
#include "app/features/proxy/proxies_overview_notifier.h"
#include "app/features/proxy/proxy_list_model.h"
#include "app/utils/uri_utils.h"

namespace app::features::proxy {

// Registers `ProxiesOverviewPage` as the screen of the route table's page of that name.
void RegisterProxiesPage();

// What the tiles and flags compute: the grid's columns, the delay's colour, the organisation's
// badge and the flag image.
class ProxyVisuals : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE int columns(double width) const;
  Q_INVOKABLE QColor delayColor(int level, bool dark) const;
  // The organisation's badge colour, transparent when no key matches, and its key.
  Q_INVOKABLE QColor organisationColor(const QString& organisation) const;
  Q_INVOKABLE QString organisationKey(const QString& organisation) const;
  Q_INVOKABLE QString flagSource(const QString& country_code) const;
};

class ProxiesPageModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // "loading", "error", "empty" or "data".
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString groupTag READ groupTag NOTIFY changed)
  Q_PROPERTY(QObject* proxies READ proxies CONSTANT)
  Q_PROPERTY(int sortIndex READ sortIndex NOTIFY changed)
  Q_PROPERTY(QStringList sortChoices READ sortChoices CONSTANT)

 public:
  explicit ProxiesPageModel(QObject* parent = nullptr);
  ~ProxiesPageModel() override;

  // The run's provider, texts and launcher, bound at start-up (tests bind their own).
  static void Bind(ProxiesOverviewProvider* provider,
                   std::shared_ptr<const core::localization::Translations> translations,
                   utils::UriLauncher launcher = utils::UriLauncher::Platform());

  QString status() const;
  QString errorText() const;
  QString groupTag() const;
  QObject* proxies() { return &list_; }
  int sortIndex() const;
  QStringList sortChoices() const;

  Q_INVOKABLE void select(const QString& tag);
  Q_INVOKABLE void testDelay();
  Q_INVOKABLE void setSort(int index);
  // The information panel of the member `tag`: [{label, value, location}], and its title.
  Q_INVOKABLE QVariantList infoRows(const QString& tag) const;
  Q_INVOKABLE QString infoTitle(const QString& tag) const;
  Q_INVOKABLE void openLocation(const QString& tag);
  // The information dialog of the member `tag`, through the dialog service.
  Q_INVOKABLE void showInfo(const QString& tag);

 signals:
  void changed();

 private:
  void Refresh();
  ProxiesOverviewNotifier* notifier() const;
  const OutboundRow* Member(const QString& tag) const;

  std::unique_ptr<ProxiesOverviewProvider::Listener> listener_;
  std::vector<QMetaObject::Connection> connections_;
  ProxyListModel list_;
};

}  // namespace app::features::proxy
