/*
 * Supplies the data the about and licences pages show, through free functions that keep no state
 * beyond one constant list. A path is worked out as text, a locale name is reduced to a language
 * that picks one of two fixed sets of texts, and files are read whole. The two readers treat
 * failure differently: the legal texts come back complete or not at all, while the component list
 * leaves out a file that cannot be opened.
 */
#include "app/features/about/about_info.h"

#include <QDir>
#include <QFile>
#include <QLocale>

namespace app::features::about {

QString SourceArchivePath(const QString& executable_folder) {
  // The path is resolved as text only, so nothing has to exist: "/opt/QuarnVPN/bin" gives the
  // archive in "/opt/QuarnVPN".
  return QDir::cleanPath(executable_folder + QStringLiteral("/../") +
                         QString::fromLatin1(kSourceArchiveName));
}

bool IsRussian(const QString& locale_name) {
  // "ru_RU" is cut at the underscore and "ru-UA" at the hyphen, so both leave "ru"; lower case
  // makes "RU" match too.
  QString code = locale_name.section(u'_', 0, 0).section(u'-', 0, 0).toLower();
  // The toolkit maps outdated codes ("iw", "in", "ji") to their current languages.
  const QLocale::Language language = QLocale::codeToLanguage(code);
  // An unknown or empty code keeps its own spelling and then fails the comparison.
  if (language != QLocale::AnyLanguage) code = QLocale::languageToCode(language);
  return code == QStringLiteral("ru");
}

LicensesTexts LicensesTexts::For(bool russian) {
  if (russian) {
    return LicensesTexts{
        QStringLiteral("Исходный код — private RC"),
        QStringLiteral("Локальный source package должен находиться рядом с папкой приложения. "
                       "Публичное размещение ещё не выполнено."),
        QStringLiteral("Открыть папку исходников"),
        QStringLiteral("Откройте указанный путь вручную."),
    };
  }
  return LicensesTexts{
      QStringLiteral("Source code — private RC"),
      QStringLiteral("Place the local source package beside the app folder. Public source "
                     "hosting is not available yet."),
      QStringLiteral("Open source folder"),
      QStringLiteral("Open the displayed path manually."),
  };
}

const QStringList& LegalAssetFiles() {
  static const QStringList files = {
      QStringLiteral("assets/THIRD_PARTY_NOTICES.md"),
      QStringLiteral("assets/legal/GPL7_RIGHTS_BASIS.md"),
      QStringLiteral("assets/legal/CLOUDFLARE_TLS_MAPPING.md"),
      QStringLiteral("assets/legal/app-LICENSE-original.md"),
      QStringLiteral("assets/legal/core-LICENSE-original.md"),
      QStringLiteral("assets/legal/cloudflare-origin-LICENSE"),
  };
  return files;
}

std::optional<QString> ReadLegalTexts(const QString& assets_root) {
  QStringList texts;
  for (const QString& name : LegalAssetFiles()) {
    QFile file(assets_root + u'/' + name);
    // One unreadable file discards the texts already read, so a partial set is never returned.
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    texts << QString::fromUtf8(file.readAll());
  }
  return texts.join(QStringLiteral("\n\n"));
}

QString BuiltInAssetsRoot() { return QStringLiteral(":/quarnvpn/about"); }

std::vector<ComponentLicense> ComponentLicenses() {
  std::vector<ComponentLicense> out;
  const QDir dir(QStringLiteral(":/quarnvpn/licenses"));
  for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::ReadOnly)) continue;
    out.push_back(ComponentLicense{name, QString::fromUtf8(file.readAll())});
  }
  return out;
}

}  // namespace app::features::about
