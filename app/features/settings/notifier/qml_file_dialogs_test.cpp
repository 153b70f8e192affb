/*
 * Runs real export and import calls of the notifier against a live FileDialog in an offscreen
 * window. `Finish` starts the call, `Answer` waits for the dialog to appear and ends it as a user
 * would, and the tests then compare files and options with what was picked. The home folder is
 * redirected into a temporary directory for the length of a test, so the preset save path is
 * known. The last test needs no window, as its question is answered before a dialog is made.
 */
#include "app/features/settings/notifier/qml_file_dialogs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "app/features/settings/notifier/config_option_notifier.h"
#include "app/testing/event_loop.h"
#include "app/testing/offscreen_scene.h"

namespace app::features::settings::notifier {
namespace {

constexpr char kScene[] = R"(
import QtQuick
Window { width: 400; height: 300; visible: true }
)";

// The options' export and import through QtQuick.Dialogs' FileDialog in an offscreen window: the
// dialog is driven as a user would end it (its chosen file, then accept or reject).
class QmlFileDialogsTest : public ::testing::Test {
 protected:
  // The environment is changed before the first dialog is asked for, because the dialogs look up
  // the documents folder at each question. The engine given to the dialogs belongs to `scene_`,
  // hence the check that the scene is ready.
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The save dialog starts in the documents folder: the test's own.
    home_ = qgetenv("HOME");
    qputenv("HOME", dir_.filePath("home").toUtf8());
    ASSERT_TRUE(scene_.ready()) << scene_.error();
    auto store = core::preferences::PreferencesStore::Load(dir_.filePath("preferences.json"));
    ASSERT_TRUE(store.ok());
    options_ = std::make_unique<data::ConfigOptions>(*store);
    Use(std::make_unique<QmlFileDialogs>(scene_.engine()));
  }

  // The notifier over `dialogs`.
  void Use(std::unique_ptr<QmlFileDialogs> dialogs) {
    // The old notifier holds a raw pointer to the old dialogs, so it has to go before they are
    // replaced.
    notifier_.reset();
    dialogs_ = std::move(dialogs);
    notifier_ = std::make_unique<ConfigOptionNotifier>(ConfigOptionNotifierDependencies{
        options_.get(), nullptr, &toasts_, dialogs_.get(), &clipboard_,
        core::localization::Translations::CreateEnglish(), nullptr});
  }

  void TearDown() override { qputenv("HOME", home_); }

  // Waits for the dialog, then ends it: accepted with `path`, or rejected without one.
  void Answer(const std::optional<QString>& path, int expected_mode) {
    // The call under test has to be running already; the wait turns the event loop until
    // `open_dialog()` is set.
    ASSERT_TRUE(testing::WaitUntil([&] { return dialogs_->open_dialog() != nullptr; }));
    QObject* dialog = dialogs_->open_dialog();
    EXPECT_EQ(dialog->property("fileMode").toInt(), expected_mode);
    EXPECT_EQ(dialog->property("nameFilters").toStringList(), QStringList{"*.json"});
    if (path) {
      // The file the user picks is the one the dialog's own view holds when accepted.
      QObject* view = nullptr;
      QList<QObject*> objects = dialog->findChildren<QObject*>();
      objects += scene_.window()->findChildren<QObject*>();
      // Looks under both the dialog and the scene's window for the view. It is matched by class
      // name, so the test needs no private Qt header.
      for (QObject* child : objects) {
        if (child->inherits("QQuickFileDialogImpl")) view = child;
      }
      ASSERT_NE(view, nullptr);
      // In save mode the view must already hold the suggested name in the redirected documents
      // folder, before the test puts its own path there.
      if (expected_mode == 2) {
        EXPECT_EQ(view->property("selectedFile").toUrl().toLocalFile(),
                  dir_.filePath("home/Documents/options.json"));
      }
      ASSERT_TRUE(view->setProperty("selectedFile", QUrl::fromLocalFile(*path)));
      ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "accept"));
    } else {
      ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "reject"));
    }
  }

  template <class T>
  T Finish(QCoro::Task<T> task, const std::optional<QString>& path, int mode) {
    std::optional<T> result;
    // The closure is a named local because the coroutine reaches its captures through it after
    // suspending; a temporary would be gone by then.
    auto runner = [&]() -> QCoro::Task<void> { result = co_await std::move(task); };
    auto running = runner();
    Answer(path, mode);
    EXPECT_TRUE(testing::WaitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(dialogs_->open_dialog(), nullptr);
    // When no result arrived in time, the failure is recorded above and an empty value is
    // returned, which avoids reading an empty optional.
    return result.value_or(T{});
  }

  // Members are destroyed in reverse order, so `notifier_` goes first, ahead of the dialogs,
  // clipboard, toasts and options it points to.
  QTemporaryDir dir_;
  QByteArray home_;
  testing::OffscreenScene scene_{kScene};
  std::unique_ptr<data::ConfigOptions> options_;
  core::notification::ToastOverlay overlay_{nullptr};
  core::notification::InAppNotificationController toasts_{&overlay_};
  MemoryClipboard clipboard_;
  std::unique_ptr<QmlFileDialogs> dialogs_;
  std::unique_ptr<ConfigOptionNotifier> notifier_;
};

TEST_F(QmlFileDialogsTest, TheAcceptedFileIsWhatTheExportWrites) {
  // The "picked" folder does not exist yet, so the export also has to create it.
  const QString path = dir_.filePath("picked/options.json");
  EXPECT_TRUE(Finish(notifier_->exportJsonFile(false), path, 2));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll().toStdString(), *notifier_->ExportJson(false));
}

TEST_F(QmlFileDialogsTest, TheAcceptedFileIsWhatTheImportReads) {
  const QString path = dir_.filePath("backup.json");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"({"mixed-port": 12000})");
  // Closed so that the bytes are on disk before the import opens the file by itself.
  file.close();
  EXPECT_TRUE(Finish(notifier_->importFromJsonFile(), path, 0));
  EXPECT_EQ(options_->TarvexConfigOptions().ToJson()["mixed-port"], 12000);
}

TEST_F(QmlFileDialogsTest, ARejectedDialogWritesAndReadsNothing) {
  EXPECT_FALSE(Finish(notifier_->exportJsonFile(false), std::nullopt, 2));
  EXPECT_FALSE(Finish(notifier_->importFromJsonFile(), std::nullopt, 0));
  // 12334 is the port without an import; a value such as the 12000 of the test above would show
  // that something was read.
  EXPECT_EQ(options_->TarvexConfigOptions().ToJson()["mixed-port"], 12334);
}

TEST_F(QmlFileDialogsTest, WithoutAnEngineTheWindowsOwnMakesTheDialog) {
  // With no engine given, the dialog depends on the scene's visible window, whose engine is looked
  // up instead.
  Use(std::make_unique<QmlFileDialogs>());
  const QString path = dir_.filePath("options.json");
  EXPECT_TRUE(Finish(notifier_->exportJsonFile(false), path, 2));
  EXPECT_TRUE(QFile::exists(path));
}

TEST(QmlFileDialogsWithoutEngineTest, AnswersCancelled) {
  std::optional<QString> answer = QString("unset");
  {
    auto engine = std::make_unique<QQmlEngine>();
    QmlFileDialogs dialogs(engine.get());
    // The dialogs were given an engine that is now dead, so the answer comes at once. Starting
    // from "unset" shows that it was really assigned.
    engine.reset();
    answer = QCoro::waitFor(dialogs.OpenFile({"json"}));
  }
  EXPECT_EQ(answer, std::nullopt);
}

}  // namespace
}  // namespace app::features::settings::notifier
