#pragma once

// The window tests' fixture: a preferences file of the test's own, a plain window with its
// controller, the notifier with doubles of the core service, the tray and the dialogs, and a
// manual clock.

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "app/core/preferences/preferences.h"
#include "app/core/preferences/preferences_store.h"
#include "app/features/window/window_controller.h"
#include "app/features/window/window_notifier.h"
#include "app/testing/log_recorder.h"
#include "app/testing/manual_clock.h"
#include "app/utils/async_event.h"

namespace app::features::window::testing {

// Dialogs that record what they were asked to show; the closing dialog stays open until closed.
class RecordingDialogs : public WindowDialogs {
 public:
  QCoro::Task<void> ShowWindowClosing() override {
    ++closing_shown;
    auto closed = std::make_shared<utils::AsyncEvent>();
    closing_ = closed;
    co_await closed->Wait();
  }
  void CloseWindowClosing() override {
    ++closing_closed;
    if (auto closed = closing_.lock()) closed->Set();
  }
  void ShowAlert(const QString& title, const QString& message) override {
    alerts.push_back({title, message});
  }

  int closing_shown = 0;
  int closing_closed = 0;
  std::vector<std::pair<QString, QString>> alerts;

 private:
  std::weak_ptr<utils::AsyncEvent> closing_;
};

// The core service's and the tray's part of the exit, recording the calls in order.
struct CoreDouble {
  enum class Stop { kSucceeds, kFails, kHangs, kThrows };
  Stop stop = Stop::kSucceeds;
  std::vector<std::string> calls;
  utils::AsyncEvent never;

  ExitServices Services() {
    ExitServices services;
    services.prepare_for_exit = [this] { calls.push_back("prepareForExit"); };
    services.stop = [this]() -> QCoro::Task<std::optional<QString>> {
      calls.push_back("stop");
      switch (stop) {
        case Stop::kSucceeds: co_return std::nullopt;
        case Stop::kFails: co_return QString("stop failed: restore refused");
        case Stop::kThrows: throw std::runtime_error("core gone");
        case Stop::kHangs: co_await never.Wait(); co_return std::nullopt;
      }
      co_return std::nullopt;
    };
    services.close_bridge = [this] { calls.push_back("closeBridge"); };
    services.remove_tray_icon = [this] { calls.push_back("removeTrayIcon"); };
    return services;
  }
};

class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    Reload();
  }
  void TearDown() override {
    wrapper_.reset();
    notifier_.reset();
    controller_.reset();
    delete window_.data();
  }

  // A new store, preferences, window and notifier over the same file: a restart.
  void Reload() {
    wrapper_.reset();
    notifier_.reset();
    controller_.reset();
    delete window_.data();
    // The controller's destroy deletes the window, as the host's window is deleted.
    window_ = new QWindow();
    window_->setTitle("QuarnVPN");
    auto store = core::preferences::PreferencesStore::Load(dir_.filePath("preferences.json"));
    ASSERT_TRUE(store.ok());
    store_ = *store;
    prefs_ = std::make_unique<core::preferences::Preferences>(store_);
    controller_ = std::make_unique<WindowController>(window_.data());
    WindowNotifier::Options options;
    options.preferences = prefs_.get();
    options.window = controller_.get();
    options.dialogs = &dialogs_;
    options.exit_services = core_.Services();
    options.clock = &clock_;
    notifier_ = std::make_unique<WindowNotifier>(std::move(options));
  }

  void MakeWrapper(bool interface_built) {
    built_ = interface_built;
    wrapper_ = std::make_unique<WindowWrapper>(*notifier_, *controller_, *prefs_, &dialogs_,
                                               [this] { return built_; });
  }

  static void Spin(int turns = 5) {
    for (int i = 0; i < turns; ++i) QCoreApplication::processEvents();
  }

  // The screen's available area.
  static QRect Area() { return QGuiApplication::primaryScreen()->availableGeometry(); }

  QTemporaryDir dir_;
  app::testing::ScopedLogRecorder log_;
  app::testing::ManualClock clock_;
  RecordingDialogs dialogs_;
  CoreDouble core_;
  std::shared_ptr<core::preferences::PreferencesStore> store_;
  std::unique_ptr<core::preferences::Preferences> prefs_;
  QPointer<QWindow> window_;
  std::unique_ptr<WindowController> controller_;
  std::unique_ptr<WindowNotifier> notifier_;
  std::unique_ptr<WindowWrapper> wrapper_;
  bool built_ = false;
};

}  // namespace app::features::window::testing
