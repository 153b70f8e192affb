// Automatic selection against nginx serving the published lists: the outcome table of the
// download, the marks stored (read back with the sqlite3 program) and the toasts shown.

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "app/features/per_app_proxy/per_app_proxy.h"
#include "app/features/per_app_proxy/per_app_proxy_test_support.h"
#include "app/testing/log_recorder.h"
#include "tarvex/outbound/socks/socks_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace app::features::per_app_proxy {
namespace {

using tarvex::outbound::socks::testing::Nginx;

// Fills the dependency with an empty answer. The holder queries its applications only in build,
// which these tests do not call.
class NoApps : public InstalledApps {
 public:
  QCoro::Task<tarvex::Result<std::vector<AppPackageInfo>>> Query() override {
    co_return std::vector<AppPackageInfo>();
  }
};

// The database, the HTTP client and the application source are fixture members, so they outlive
// the holders that the tests create as locals and that still call the DAO when destroyed.
class AutoSelectionIntegrationTest : public ::testing::Test {
 protected:
  // A missing nginx or sqlite3 fails the test here instead of skipping it, before any server is
  // started.
  void SetUp() override {
    ASSERT_TRUE(tarvex::testing::PeerInstalled("nginx"));
    ASSERT_TRUE(tarvex::testing::PeerInstalled("sqlite3"));
    bench_.preferences->perAppProxyMode().Notifier().Update(
        core::preferences::PerAppProxyMode::kInclude);
    // Nothing listens on the proxy port, so every request goes direct.
    http_.SetProxyPort(tarvex::testing::FreePort());
    // Three pauses of 10 ms add at most 30 ms, which keeps the cases with a failing download
    // quick.
    http_.set_retry_delays({std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                            std::chrono::milliseconds(10)});
  }

  // The holder keeps a pointer to lists, so the repository must be declared before it in the test
  // and live longer.
  std::unique_ptr<PerAppProxy> Make(AutoSelectionRepository& lists) {
    PerAppProxyDependencies deps = bench_.Deps(&apps_, &lists);
    return std::make_unique<PerAppProxy>(std::move(deps), AppProxyMode::kInclude);
  }

  // The include list's rows as the sqlite3 program prints them, "name|flags" a line.
  std::string StoredRows() {
    // Reading through a separate process checks what reached the database file, not what the DAO
    // holds in memory. The redirection overwrites rows.txt, so each call shows only the current
    // rows, and the ordering by name makes the text comparable.
    const std::string out = bench_.dir.filePath("rows.txt").toStdString();
    EXPECT_TRUE(tarvex::testing::Shell(
        "sqlite3 '" + bench_.dir.filePath("db.sqlite").toStdString() +
        "' \"SELECT pkg_name, flags FROM app_proxy_entries WHERE mode = 'include' ORDER BY "
        "pkg_name\" > '" + out + "'"));
    return tarvex::testing::ReadText(out);
  }

