// The about and licences pages' data: the source archive beside the installation, the Russian
// and English texts, the legal texts and the linked components' licences, and the page model's
// header, clipboard and launcher use.

#include <QClipboard>
#include <QDesktopServices>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/router/adaptive_layout/page_registry.h"
#include "app/features/about/about_info.h"
#include "app/features/about/about_page_model.h"

namespace app::features::about {
namespace {

// Fixed values, so that the expected version and clipboard texts depend on the environment alone.
core::app_info::AppInfoEntity Info(core::app_info::Environment environment) {
  core::app_info::AppInfoEntity info;
  info.name = "QuarnVPN";
  info.version = "1.4.2";
  info.build_number = "142";
  info.operating_system = "linux";
  info.operating_system_version = "Debian 12";
  info.environment = environment;
  return info;
}

// Creates the missing parent folders and replaces any earlier content. A failed assertion leaves
// only this helper, so the calling test carries on with the failure recorded. The file is closed,
// and its text written out, when the function returns.
void Touch(const QString& path, const QByteArray& text = "x") {
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(text);
}

class AboutTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(install_.isValid()); }
  // The binding outlives each test, and the one made by `Bind` holds a launcher that points at
  // this fixture. Replacing it keeps later code from calling into a destroyed object.
  void TearDown() override { AboutPageModel::Bind(AboutBinding{}); }

  // An installation "<tmp>/QuarnVPN" holding the executable, with the archive beside it when
  // asked.
  void Bind(core::app_info::Environment environment, QString locale, bool with_archive,
            QString assets_root = BuiltInAssetsRoot()) {
    // The executable's folder is "<tmp>/QuarnVPN", so the folder above it is the temporary folder
    // itself, and the archive goes directly there.
    if (with_archive) Touch(install_.filePath(kSourceArchiveName));
    AboutPageModel::Bind(AboutBinding{Info(environment), install_.filePath("support"),
                                      install_.filePath("QuarnVPN"), std::move(assets_root),
                                      std::move(locale),
                                      utils::UriLauncher{[](const QUrl&) { return true; },
                                                         [this](const QUrl& url) {
                                                           // The address is recorded even when the launch is
                                                           // told to fail. `launch_ok_` is read at the time of
                                                           // the launch, so a test can change it after binding.
                                                           launched_.push_back(url);
                                                           return launch_ok_;
                                                         }}});
  }

  QTemporaryDir install_;
  std::vector<QUrl> launched_;
  bool launch_ok_ = true;
};

TEST(AboutInfoTest, TheAboutPageIsTheRoutesScreenAndItsFileIsBuiltIn) {
  RegisterAboutPage();
  const QUrl page =
      core::router::adaptive_layout::PageRegistry::Instance()->componentOf("AboutPage");
  // A "qrc:/x" address has the path "/x"; with a colon in front it becomes the resource name that
  // QFile understands.
  EXPECT_TRUE(QFile::exists(":" + page.path())) << page.toString().toStdString();
  EXPECT_TRUE(QFile::exists(":/qt-project.org/imports/QuarnVPN/About/ComponentLicensesPage.qml"));
}

TEST(AboutInfoTest, TheArchiveIsInTheFolderAboveTheExecutables) {
  EXPECT_EQ(SourceArchivePath("/opt/QuarnVPN/bin"),
            "/opt/QuarnVPN/QuarnVPN-corresponding-source-local.zip");
  // The ".." and the trailing slash are cleaned along with the added step: "bin/../lib/" is "lib",
  // whose parent is again "/opt/QuarnVPN".
  EXPECT_EQ(SourceArchivePath("/opt/QuarnVPN/bin/../lib/"),
            "/opt/QuarnVPN/QuarnVPN-corresponding-source-local.zip");
}

