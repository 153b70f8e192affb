// The logs screen over the real core facade, with the fake core library and its scripted
// python3-grpcio peer emitting core log lines.

#include <QCoreApplication>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/features/log/log_repository.h"
#include "app/features/log/logs_overview_notifier.h"
#include "app/features/log/logs_page_model.h"
#include "app/testing/event_loop.h"
#include "app/testing/log_recorder.h"
#include "app/testing/manual_clock.h"
#include "fake_core_control.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace app::features::log {
namespace {

using namespace std::chrono_literals;

using app::testing::WaitUntil;

// Builds the chain from the native library through the core service to the log repository. The
// provider is left to the tests, because they differ in whether the core is set up before or after
// it exists.
class LogsOverFakeCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service's library and the `fake_` control are opened on this same path, so what is set
    // through `fake_` governs the core under test.
    library_path_ = dir_.File("libquarnvpn-core.so");
    std::filesystem::copy_file(QUARN_FAKE_CORE, library_path_);
    library_ = std::make_unique<gen::QuarnVPNCoreNativeLibrary>(library_path_);
    fake_ = std::make_unique<quarn_fake_core::FakeCore>(library_path_);
    ASSERT_TRUE(fake_->ok());
    // Only the paths are set here; the script itself is written below, before the service exists.
    fake_->Set("record", dir_.File("record.jsonl"));
    fake_->Set("script", dir_.File("script.json"));
    for (const char* sub : {"base", "work", "tmp"}) {
      std::filesystem::create_directories(dir_.File(sub));
    }
    // Lines as the core writes them: its time and level words first.
    tarvex::testing::WriteText(dir_.File("script.json"), R"({"LogListener": {"responses": [
        {"level": "INFO", "message": "+0000 started", "time": "2025-01-05T14:07:03.123Z"},
        {"level": "DEBUG", "message": "+0000 2025 dial tcp"},
        {"level": "INFO", "message": "+0000 2025 dial ok"},
        {"level": "INFO", "message": "+0000 2025 DIAL upper"},
        {"level": "WARNING", "message": "+0000 2025 dial slow"},
        {"level": 9, "message": "+0000 2025 odd level"}
      ], "hold": true}})");

    quarnvpncore::CoreServiceDependencies deps;
    deps.folders = [this] {
      return core::directories::AppDirectories{QString::fromStdString(dir_.File("base")),
                                               QString::fromStdString(dir_.File("tmp")),
                                               QString::fromStdString(dir_.File("work"))};
    };
    deps.debug_mode = [] { return false; };
    deps.show_error_toast = [](const std::string&) {};
    // The service gets plain pointers to the signal and the clock, so both must outlive it.
    deps.restart_signal = &restart_;
    deps.clock = &core_clock_;
    service_ = std::make_unique<quarnvpncore::QuarnVPNCoreService>(
        std::make_unique<quarnvpncore::CoreInterfaceDesktop>(*library_,
                                                             tarvex::testing::FreePort(),
                                                             core_clock_),
        std::move(deps));
    repository_ = std::make_unique<LogRepositoryImpl>(
        *service_, LogPathResolver(QString::fromStdString(dir_.File("work"))));
    // An empty optional means that no failure was reported.
    ASSERT_EQ(repository_->Init(), std::nullopt);
  }
  // Takes the chain down from the page to the core, since each object was built over the next. The
  // page is unbound first, or it would be left with a destroyed provider. The last call lets
  // queued events run while the clocks and the signal still exist.
  void TearDown() override {
    LogsPageModel::Bind(nullptr, std::nullopt);
    provider_.reset();
    repository_.reset();
    service_.reset();
    QCoreApplication::processEvents();
  }

  // Waits for the page to show `rows` entries, letting the throttle pass an item now and then.
  bool WaitForRows(LogsPageModel& model, int rows) {
    // The page's clock is manual, so real waiting alone would not let its throttle pass; every
    // poll moves it on. The count must match exactly, and six is the number of lines in the
    // script.
    return WaitUntil([&] {
      page_clock_.Advance(260ms);
      return model.rowCount() == rows;
    });
  }

  app::testing::ScopedLogRecorder log_;
  // Members are destroyed in reverse order, so the directory outlasts the library copied into it,
  // and the library outlasts the service that uses it.
  tarvex::testing::TempDir dir_;
  std::string library_path_;
  std::unique_ptr<gen::QuarnVPNCoreNativeLibrary> library_;
  std::unique_ptr<quarn_fake_core::FakeCore> fake_;
  // Separate clocks let a test push the page's throttle forward without moving the core service's
  // time.
  app::testing::ManualClock core_clock_;
  app::testing::ManualClock page_clock_;
  quarnvpncore::CoreRestartSignal restart_;
  std::unique_ptr<quarnvpncore::QuarnVPNCoreService> service_;
  std::unique_ptr<LogRepositoryImpl> repository_;
  std::unique_ptr<LogsOverviewProvider> provider_;
};

