// Automatic selection against nginx serving the published lists: the outcome table of the
// download, the marks stored (read back with the sqlite3 program) and the toasts shown.

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "app/features/per_app_proxy/per_app_proxy.h"
#include "app/testing/log_recorder.h"
#include "tarvex/outbound/socks/socks_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace app::features::per_app_proxy {
namespace {

using tarvex::outbound::socks::testing::Nginx;

class NoApps : public InstalledApps {
 public:
  QCoro::Task<tarvex::Result<std::vector<AppPackageInfo>>> Query() override {
    co_return std::vector<AppPackageInfo>();
  }
};

class AutoSelectionIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tarvex::testing::PeerInstalled("nginx"));
    ASSERT_TRUE(tarvex::testing::PeerInstalled("sqlite3"));
    ASSERT_TRUE(dir_.isValid());
    auto store = core::preferences::PreferencesStore::Load(dir_.filePath("preferences.json"));
    ASSERT_TRUE(store.ok());
    preferences_ = std::make_unique<core::preferences::Preferences>(*store);
    preferences_->perAppProxyMode().Notifier().Update(core::preferences::PerAppProxyMode::kInclude);
    options_ = std::make_unique<settings::data::ConfigOptions>(*store);
    region_ = MakeAutoAppsSelectionRegion(*store);
    db_ = std::make_unique<core::db::Db>(dir_.filePath("db.sqlite"));
    dao_ = std::make_unique<AppProxyDao>(*db_);
    ASSERT_TRUE(QCoro::waitFor(db_->EnsureOpen()).ok());
    // Nothing listens on the proxy port, so every request goes direct.
    http_.SetProxyPort(tarvex::testing::FreePort());
    http_.set_retry_delays({std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                            std::chrono::milliseconds(10)});
  }

  std::unique_ptr<PerAppProxy> Make(AutoSelectionRepository& lists) {
    PerAppProxyDependencies deps;
    deps.dao = dao_.get();
    deps.apps = &apps_;
    deps.auto_selection = &lists;
    deps.preferences = preferences_.get();
    deps.auto_apps_region = region_.get();
    deps.options = options_.get();
    deps.toasts = &toasts_;
    deps.file_dialogs = &dialogs_;
    deps.clipboard = &clipboard_;
    deps.translations = core::localization::Translations::CreateEnglish();
    return std::make_unique<PerAppProxy>(std::move(deps), AppProxyMode::kInclude);
  }

  // The include list's rows as the sqlite3 program prints them, "name|flags" a line.
  std::string StoredRows() {
    const std::string out = dir_.filePath("rows.txt").toStdString();
    EXPECT_TRUE(tarvex::testing::Shell(
        "sqlite3 '" + dir_.filePath("db.sqlite").toStdString() +
        "' \"SELECT pkg_name, flags FROM app_proxy_entries WHERE mode = 'include' ORDER BY "
        "pkg_name\" > '" + out + "'"));
    return tarvex::testing::ReadText(out);
  }

  std::string LastToast() const {
    if (overlay_.count() == 0) return "";
    const int last = overlay_.count() - 1;
    return (overlay_.kindAt(last) + ": " + overlay_.messageAt(last)).toStdString();
  }

  QTemporaryDir dir_;
  std::unique_ptr<core::preferences::Preferences> preferences_;
  std::unique_ptr<settings::data::ConfigOptions> options_;
  std::unique_ptr<AutoAppsRegionOption> region_;
  std::unique_ptr<core::db::Db> db_;
  std::unique_ptr<AppProxyDao> dao_;
  core::http_client::DioHttpClient http_{std::chrono::seconds(15), "quarn-test"};
  NoApps apps_;
  core::notification::ToastOverlay overlay_{nullptr};
  core::notification::InAppNotificationController toasts_{&overlay_};
  settings::notifier::FixedFileDialogs dialogs_;
  settings::notifier::MemoryClipboard clipboard_;
};

TEST_F(AutoSelectionIntegrationTest, DownloadOutcomes) {
  Nginx nginx({{"proxy_ir", "org.one\n\n  org.two  \r\norg.one\n\t\norg.three\n"},
               {"direct_ir", ""}});
  ASSERT_TRUE(nginx.ok()) << nginx.Log();
  const QString base = QString("http://127.0.0.1:%1/").arg(nginx.port());
  AutoSelectionRepositoryImpl lists(http_, base);
  testing::ScopedLogRecorder logs;

  auto found = QCoro::waitFor(lists.getByAppProxyMode(AppProxyMode::kInclude, Region::kIr));
  EXPECT_EQ(found.result, AutoSelectionResult::kSuccess);
  EXPECT_EQ(found.packages, (std::set<std::string>{"org.one", "org.three", "org.two"}));
  auto empty = QCoro::waitFor(lists.getByAppProxyMode(AppProxyMode::kExclude, Region::kIr));
  EXPECT_EQ(empty.result, AutoSelectionResult::kSuccess);
  EXPECT_EQ(empty.packages, std::set<std::string>());

  auto missing = QCoro::waitFor(lists.getByAppProxyMode(AppProxyMode::kInclude, Region::kCn));
  EXPECT_EQ(missing.result, AutoSelectionResult::kNotFound);
  EXPECT_FALSE(missing.packages.has_value());
  bool logged = false;
  for (const auto& line : logs.lines()) {
    logged |= line.rfind("AutoSelectionRepositoryImpl ERROR Auto selection region not found. "
                         "region : cn", 0) == 0;
  }
  EXPECT_TRUE(logged);

  // Nobody listens: a failure.
  AutoSelectionRepositoryImpl closed(
      http_, QString("http://127.0.0.1:%1/").arg(tarvex::testing::FreePort()));
  EXPECT_EQ(QCoro::waitFor(closed.getByAppProxyMode(AppProxyMode::kInclude, Region::kIr)).result,
            AutoSelectionResult::kFailure);
}

TEST_F(AutoSelectionIntegrationTest, ApplyingForARegionAndAgainAfterTheListChanged) {
  using Files = std::map<std::string, std::string>;
  Nginx first(Files{{"proxy_ir", "org.one\n\norg.two\norg.one\norg.three\n"}});
  ASSERT_TRUE(first.ok()) << first.Log();
  AutoSelectionRepositoryImpl lists(http_, QString("http://127.0.0.1:%1/").arg(first.port()));
  auto holder = Make(lists);

  options_->region().Notifier().Update(Region::kCn);
  EXPECT_FALSE(QCoro::waitFor(holder->applyAutoSelection()));
  EXPECT_EQ(LastToast(), "info: Auto selection not found, region \"cn\"");
  EXPECT_EQ(region_->Read(), std::nullopt);
  EXPECT_EQ(StoredRows(), "");

  options_->region().Notifier().Update(Region::kIr);
  EXPECT_TRUE(QCoro::waitFor(holder->applyAutoSelection()));
  EXPECT_EQ(region_->Read(), Region::kIr);
  EXPECT_EQ(StoredRows(), "org.one|4\norg.three|4\norg.two|4\n");

  QCoro::waitFor(holder->updatePkg("org.two"));  // 5
  Nginx later(Files{{"proxy_ir", "org.three\n"}});
  ASSERT_TRUE(later.ok()) << later.Log();
  AutoSelectionRepositoryImpl changed(http_, QString("http://127.0.0.1:%1/").arg(later.port()));
  auto again = Make(changed);
  EXPECT_TRUE(QCoro::waitFor(again->applyAutoSelection()));
  EXPECT_EQ(StoredRows(), "org.three|4\norg.two|1\n");
}

}  // namespace
}  // namespace app::features::per_app_proxy
