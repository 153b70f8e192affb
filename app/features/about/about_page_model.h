#pragma once

// `AboutPageModel`, what the about and component-licences pages read and do: the version
// header, the clipboard text, the working folder, the source-code page, the source archive row
// and the legal texts.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <optional>

#include "app/core/app_info/app_info.h"
#include "app/utils/uri_utils.h"

namespace app::features::about {

// Registers `AboutPage` as the screen of the route table's page "AboutPage".
void RegisterAboutPage();

struct AboutBinding {
  core::app_info::AppInfoEntity info;
  QString working_dir;
  QString executable_folder;
  QString assets_root;
  QString locale;  // the interface's current locale name
  utils::UriLauncher launcher;
};

class AboutPageModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString versionText READ versionText CONSTANT)
  Q_PROPERTY(QString sourceTitle READ sourceTitle CONSTANT)
  Q_PROPERTY(QString sourceSubtitle READ sourceSubtitle NOTIFY sourceChanged)
  Q_PROPERTY(bool sourceAvailable READ sourceAvailable NOTIFY sourceChanged)
  Q_PROPERTY(QString openFolderTooltip READ openFolderTooltip CONSTANT)
  Q_PROPERTY(QString openManuallyText READ openManuallyText CONSTANT)
  Q_PROPERTY(bool openFailed READ openFailed NOTIFY openFailedChanged)
  // Empty until read, and when a file is missing.
  Q_PROPERTY(QString legalText READ legalText NOTIFY legalTextChanged)
  Q_PROPERTY(QVariantList componentLicenses READ componentLicenses CONSTANT)

 public:
  explicit AboutPageModel(QObject* parent = nullptr);

  // Bound at start-up (tests bind their own).
  static void Bind(AboutBinding binding);

  // The display version after "Version" and a space.
  QString versionText() const;
  QString sourceTitle() const;
  QString sourceSubtitle() const;
  bool sourceAvailable() const { return source_available_; }
  QString openFolderTooltip() const;
  QString openManuallyText() const;
  bool openFailed() const { return open_failed_; }
  QString legalText() const { return legal_text_; }
  QVariantList componentLicenses() const;

  // The three lines of `format` on the clipboard.
  Q_INVOKABLE void addToClipboard();
  Q_INVOKABLE void openWorkingDir();
  Q_INVOKABLE void openSourceCode();
  Q_INVOKABLE void openSourceFolder();
  // Looks for the archive and reads the legal texts (the licences page, when shown).
  Q_INVOKABLE void load();

 signals:
  void sourceChanged();
  void openFailedChanged();
  void legalTextChanged();

 private:
  bool russian_ = false;
  bool source_available_ = false;
  bool open_failed_ = false;
  QString legal_text_;
};

}  // namespace app::features::about