TEST(AboutInfoTest, RussianByTheCurrentLocalesLanguage) {
  // The cases cover both separators, upper case, other languages, the outdated code "iw", and
  // input that names no language.
  const struct {
    const char* locale;
    bool russian;
  } cases[] = {{"ru", true}, {"ru_RU", true}, {"ru-UA", true}, {"RU", true}, {"en", false},
               {"uk", false}, {"iw", false}, {"", false}, {"r", false}};
  for (const auto& c : cases) EXPECT_EQ(IsRussian(c.locale), c.russian) << c.locale;
}

TEST(AboutInfoTest, TheSixLegalTextsAreJoinedInOrderAndOneMissingGivesNone) {
  const std::optional<QString> built_in = ReadLegalTexts(BuiltInAssetsRoot());
  ASSERT_TRUE(built_in.has_value());
  EXPECT_TRUE(built_in->startsWith("# Third-party notices"));

  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  // Each file holds its own index, so the joined text shows the order as well as the separator.
  for (int i = 0; i < LegalAssetFiles().size(); ++i) {
    Touch(root.filePath(LegalAssetFiles()[i]), QByteArray::number(i));
  }
  EXPECT_EQ(ReadLegalTexts(root.path()), QString("0\n\n1\n\n2\n\n3\n\n4\n\n5"));
  // Removing a file from the middle of the list shows that neither the texts before it nor those
  // after it are returned.
  ASSERT_TRUE(QFile::remove(root.filePath("assets/legal/core-LICENSE-original.md")));
  EXPECT_EQ(ReadLegalTexts(root.path()), std::nullopt);
}

TEST(AboutInfoTest, TheLinkedComponentsCarryTheirDebianCopyrightTexts) {
  std::vector<QString> names;
  for (const ComponentLicense& license : ComponentLicenses()) {
    names.push_back(license.name);
    EXPECT_THAT(license.text.toStdString(), ::testing::HasSubstr("Copyright")) << license.name.toStdString();
  }
  // Only a few expected names are required, so linking further components does not break the test.
  EXPECT_THAT(names, ::testing::IsSupersetOf({QString("libqt6core6"), QString("libgrpc++1.51"),
                                              QString("libqrencode4")}));
}

TEST_F(AboutTest, AProductionHeaderAndTheClipboardDescription) {
  Bind(core::app_info::Environment::kProd, "en", false);
  AboutPageModel model;
  EXPECT_EQ(model.versionText(), "1.4.2");
  model.addToClipboard();
  const QString copied = QGuiApplication::clipboard()->text();
  EXPECT_EQ(copied, QString::fromStdString(Info(core::app_info::Environment::kProd).Format()));
  // Two line breaks give three parts, which also shows that the text does not end in a line break.
  EXPECT_EQ(copied.split('\n').size(), 3);

  Bind(core::app_info::Environment::kDev, "en", false);
  // A new model reads the replaced binding, and outside production the environment follows the
  // version number.
  EXPECT_EQ(AboutPageModel().versionText(), "1.4.2 dev");
}

TEST_F(AboutTest, TheWorkingFolderAndTheSourcePageOpenThroughTheLauncher) {
  Bind(core::app_info::Environment::kProd, "en", false);
  AboutPageModel model;
  model.openWorkingDir();
  model.openSourceCode();
  // The launches run detached, so pending events are handled before the recorded addresses are
  // counted.
  QCoreApplication::processEvents();
  ASSERT_EQ(launched_.size(), 2u);
  // The "support" folder is never created here; the address is built from the path alone.
  EXPECT_EQ(launched_[0], QUrl::fromLocalFile(install_.filePath("support")));
  EXPECT_EQ(launched_[1].scheme(), "https");
}

// Takes the addresses the desktop services hand over, in place of a file manager and a browser.
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  std::vector<QUrl> urls;

 public slots:
  // The desktop services find this method by its name at run time, so it has to stay a slot taking
  // one address, and the name must match the string given to `setUrlHandler`.
  void Open(const QUrl& url) { urls.push_back(url); }
};

