/*
 * Turns typed C++ calls into named dialog requests and the answers back into typed results. The
 * coroutines pack their parameters into a QVariantMap under string keys, await `Show` of the base
 * class and convert the optional value it returns. An empty optional means that the dialog was
 * dismissed or that there was no host, and each conversion has to handle it. Alerts alone pass
 * their texts through redaction first; the other dialogs get their texts as given.
 */
#include "app/core/router/dialog/dialog_notifier.h"

#include <QJSEngine>

#include "app/core/logger/sensitive_log.h"

namespace app::core::router::dialog {

namespace {

// Goes through a UTF-8 std::string and back, because the redaction works on std::string.
QString UiText(const QString& text) {
  return QString::fromStdString(logger::SensitiveLog::UiText(text.toStdString()));
}

}  // namespace

DialogNotifier::DialogNotifier(QObject* parent) : ModalRouteService(parent) {}

DialogNotifier* DialogNotifier::Instance() {
  // Created on the first call and kept without a parent, so no QObject tree deletes it.
  static auto* instance = new DialogNotifier(nullptr);
  return instance;
}

DialogNotifier* DialogNotifier::create(QQmlEngine*, QJSEngine*) {
  // QML may otherwise take ownership of the object a singleton factory returns and delete it with
  // the engine, while C++ callers still hold the same pointer.
  QJSEngine::setObjectOwnership(Instance(), QJSEngine::CppOwnership);
  return Instance();
}

// Both alert entry points build their arguments here, so neither can put an unredacted text into
// an alert. A type "Connection timeout" without a message gives an empty title and "Connection
// timeout" as the content.
QVariantMap DialogNotifier::AlertArguments(const notification::ErrorPair& pair) {
  if (pair.message) {
    return {{"title", UiText(pair.type)}, {"message", UiText(*pair.message)}};
  }
  return {{"title", QString()}, {"message", UiText(pair.type)}};
}

void DialogNotifier::showCustomAlert(const QString& type, const QVariant& message,
                                     const QJSValue& callback) {
  notification::ErrorPair pair{type, std::nullopt};
  // A message left undefined or null by the QML caller stays nullopt, which makes the type the
  // alert's content instead of its title.
  if (message.isValid() && !message.isNull()) pair.message = message.toString();
  show("customAlert", AlertArguments(pair), callback);
}

QCoro::Task<void> DialogNotifier::ShowCustomAlertFromErr(notification::ErrorPair pair) {
  co_await Show("customAlert", AlertArguments(pair));
}

QCoro::Task<void> DialogNotifier::ShowOk(QString title, QString message) {
  const QVariantMap arguments = {{"title", title}, {"message", message}};
  co_await Show("ok", arguments);
}

QCoro::Task<bool> DialogNotifier::ShowConfirmation(QString title, QString message,
                                                   std::optional<QString> positive_button) {
  QVariantMap arguments{{"title", title}, {"message", message}};
  // The key is left out when no label is given, so the dialog can tell "no label" from an empty
  // one.
  if (positive_button) arguments.insert("positiveBtnTxt", *positive_button);
  auto value = co_await Show("confirmation", arguments);
  // A dismissal has no value and counts as "no", the same as an explicit false.
  co_return value && value->toBool();
}

QCoro::Task<void> DialogNotifier::ShowNoActiveProfile() {
  co_await Show("noActiveProfile", QVariantMap());
}

QCoro::Task<void> DialogNotifier::ShowProxyInfo(QVariantMap outbound_info) {
  const QVariantMap arguments = {{"outboundInfo", outbound_info}};
  co_await Show("proxyInfo", arguments);
}

QCoro::Task<void> DialogNotifier::ShowQrCode(QString data, QString message) {
  const QVariantMap arguments = {{"qrData", data}, {"message", message}};
  co_await Show("qrCode", arguments);
}

QCoro::Task<std::optional<ActionsAtClosing>> DialogNotifier::ShowActionAtClosing(
    ActionsAtClosing current) {
  // The enum crosses to QML and back as its name, for example kAsk as "ask", and the answer "exit"
  // becomes kExit.
  const QVariantMap arguments = {{"current", preferences::NameOf(current)}};
  auto value = co_await Show("actionAtClosing", arguments);
  if (!value) co_return std::nullopt;
  auto chosen = preferences::ActionsAtClosingByName(value->toString());
  // An unknown name is treated like a dismissal, so the caller keeps its current setting in both
  // cases.
  if (!chosen.ok()) co_return std::nullopt;
  co_return *chosen;
}

QCoro::Task<void> DialogNotifier::ShowWindowClosing() {
  co_await Show("windowClosing", QVariantMap());
}

QCoro::Task<bool> DialogNotifier::ShowExperimentalFeatureNotice(bool has_experimental_features,
                                                                bool notice_disabled) {
  // True means that the caller may go on. This returns before `Show`, so it holds without a host
  // too, whereas a notice that is due but has no host gives false.
  if (!has_experimental_features || notice_disabled) co_return true;
  auto value = co_await Show("experimentalNotice", QVariantMap());
  co_return value && value->toBool();
}

QCoro::Task<bool> DialogNotifier::ShowWarpLicense() {
  auto value = co_await Show("warpLicense", QVariantMap());
  co_return value && value->toBool();
}

QCoro::Task<bool> DialogNotifier::ShowFreeProfileConsent(QString title, QString markdown) {
  const QVariantMap arguments = {{"title", title}, {"message", markdown}};
  auto value = co_await Show("freeProfileConsent", arguments);
  co_return value && value->toBool();
}

QCoro::Task<void> DialogNotifier::ShowSortProfiles() {
  co_await Show("sortProfiles", QVariantMap());
}

QCoro::Task<std::optional<QVariant>> DialogNotifier::ShowSettingInput(QVariantMap arguments) {
  // The value is passed on unconverted. An empty optional is a dismissal, while a dialog that
  // closed with an empty QVariant as its value gives a filled optional.
  co_return co_await Show("settingInput", arguments);
}

QCoro::Task<std::optional<QVariant>> DialogNotifier::ShowSettingPicker(QVariantMap arguments) {
  co_return co_await Show("settingPicker", arguments);
}

QCoro::Task<std::optional<double>> DialogNotifier::ShowSettingSlider(QVariantMap arguments) {
  // These inserts replace entries of the same name in the caller's arguments, so the range is
  // fixed here.
  arguments.insert("from", 1);
  arguments.insert("to", 60);
  arguments.insert("steps", 60);
  auto value = co_await Show("settingSlider", arguments);
  if (!value) co_return std::nullopt;
  co_return value->toDouble();
}

}  // namespace app::core::router::dialog
