/*
 * Drives the three global hooks with real errors and checks what reaches the root printer. The
 * fixture puts a recording printer at the root; each test then raises an error through Qt, a QML
 * engine or a coroutine, and compares the recorded lines. Records arrive synchronously, so the
 * lines can be read straight after the error.
 */
#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "app/core/logger/logger_controller.h"

namespace app::core::logger {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

class Recorder : public Printer {
 public:
  // Redacts the message here because a record carries it raw; the printers do the hiding.
  void OnLog(const Record& record) override {
    lines.push_back(std::string(LevelName(record.level)) + " " + record.logger_name + ": " +
                    SensitiveLog::Text(record.message));
  }
  std::vector<std::string> lines;
};

class GlobalHooksTest : public ::testing::Test {
 protected:
  void SetUp() override { SetRootPrinter(recorder_); }
  void TearDown() override { SetRootPrinter(nullptr); }
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST_F(GlobalHooksTest, QtCriticalMessagesAreLoggedOnApp) {
  InstallQtMessageHook();
  qCritical("cannot open https://a.example/p");
  qWarning("a warning goes its usual way");
  EXPECT_EQ(recorder_->lines,
            std::vector<std::string>{"ERROR app: Qt error: cannot open [REDACTED URL]"});
}

TEST_F(GlobalHooksTest, QmlEngineWarningsAreLoggedOnApp) {
  QQmlEngine engine;
  InstallQmlEngineHook(engine);
  QQmlComponent component(&engine);
  component.setData("import QtQml\nQtObject { property int x: missingThing }", QUrl("file:///t.qml"));
  std::unique_ptr<QObject> object(component.create());
  ASSERT_NE(object, nullptr) << component.errorString().toStdString();
  EXPECT_THAT(recorder_->lines, Contains(HasSubstr("ERROR app: QML error: file:///t.qml:2")));
}

QCoro::Task<void> Throws() {
  co_await QCoro::Task<void>([]() -> QCoro::Task<void> { co_return; }());
  throw std::runtime_error("lost token=abc");
}

QCoro::Task<void> Finishes(bool* done) {
  *done = true;
  co_return;
}

TEST_F(GlobalHooksTest, ErrorsEscapingADetachedTaskAreLoggedAndGoNoFurther) {
  RunDetached(Throws());
  bool done = false;
  RunDetached(Finishes(&done));
  QCoreApplication::processEvents();
  EXPECT_TRUE(done);
  // The whole message is replaced, "unhandled error: " prefix included, and the finished task adds
  // no line.
  EXPECT_EQ(recorder_->lines, std::vector<std::string>{"ERROR app: [REDACTED sensitive payload]"});
}

}  // namespace
}  // namespace app::core::logger
