/*
 * Tests the page model over fixture desktop entries, the bench's preferences and database, and a
 * repository that answers with a chosen set of packages. The sorting and re-sort rules are checked
 * on plain values first; the fixture then loads a model in include mode and drives it as the page
 * would. Detached actions are followed by Settle(), because their effect reaches the rows later,
 * while tasks the model returns are waited for directly.
 */
#include "app/features/per_app_proxy/per_app_proxy_page_model.h"
#include "app/features/per_app_proxy/per_app_proxy_test_support.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "app/testing/event_loop.h"

namespace app::features::per_app_proxy {
namespace {

using ::testing::ElementsAre;
using core::preferences::PerAppProxyMode;

// Stands in for the download: it succeeds at once with whatever packages holds at the time of the
// call, so a test sets packages before it turns selection on.
class StaticLists : public AutoSelectionRepository {
 public:
  std::set<std::string> packages;
  QCoro::Task<AutoSelectionDownload> getByAppProxyMode(AppProxyMode, Region) override {
    // A copy is moved into the answer, so packages is still filled for a later download.
    std::set<std::string> answer = packages;
    co_return AutoSelectionDownload{std::move(answer), AutoSelectionResult::kSuccess};
  }
};

TEST(PerAppProxyPageRulesTest, PriorityAndResort) {
  // The values combine user 1, deselection 2 and automatic 4. So 5 is user plus automatic and
  // ranks 1, while 6 is a deselected automatic entry and ranks 3, like a bare 2.
  const std::vector<std::pair<std::optional<int64_t>, int>> priorities = {
      {1, 1}, {5, 1}, {3, 1}, {4, 2}, {6, 3}, {2, 3}, {std::nullopt, 4}};
  for (const auto& [flags, priority] : priorities) {
    EXPECT_EQ(PriorityOf(flags), priority) << flags.value_or(-1);
  }
  using Map = std::map<std::string, int64_t>;
  // Sizes 0 and 1 differ by one, as after a single tap, so nothing moves; 0 and 2 differ by more
  // and re-sort.
  EXPECT_FALSE(ResortsOn(Map{}, Map{{"a", 1}}));
  EXPECT_TRUE(ResortsOn(Map{}, Map{{"a", 4}, {"b", 4}}));
  // An empty new map does not re-sort even though three entries went. From three entries to one
  // the difference is two, which does; only the sizes count, not the keys.
  EXPECT_FALSE(ResortsOn(Map{{"a", 4}, {"b", 4}, {"c", 1}}, Map{}));
  EXPECT_TRUE(ResortsOn(Map{{"a", 4}, {"b", 4}, {"c", 1}}, Map{{"z", 1}}));
}

class PerAppProxyPageModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is built from the working directory, so the tests must be started where
    // tests/fixtures/xdg can be found. The data home points into the bench's own directory to keep
    // the applications of the user running the tests out of the rows.
    qputenv("XDG_DATA_DIRS", QDir::current().absoluteFilePath("tests/fixtures/xdg").toUtf8());
    qputenv("XDG_DATA_HOME", bench_.dir.filePath("no-home").toUtf8());
    // The mode is stored before the model exists, because its constructor picks the list from the
    // preference.
    bench_.preferences->perAppProxyMode().Notifier().Update(PerAppProxyMode::kInclude);
    // With a region other than kOther, ShareToAll() can only be refused for want of a list, which
    // is what the mode-off check relies on.
    bench_.options->region().Notifier().Update(Region::kIr);
    PerAppProxyModelDeps deps;
    deps.lists = bench_.Deps(&apps_, &lists_);
    deps.loading = &loading_;
    model_ = std::make_unique<PerAppProxyPageModel>(std::move(deps));
    // Checks the model against Qt's rules on every reset and data change, and aborts the run on
    // the first breach.
    tester_ = std::make_unique<QAbstractItemModelTester>(
        model_.get(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    QObject::connect(model_.get(), &PerAppProxyPageModel::closeRequested, [this] { ++closed_; });
    QCoro::waitFor(model_->Load());
  }

  using PerAppProxyModelDeps = PerAppProxyPageModel::Dependencies;

  // Reads through index() and data() as a view does, so the result is the order on screen for the
  // given role.
  std::vector<std::string> Rows(int role = PerAppProxyPageModel::kPackageNameRole) const {
    std::vector<std::string> rows;
    for (int i = 0; i < model_->rowCount(); ++i) {
      rows.push_back(model_->data(model_->index(i), role).toString().toStdString());
    }
    return rows;
  }

  int BoxOf(const std::string& package) const {
    for (int i = 0; i < model_->rowCount(); ++i) {
      const auto index = model_->index(i);
      if (model_->data(index, PerAppProxyPageModel::kPackageNameRole).toString().toStdString() ==
          package) {
        return model_->data(index, PerAppProxyPageModel::kCheckStateRole).toInt();
      }
    }
    // Differs from Qt::Unchecked, which is 0, so a wait for an unchecked box cannot succeed just
    // because the row is absent.
    return -1;
  }

  // Waits until the list's watcher has delivered the effect of the last tap or action.
  void Settle(const std::function<bool()>& done) { ASSERT_TRUE(app::testing::WaitUntil(done)); }

  testing::ListsBench bench_;
  DesktopEntryApps apps_;
  StaticLists lists_;
  AppProxyLoading loading_;
  // Declared after the objects it points to, so it is destroyed before them; its destructor still
  // writes to loading_. The tester comes later still and goes first.
  std::unique_ptr<PerAppProxyPageModel> model_;
  std::unique_ptr<QAbstractItemModelTester> tester_;
  int closed_ = 0;
};

TEST_F(PerAppProxyPageModelTest, ListsTheDesktopEntriesByPriority) {
  // No package has an entry yet, so all five share priority 4 and keep the query's order.
  EXPECT_FALSE(model_->loading());
  EXPECT_THAT(Rows(), ElementsAre("latin1.desktop", "firefox-esr.desktop",
                                  "kde-org.kde.konsole.desktop", "org.gnome.Maps.desktop",
                                  "settings-daemon.desktop"));
  // A tap changes the box at once and leaves the row where it is.
  model_->tap("org.gnome.Maps.desktop");
  Settle([&] { return BoxOf("org.gnome.Maps.desktop") == Qt::Checked; });
  // The map grew from no entry to one, which is below the re-sort limit, so the row is still
  // fourth although its priority is now 1.
  EXPECT_EQ(Rows()[3], "org.gnome.Maps.desktop");

  // An automatic selection of two packages re-sorts: user selections, then automatic ones.
  lists_.packages = {"firefox-esr.desktop", "kde-org.kde.konsole.desktop"};
  EXPECT_TRUE(QCoro::waitFor(model_->SetAutoSelection(true)));
  // The map goes from one entry to three, a difference of two, so the rows are sorted again. The
  // priorities then read 1, 2, 2, 4, 4, with the query's order kept inside each group.
  Settle([&] { return Rows()[0] == "org.gnome.Maps.desktop"; });
  EXPECT_THAT(Rows(), ElementsAre("org.gnome.Maps.desktop", "firefox-esr.desktop",
                                  "kde-org.kde.konsole.desktop", "latin1.desktop",
                                  "settings-daemon.desktop"));
  EXPECT_EQ(BoxOf("firefox-esr.desktop"), Qt::PartiallyChecked);
  EXPECT_TRUE(model_->autoSelectionOn());
  EXPECT_FALSE(model_->busy());

  model_->setHideSystemApps(true);
  // One of the five fixture entries is marked as a system application.
  EXPECT_EQ(Rows().size(), 4u);
}

TEST_F(PerAppProxyPageModelTest, SearchMatchesDisplayNamesOnly) {
  // The letter o is found in Firefox, Konsole and Daemon but not in Maps. The next two texts occur
  // only in package names and so find nothing, and a blank text counts as no search and lists all
  // five.
  const std::vector<std::pair<QString, std::vector<std::string>>> cases = {
      {"FIRE", {"Firefox ESR"}},
      {"o", {"Firefox ESR", "Konsole", "Settings Daemon"}},
      {"org.gnome", {}},
      {"desktop", {}},
      {"   ", {"Caf\xEF\xBF\xBD Latin", "Firefox ESR", "Konsole", "Maps", "Settings Daemon"}},
  };
  for (const auto& [search, names] : cases) {
    model_->setSearchText(search);
    EXPECT_EQ(Rows(PerAppProxyPageModel::kDisplayNameRole), names) << search.toStdString();
  }
}

TEST_F(PerAppProxyPageModelTest, ChoosingModes) {
  lists_.packages = {"firefox-esr.desktop"};
  EXPECT_TRUE(QCoro::waitFor(model_->SetAutoSelection(true)));
  // The current mode again: the automatic marks go and selection turns off.
  QCoro::waitFor(model_->ChooseMode(PerAppProxyMode::kInclude));
  // Choosing the mode already in force is not skipped: it clears the automatic marks like any
  // other choice, and only the mode off asks the page to close.
  EXPECT_FALSE(model_->autoSelectionOn());
  EXPECT_EQ(BoxOf("firefox-esr.desktop"), Qt::Unchecked);
  EXPECT_EQ(closed_, 0);
  QCoro::waitFor(model_->ChooseMode(PerAppProxyMode::kExclude));
  EXPECT_EQ(model_->mode(), static_cast<int>(PerAppProxyMode::kExclude));
  // ChooseMode() replaced the holder, so lists() has to be called again; a reference taken before
  // the change would dangle.
  EXPECT_EQ(model_->lists().list(), AppProxyMode::kExclude);
  EXPECT_EQ(closed_, 0);
  // "Proxy all apps": the page closes and the mode off is stored.
  QCoro::waitFor(model_->ChooseMode(PerAppProxyMode::kOff));
  EXPECT_EQ(closed_, 1);
  EXPECT_EQ(bench_.preferences->perAppProxyMode().Read(), PerAppProxyMode::kOff);
  // With the mode off, sharing and the sheet do nothing.
  EXPECT_FALSE(QCoro::waitFor(model_->ShareToAll()));
  EXPECT_FALSE(QCoro::waitFor(model_->SetAutoSelection(true)));
}

TEST_F(PerAppProxyPageModelTest, AutoSelectionSheetControls) {
  EXPECT_EQ(model_->intervalText(1), "1 day");
  // Here 3.571 is rounded up and 4.429 down, so two neighbouring steps of 6/7 of a day show the
  // same text.
  EXPECT_EQ(model_->intervalText(1 + 3 * 6.0 / 7), "4 days");  // 3.571
  EXPECT_EQ(model_->intervalText(1 + 4 * 6.0 / 7), "4 days");  // 4.429
  model_->setAutoUpdateInterval(7);
  EXPECT_EQ(bench_.preferences->autoAppsSelectionUpdateInterval().Read(), 7.0);

  lists_.packages = {"firefox-esr.desktop"};
  int closed_sheet = 0;
  QObject::connect(model_.get(), &PerAppProxyPageModel::closeAutoSelectionSheet,
                   [&] { ++closed_sheet; });
  // Opening the sheet while selection is off downloads once.
  model_->autoSelectionSheetOpened();
  // Opening the sheet starts the download detached, so the test waits for the stored region that
  // autoSelectionOn() looks at.
  Settle([&] { return model_->autoSelectionOn(); });
  model_->autoSelectionSheetOpened();
  model_->tap("firefox-esr.desktop");
  model_->tap("firefox-esr.desktop");  // 6: deselected
  // Starting from an automatic mark, two taps leave the entry deselected by force, and its box
  // goes from partially checked to unchecked.
  Settle([&] { return BoxOf("firefox-esr.desktop") == Qt::Unchecked; });
  model_->resetToDefault();
  // The reset lifts the forced deselection but keeps the automatic mark, so the box is partially
  // checked again, not empty.
  Settle([&] { return BoxOf("firefox-esr.desktop") == Qt::PartiallyChecked; });
  EXPECT_TRUE(QCoro::waitFor(model_->SetAutoSelection(false)));
  // The signal is sent before the task finishes, so it can be checked without waiting. The box
  // below does need a wait, as it changes only when the list reports its new state.
  EXPECT_EQ(closed_sheet, 1);
  EXPECT_FALSE(model_->autoSelectionOn());
  Settle([&] { return BoxOf("firefox-esr.desktop") == Qt::Unchecked; });
}

}  // namespace
}  // namespace app::features::per_app_proxy
