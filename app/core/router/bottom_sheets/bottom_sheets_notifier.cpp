/*
 * Turns a request for a sheet into a name and an argument map and hands both to the modal route
 * base class, which announces them through `openRequested`. The coroutine forms await `Show`, so
 * they complete when the sheet is finished; the form for QML uses `Open` with a callback that
 * ignores the result. Both add-profile forms build their map in one helper and so send the same
 * keys.
 */
#include "app/core/router/bottom_sheets/bottom_sheets_notifier.h"

#include <QJSEngine>

namespace app::core::router::bottom_sheets {

namespace {

QVariantMap AddProfileArguments(const std::optional<QString>& url, bool external) {
  QVariantMap arguments{{"external", external}};
  // Without a link the key is left out, not set to an empty text, so `contains` tells whether
  // there is one.
  if (url) arguments.insert("url", *url);
  return arguments;
}

}  // namespace

BottomSheetsNotifier::BottomSheetsNotifier(QObject* parent) : ModalRouteService(parent) {}

BottomSheetsNotifier* BottomSheetsNotifier::Instance() {
  static auto* instance = new BottomSheetsNotifier(nullptr);
  return instance;
}

BottomSheetsNotifier* BottomSheetsNotifier::create(QQmlEngine*, QJSEngine*) {
  // Without this the QML engine would own the object and delete it, while C++ callers still hold
  // the same instance.
  QJSEngine::setObjectOwnership(Instance(), QJSEngine::CppOwnership);
  return Instance();
}

bool BottomSheetsNotifier::isFullHeight(const QString& name) {
  return name == QLatin1String("addProfile") || name == QLatin1String("profilesOverview");
}

QCoro::Task<void> BottomSheetsNotifier::ShowAddProfile(std::optional<QString> url, bool external) {
  const QVariantMap arguments = AddProfileArguments(url, external);
  co_await Show("addProfile", arguments);
}

void BottomSheetsNotifier::showAddProfile(const QVariant& url, bool external) {
  std::optional<QString> text;
  // QML `undefined` arrives as an invalid variant and `null` as a null one; both mean no link.
  if (url.isValid() && !url.isNull()) text = url.toString();
  Open("addProfile", AddProfileArguments(text, external), [](std::optional<QVariant>) {});
}

QCoro::Task<void> BottomSheetsNotifier::ShowProfilesOverview() {
  co_await Show("profilesOverview", QVariantMap());
}

QCoro::Task<void> BottomSheetsNotifier::ShowQuickSettings() {
  co_await Show("quickSettings", QVariantMap());
}

QCoro::Task<void> BottomSheetsNotifier::ShowAutoAppsSelection(preferences::PerAppProxyMode mode) {
  const QVariantMap arguments = {{"mode", preferences::NameOf(mode)}};
  co_await Show("autoAppsSelection", arguments);
}

}  // namespace app::core::router::bottom_sheets
