/*
 * Gives tests of the profile screens a ready bench. ScreensBench puts a database, path resolver
 * and repository over one temporary folder, with CopyingCore doing the conversion unless the test
 * passes its own core. A test calls Bind to build ProfileScreens around the repository, then Show
 * to load QML into an offscreen scene, and finds items by objectName. Effects are read back from
 * the stored rows, the profile files, the recorded calls and the clipboard list.
 */
#pragma once

// The profile screens over a real profile repository (a database and profile files in a
// temporary folder) whose core double records its calls, shown in an offscreen window.

#include <QCoreApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/db/db.h"
#include "app/core/http_client/http_client.h"
#include "app/features/profile/data/profile_dao.h"
#include "app/features/profile/data/profile_parser.h"
#include "app/features/profile/data/profile_repository.h"
#include "app/features/profile/screens/profile_screens.h"
#include "app/features/settings/data/config_options.h"
#include "app/testing/event_loop.h"
#include "app/testing/offscreen_scene.h"
#include "app/testing/quick_scene_leaks.h"
#include "tarvex/testing/files_test_support.h"

// The QML modules the screens load. Included by one file of each test program.
Q_IMPORT_QML_PLUGIN(QuarnVPN_ProfileScreensPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_ProfilesPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_ProfileDetailsPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_JsonEditorPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_LocalizationPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_AdaptiveLayoutPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_RouterPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_DialogsPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_BottomSheetsPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_NotificationPlugin)