// Uses the real platform launcher instead of the recording one, and intercepts the result one step
// later, inside the desktop services.
TEST_F(AboutTest, ThePlatformLauncherHandsTheFolderAndThePageToTheDesktopServices) {
  AboutPageModel::Bind(AboutBinding{Info(core::app_info::Environment::kProd),
                                    install_.path(), install_.filePath("QuarnVPN"),
                                    BuiltInAssetsRoot(), "en", utils::UriLauncher::Platform()});
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler("file", &catcher, "Open");
  QDesktopServices::setUrlHandler("https", &catcher, "Open");
  AboutPageModel model;
  model.openWorkingDir();
  model.openSourceCode();
  QCoreApplication::processEvents();
  // The handlers are process-wide and point at a local object. They are removed before the first
  // assertion, because a failed one would return early and leave them registered.
  QDesktopServices::unsetUrlHandler("file");
  QDesktopServices::unsetUrlHandler("https");
  ASSERT_EQ(catcher.urls.size(), 2u);
  EXPECT_EQ(catcher.urls[0], QUrl::fromLocalFile(install_.path()));
  EXPECT_EQ(catcher.urls[1], QUrl(kSourceCodeUrl));
}

TEST_F(AboutTest, TheSourceRowWithAndWithoutTheArchive) {
  // The region in "en_US" is cut off, so the English texts are chosen.
  Bind(core::app_info::Environment::kProd, "en_US", false);
  {
    AboutPageModel model;
    model.load();
    EXPECT_FALSE(model.sourceAvailable());
    EXPECT_EQ(model.sourceTitle(), "Source code — private RC");
    EXPECT_EQ(model.sourceSubtitle(), LicensesTexts::For(false).source_hint);
    // The legal texts do not depend on the archive: they load from the built-in root even when it
    // is absent.
    EXPECT_FALSE(model.legalText().isEmpty());
  }
  Bind(core::app_info::Environment::kProd, "en_US", true);
  // Availability belongs to each model and starts as false, so this one has to load before it can
  // see the new archive.
  AboutPageModel model;
  model.load();
  EXPECT_TRUE(model.sourceAvailable());
  EXPECT_EQ(model.sourceSubtitle(), install_.filePath(kSourceArchiveName));
  EXPECT_EQ(model.openFolderTooltip(), "Open source folder");
  // From here the launcher reports failure, which is what turns on the model's `openFailed`.
  launch_ok_ = false;
  QSignalSpy failed(&model, &AboutPageModel::openFailedChanged);
  model.openSourceFolder();
  QCoreApplication::processEvents();
  ASSERT_EQ(launched_.size(), 1u);
  // The folder containing the archive is opened, not the archive file. The address is recorded
  // although the launch failed.
  EXPECT_EQ(launched_[0], QUrl::fromLocalFile(install_.path()));
  EXPECT_TRUE(model.openFailed());
  EXPECT_EQ(model.openManuallyText(), "Open the displayed path manually.");
}

TEST_F(AboutTest, RussianTextsInRussianAndAMissingLegalFileLeavesNoText) {
  QTemporaryDir assets;
  ASSERT_TRUE(assets.isValid());
  // Starting at 1 leaves out the first legal file, so five of the six exist and the whole text
  // must come back empty.
  for (int i = 1; i < LegalAssetFiles().size(); ++i) Touch(assets.filePath(LegalAssetFiles()[i]));
  Bind(core::app_info::Environment::kProd, "ru", false, assets.path());
  AboutPageModel model;
  model.load();
  EXPECT_EQ(model.sourceTitle(), "Исходный код — private RC");
  EXPECT_EQ(model.sourceSubtitle(), LicensesTexts::For(true).source_hint);
  EXPECT_EQ(model.openFolderTooltip(), "Открыть папку исходников");
  EXPECT_EQ(model.openManuallyText(), "Откройте указанный путь вручную.");
  EXPECT_TRUE(model.legalText().isEmpty());
}

}  // namespace
}  // namespace app::features::about

#include "about_test.moc"
