#pragma once

// What the about and component-licences pages show: the local source archive beside the
// installation, the licences page's own Russian and English texts, the six legal texts, and the
// licences of the components linked into the application (their Debian copyright files, taken
// in at build time).

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace app::features::about {

inline constexpr const char* kSourceArchiveName = "QuarnVPN-corresponding-source-local.zip";
// The public source-code page of the product.
inline constexpr const char* kSourceCodeUrl = "https://source.quarnvpn.app/quarnvpn";

// The archive in the folder that holds the executable's folder.
QString SourceArchivePath(const QString& executable_folder);

// True when the language of `locale_name` ("ru", "ru_RU", "iw" ...), with outdated codes mapped
// to their current form, is Russian.
bool IsRussian(const QString& locale_name);

// The licences page's fixed texts in the language chosen by `IsRussian`.
struct LicensesTexts {
  QString source_title;
  QString source_hint;
  QString open_folder_tooltip;
  QString open_manually;

  static LicensesTexts For(bool russian);
};

// The legal asset files in the order they are shown, relative to the assets' root.
const QStringList& LegalAssetFiles();
// The six files read as text and joined with one empty line between them; none when any of
// them cannot be read.
std::optional<QString> ReadLegalTexts(const QString& assets_root);
// The root the application's own legal files are built in under.
QString BuiltInAssetsRoot();

struct ComponentLicense {
  QString name;
  QString text;
};
// The components linked into the application with their licence texts, by name.
std::vector<ComponentLicense> ComponentLicenses();

}  // namespace app::features::about