namespace app::features::profile::screens::testing {

// The core's conversion as a copy of the text: "Parse <config> <temp>" is recorded, and the
// full configuration is the stored file.
class CopyingCore : public data::ProfileCore {
 public:
  QCoro::Task<tarvex::Result<FailureText>> ChangeOptions(
      settings::model::TarvexConfigOption) override {
    co_return FailureText();
  }
  QCoro::Task<tarvex::Result<FailureText>> ValidateConfigByPath(std::string config_path,
                                                                std::string temp_path) override {
    calls.push_back("Parse " + config_path + " " + temp_path);
    tarvex::testing::WriteText(config_path, tarvex::testing::ReadText(temp_path));
    co_return FailureText();
  }
  QCoro::Task<tarvex::Result<Generated>> GenerateFullConfigByPath(std::string path) override {
    Generated generated;
    generated.content = tarvex::testing::ReadText(path);
    co_return generated;
  }
  // Filled by ValidateConfigByPath alone, in call order; changing options or generating a full
  // configuration leaves no entry.
  std::vector<std::string> calls;
};

// Walks the visual tree depth first, item itself included and each parent ahead of its children.
// Hidden and disabled items match too; objects that are not QQuickItems are not reached.
inline std::vector<QQuickItem*> FindAll(QQuickItem* item, const QString& name) {
  std::vector<QQuickItem*> found;
  if (item->objectName() == name) found.push_back(item);
  for (QQuickItem* child : item->childItems()) {
    auto more = FindAll(child, name);
    found.insert(found.end(), more.begin(), more.end());
  }
  return found;
}

class ScreensBench {
 public:
  // `profile_core`: the core the repository converts with; null: the copying double `core`.
  explicit ScreensBench(data::ProfileCore* profile_core = nullptr)
      : repository(dao, paths, profile_core ? *profile_core : core, options, parser) {
    (void)QCoro::waitFor(repository.init());
  }
  // The scene goes first because its QML may still use the screens. Resetting screens here also
  // keeps clipboard alive for the set_clipboard callback: member order alone would destroy
  // clipboard before screens.
  ~ScreensBench() {
    scene.reset();
    screens.reset();
  }
  void Bind(ProfileScreensServices services = {}) {
    services.repository = &repository;
    if (!services.translations) {
      services.translations = core::localization::Translations::CreateEnglish();
    }
    if (!services.set_clipboard) {
      services.set_clipboard = [this](const QString& text) { clipboard.push_back(text); };
    }
    screens = std::make_unique<ProfileScreens>(std::move(services));
  }
  // The stored profiles' ids, oldest first.
  std::vector<core::db::ProfileEntry> Rows() { return *QCoro::waitFor(db.SelectProfiles()); }
  // The id comes from the last row, so this relies on SelectProfiles returning the newest profile
  // last. A failed add is reported to the test but does not stop the call, which still returns the
  // last row's id, or an empty string when there are no rows.
  std::string AddLocal(const std::string& content) {
    EXPECT_EQ(QCoro::waitFor(repository.addLocal(content)), std::nullopt);
    auto rows = Rows();
    return rows.empty() ? "" : rows.back().id;
  }
  std::string File(const std::string& id) {
    return tarvex::testing::ReadText(paths.file(QString::fromStdString(id)).toStdString());
  }
  // Shows `body` with `imports` inside a window of 480 x 800.
  bool Show(const QString& imports, const QString& body) {
    // Both texts go into one arg call, which replaces %1 and %2 in a single pass; chained calls
    // would also substitute a %2 that happens to occur in imports.
    const QString qml = QStringLiteral("import QtQuick\nimport QtQuick.Controls\n%1\n"
                                       "ApplicationWindow {\n  width: 480; height: 800; "
                                       "visible: true\n%2\n}\n")
                            .arg(imports, body);
    scene = std::make_unique<app::testing::OffscreenScene>(qml.toUtf8().constData());
    EXPECT_TRUE(scene->ready()) << scene->error();
    return scene->ready();
  }
  // Needs an earlier Show, since scene is null until then. Another Show replaces the scene, so
  // windows, engines and items taken from the old one must not be kept.
  QQuickWindow* window() const { return scene->window(); }
  QQmlEngine* engine() const { return scene->engine(); }
  std::vector<QQuickItem*> All(const char* name) {
    return FindAll(window()->contentItem(), QString::fromLatin1(name));
  }
  QQuickItem* One(const char* name) {
    auto all = All(name);
    return all.empty() ? nullptr : all.front();
  }
  void Click(QQuickItem* item) { scene->Click(item); }
  // Opens the details route of `id`, types `name` over the name once it has loaded (Save is off
  // until then) and saves; true once the stored row carries the name.
  bool RenameOnDetailsPage(const std::string& id, const std::string& name) {
    if (!Show("import QuarnVPN.AdaptiveLayout",
              QStringLiteral(R"(PageFrame { anchors.fill: parent; pageName: "ProfileDetailsPage";
                                            params: ({ id: "%1" }) })")
                  .arg(QString::fromStdString(id)))) {
      return false;
    }
    if (!app::testing::WaitUntil([&] {
          QQuickItem* save = One("saveButton");
          return save && save->isVisible() && One("jsonEditor");
        })) {
      return false;
    }
    EXPECT_FALSE(One("saveButton")->isEnabled());
    // Key events go to the item with focus, hence the click first; Ctrl+A then selects the old
    // name so that the typed characters replace it. Each char is sent as one key, so name must be
    // ASCII.
    Click(One("nameField"));
    QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
    for (char c : name) QTest::keyClick(window(), c);
    if (!app::testing::WaitUntil([&] { return One("saveButton")->isEnabled(); })) return false;
    Click(One("saveButton"));
    // The database is read again on each poll, as saving may finish after the click. Exactly one
    // stored profile is required: with two rows this never becomes true.
    return app::testing::WaitUntil([&] {
      auto rows = Rows();
      return rows.size() == 1 && rows[0].name == name;
    });
  }

  // Order matters from here on: members are built top down and destroyed bottom up, so the folder
  // outlives the database opened in it, and dao, paths, core, options and parser exist before
  // repository is built from them.
  tarvex::testing::TempDir dir;
  core::db::Db db{QString::fromStdString(dir.File("db.sqlite"))};
  data::ProfileDao dao{db};
  model::ProfilePathResolver paths{QString::fromStdString(dir.path())};
  CopyingCore core;
  settings::data::ConfigOptionRepository options{[] {
    return tarvex::Result<settings::model::TarvexConfigOption>(
        settings::model::TarvexConfigOption());
  }};
  core::http_client::DioHttpClient http{std::chrono::seconds(15), "QuarnVPNNext/1.0"};
  data::ProfileParser parser{http, [] { return false; }};
  data::ProfileRepositoryImpl repository;
  std::unique_ptr<ProfileScreens> screens;
  std::vector<QString> clipboard;
  std::unique_ptr<app::testing::OffscreenScene> scene;
};

}  // namespace app::features::profile::screens::testing