TEST_F(LogsOverFakeCoreTest, TheCoresLinesReachThePageFilteredAndCleared) {
  ASSERT_EQ(QCoro::waitFor(service_->Setup()), std::nullopt);
  provider_ = std::make_unique<LogsOverviewProvider>(*repository_, &restart_, page_clock_);
  // The model is constructed without arguments, so this static call is how the provider reaches
  // it.
  LogsPageModel::Bind(provider_.get(), std::nullopt);
  LogsPageModel model;
  ASSERT_TRUE(WaitForRows(model, 6)) << model.rowCount() << " rows, kept "
                                     << service_->kept_logs().size() << ", "
                                     << ::testing::PrintToString(log_.lines());

  // Reads the model afresh on every call, so the same helper serves before and after filtering.
  auto row = [&](int i, int role) { return model.data(model.index(i), role); };
  // Newest first: the odd level, then the warning.
  EXPECT_EQ(row(0, LogsPageModel::kLevelRole).toString(), "DEBUG");
  EXPECT_EQ(row(0, LogsPageModel::kColorRole).value<QColor>(), QColor(0x9E, 0x9E, 0x9E));
  // The core's "WARNING" becomes the page's shorter "WARN" by way of `LogParser::MapLevel`; the
  // level 9 of the row above is unknown there and falls back to debug.
  EXPECT_EQ(row(1, LogsPageModel::kLevelRole).toString(), "WARN");
  EXPECT_EQ(row(1, LogsPageModel::kColorRole).value<QColor>(), QColor(0xFF, 0x98, 0x00));
  EXPECT_EQ(row(1, LogsPageModel::kTextRole).toString(), "dial slow");
  EXPECT_EQ(row(5, LogsPageModel::kTextRole).toString(), "started");
  EXPECT_EQ(row(5, LogsPageModel::kTimeRole).toString(), "2025-01-05 14:07:03.123Z");

  // The argument is not the number of the `LogLevel`, where `kInfo` is 2. Of the six lines, the
  // level filter drops "dial tcp" and the odd level; the text filter drops "started" and, being
  // case-sensitive, "DIAL upper". Two remain.
  model.filterLevel(3);  // info
  model.filterMessage("dial");
  page_clock_.Advance(200ms);
  ASSERT_EQ(model.rowCount(), 2);
  EXPECT_EQ(row(0, LogsPageModel::kTextRole).toString(), "dial slow");
  EXPECT_EQ(row(1, LogsPageModel::kTextRole).toString(), "dial ok");

  // Both files are filled before clearing, so that the checks below can show that clearing leaves
  // the files on disk alone.
  tarvex::testing::WriteText(dir_.File("work/box.log"), "core line\n");
  tarvex::testing::WriteText(dir_.File("work/app.log"), "app line\n");
  model.clear();
  EXPECT_EQ(model.rowCount(), 0);
  EXPECT_EQ(model.status(), "data");
  // An empty page could also come from the view alone; this shows that the service's own list was
  // emptied.
  EXPECT_TRUE(service_->kept_logs().empty());
  EXPECT_EQ(tarvex::testing::ReadText(dir_.File("work/box.log")), "core line\n");
  EXPECT_EQ(tarvex::testing::ReadText(dir_.File("work/app.log")), "app line\n");
}

// The provider is created before the core is set up. The page must count that as empty data, not
// as an error, and fill itself once `Init` raises the restart signal, with no new model or
// binding.
TEST_F(LogsOverFakeCoreTest, WithoutTheBridgeThePageShowsTheKeptListAndWaitsForARestart) {
  provider_ = std::make_unique<LogsOverviewProvider>(*repository_, &restart_, page_clock_);
  LogsPageModel::Bind(provider_.get(), std::nullopt);
  LogsPageModel model;
  EXPECT_EQ(model.status(), "data");
  EXPECT_EQ(model.rowCount(), 0);
  QCoro::waitFor(service_->Init());
  EXPECT_EQ(restart_.value(), 1) << "the set-up raises the restart signal";
  ASSERT_TRUE(WaitForRows(model, 6)) << model.rowCount();
}

}  // namespace
}  // namespace app::features::log