  testing::ListsBench bench_;
  core::http_client::DioHttpClient http_{std::chrono::seconds(15), "quarn-test"};
  NoApps apps_;
};

TEST_F(AutoSelectionIntegrationTest, DownloadOutcomes) {
  // The include list comes from the proxy_ file and the exclude list from the direct_ file. The
  // body mixes a repeated name, blank and tab-only lines, indentation and a CRLF ending; three
  // distinct trimmed names must remain.
  Nginx nginx(std::map<std::string, std::string>{
      {"proxy_ir", "org.one\n\n  org.two  \r\norg.one\n\t\norg.three\n"}, {"direct_ir", ""}});
  ASSERT_TRUE(nginx.ok()) << nginx.Log();
  const QString base = QString("http://127.0.0.1:%1/").arg(nginx.port());
  AutoSelectionRepositoryImpl lists(http_, base);
  app::testing::ScopedLogRecorder logs;

  auto found = QCoro::waitFor(lists.getByAppProxyMode(AppProxyMode::kInclude, Region::kIr));
  EXPECT_EQ(found.result, AutoSelectionResult::kSuccess);
  EXPECT_EQ(found.packages, (std::set<std::string>{"org.one", "org.three", "org.two"}));
  auto empty = QCoro::waitFor(lists.getByAppProxyMode(AppProxyMode::kExclude, Region::kIr));
  EXPECT_EQ(empty.result, AutoSelectionResult::kSuccess);
  // An empty file is a successful download with no packages, which must stay distinct from a
  // missing file, where packages has no value.
  EXPECT_EQ(empty.packages, std::set<std::string>());

  // The server has no file for this region, so the outcome is kNotFound.
  auto missing = QCoro::waitFor(lists.getByAppProxyMode(AppProxyMode::kInclude, Region::kCn));
  EXPECT_EQ(missing.result, AutoSelectionResult::kNotFound);
  EXPECT_FALSE(missing.packages.has_value());
  bool logged = false;
  for (const auto& line : logs.lines()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // text after the region is ignored.
    logged |= line.rfind("AutoSelectionRepositoryImpl ERROR Auto selection region not found. "
                         "region : cn", 0) == 0;
  }
  EXPECT_TRUE(logged);

  // Nobody listens: a failure.
  AutoSelectionRepositoryImpl closed(
      http_, QString("http://127.0.0.1:%1/").arg(tarvex::testing::FreePort()));
  // A port without a listener refuses the connection. That must be kFailure, since no server has
  // said that the list does not exist.
  EXPECT_EQ(QCoro::waitFor(closed.getByAppProxyMode(AppProxyMode::kInclude, Region::kIr)).result,
            AutoSelectionResult::kFailure);
}

TEST_F(AutoSelectionIntegrationTest, ApplyingForARegionAndAgainAfterTheListChanged) {
  using Files = std::map<std::string, std::string>;
  Nginx first(Files{{"proxy_ir", "org.one\n\norg.two\norg.one\norg.three\n"}});
  ASSERT_TRUE(first.ok()) << first.Log();
  AutoSelectionRepositoryImpl lists(http_, QString("http://127.0.0.1:%1/").arg(first.port()));
  auto holder = Make(lists);

  bench_.options->region().Notifier().Update(Region::kCn);
  // With no file for cn, false is returned and an info toast shown, and neither the region option
  // nor the table may change.
  EXPECT_FALSE(QCoro::waitFor(holder->applyAutoSelection()));
  EXPECT_EQ(bench_.LastToast(), "info: Auto selection not found, region \"cn\"");
  EXPECT_EQ(bench_.region->Read(), std::nullopt);
  EXPECT_EQ(StoredRows(), "");

  bench_.options->region().Notifier().Update(Region::kIr);
  EXPECT_TRUE(QCoro::waitFor(holder->applyAutoSelection()));
  EXPECT_EQ(bench_.region->Read(), Region::kIr);
  // Each package of the list carries the automatic mark 4, and org.one, listed twice, has a single
  // row.
  EXPECT_EQ(StoredRows(), "org.one|4\norg.three|4\norg.two|4\n");

  // The user's own mark 1 joins the automatic mark 4, so this row now carries both.
  QCoro::waitFor(holder->updatePkg("org.two"));  // 5
  Nginx later(Files{{"proxy_ir", "org.three\n"}});
  ASSERT_TRUE(later.ok()) << later.Log();
  AutoSelectionRepositoryImpl changed(http_, QString("http://127.0.0.1:%1/").arg(later.port()));
  // The second holder shares the database with the first but downloads from the server with the
  // shorter list.
  auto again = Make(changed);
  EXPECT_TRUE(QCoro::waitFor(again->applyAutoSelection()));
  // Applying again takes the automatic mark from packages no longer listed. org.one goes from 4 to
  // nothing and loses its row, org.two goes from 5 to 1 and stays because the user chose it, and
  // org.three keeps its 4.
  EXPECT_EQ(StoredRows(), "org.three|4\norg.two|1\n");
}

}  // namespace
}  // namespace app::features::per_app_proxy
