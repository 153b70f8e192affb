/*
 * Backs the about pages with values drawn from one process-wide binding, which start-up fills
 * before any model is made. Most getters compute their answer from that binding on each call; only
 * the language, the archive's presence, the failed-open flag and the legal text are held in the
 * model. The archive and the legal text stay at their empty defaults until `load` runs. Opening a
 * folder or page starts a detached coroutine, so those calls return no outcome to QML.
 */
#include "app/features/about/about_page_model.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>

#include "app/core/logger/logger_controller.h"
#include "app/core/router/adaptive_layout/page_registry.h"
#include "app/features/about/about_info.h"

namespace app::features::about {
namespace {

// Until `Bind` replaces it, the binding has empty paths and an empty locale, which selects the
// English texts, but it can already read the built-in legal files and use the platform's launcher.
AboutBinding& Bound() {
  static AboutBinding binding{core::app_info::AppInfoEntity{}, QString(), QString(),
                              BuiltInAssetsRoot(), QString(), utils::UriLauncher::Platform()};
  return binding;
}

// The address and launcher are taken by value so that they live in the coroutine's frame after the
// caller has returned.
QCoro::Task<void> Launch(QUrl url, utils::UriLauncher launcher) {
  co_await utils::UriUtils::TryLaunch(std::move(url), std::move(launcher));
}

QCoro::Task<void> OpenFolder(QPointer<AboutPageModel> model, QUrl url, utils::UriLauncher launcher,
                             std::function<void()> on_failure) {
  const bool opened = co_await utils::UriUtils::TryShareOrLaunchFile(std::move(url), launcher);
  // The page can be closed while the launch is awaited, so the model is checked again before the
  // failure is reported.
  if (!opened && model) on_failure();
}

}  // namespace

void RegisterAboutPage() {
  core::router::adaptive_layout::PageRegistry::Instance()->registerPage(
      QStringLiteral("AboutPage"),
      QUrl(QStringLiteral("qrc:/qt-project.org/imports/QuarnVPN/About/AboutPage.qml")));
}

void AboutPageModel::Bind(AboutBinding binding) { Bound() = std::move(binding); }

// The language is fixed here; a later `Bind` changes the texts only of models made after it.
AboutPageModel::AboutPageModel(QObject* parent)
    : QObject(parent), russian_(IsRussian(Bound().locale)) {}

QString AboutPageModel::versionText() const {
  return QString::fromStdString(Bound().info.PresentVersion());
}

QString AboutPageModel::sourceTitle() const { return LicensesTexts::For(russian_).source_title; }

QString AboutPageModel::sourceSubtitle() const {
  if (source_available_) return SourceArchivePath(Bound().executable_folder);
  return LicensesTexts::For(russian_).source_hint;
}

QString AboutPageModel::openFolderTooltip() const {
  return LicensesTexts::For(russian_).open_folder_tooltip;
}

QString AboutPageModel::openManuallyText() const {
  return LicensesTexts::For(russian_).open_manually;
}

QVariantList AboutPageModel::componentLicenses() const {
  QVariantList out;
  for (const ComponentLicense& license : ComponentLicenses()) {
    out << QVariantMap{{QStringLiteral("name"), license.name},
                       {QStringLiteral("text"), license.text}};
  }
  return out;
}

void AboutPageModel::addToClipboard() {
  QGuiApplication::clipboard()->setText(QString::fromStdString(Bound().info.Format()));
}

void AboutPageModel::openWorkingDir() {
  core::logger::RunDetached(Launch(QUrl::fromLocalFile(Bound().working_dir), Bound().launcher));
}

void AboutPageModel::openSourceCode() {
  core::logger::RunDetached(Launch(QUrl(QString::fromLatin1(kSourceCodeUrl)), Bound().launcher));
}

void AboutPageModel::openSourceFolder() {
  // Taking the path of the archive and then its parent yields the folder to open, whether or not
  // the archive exists.
  const QString folder = QFileInfo(SourceArchivePath(Bound().executable_folder)).absolutePath();
  QPointer<AboutPageModel> self(this);
  core::logger::RunDetached(OpenFolder(self, QUrl::fromLocalFile(folder), Bound().launcher,
                                       [self] {
                                         if (!self) return;
                                         self->open_failed_ = true;
                                         emit self->openFailedChanged();
                                       }));
}

void AboutPageModel::load() {
  const bool available = QFileInfo(SourceArchivePath(Bound().executable_folder)).isFile();
  // One signal covers both the availability and the subtitle, which switches between the hint and
  // the path. Loading again with the same result emits nothing.
  if (available != source_available_) {
    source_available_ = available;
    emit sourceChanged();
  }
  const QString text = ReadLegalTexts(Bound().assets_root).value_or(QString());
  if (text != legal_text_) {
    legal_text_ = text;
    emit legalTextChanged();
  }
}

}  // namespace app::features::about
