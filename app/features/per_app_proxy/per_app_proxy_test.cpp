/*
 * Checks the per-app proxy lists from the flag arithmetic up to sharing a selection, and also the
 * backup formats, the list addresses, the busy flag and the desktop entry scan. The list tests
 * share a fixture with a real database and preferences in a temporary folder, while downloads,
 * installed applications, dialogs and launched links are scripted. A test usually prepares rows
 * through Tap or the DAO, runs one operation of the holder, then compares the rows, the last toast
 * and the stored region. Coroutines are run to their end with QCoro::waitFor, so each step is
 * finished before the next check.
 */
#include "app/features/per_app_proxy/per_app_proxy.h"
#include "app/features/per_app_proxy/per_app_proxy_test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "app/testing/log_recorder.h"

namespace app::features::per_app_proxy {
namespace {

using core::db::AppProxyMode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Covers a missing entry and all eight combinations of the three bits: 1 for the user, 2 for the
// deselection, 4 for the automatic list. In a failure message -1 stands for the missing entry.
TEST(PkgFlagTest, CheckboxValueOfEveryFlagSet) {
  const std::vector<std::pair<std::optional<int64_t>, CheckState>> cases = {
      {std::nullopt, CheckState::kUnchecked}, {1, CheckState::kChecked},
      {2, CheckState::kUnchecked},            {3, CheckState::kUnchecked},
      {4, CheckState::kMixed},                {5, CheckState::kChecked},
      {6, CheckState::kUnchecked},            {7, CheckState::kUnchecked},
      {0, CheckState::kMixed},
  };
  for (const auto& [flags, state] : cases) {
    EXPECT_EQ(checkboxValue(flags), state) << flags.value_or(-1);
  }
  // The user and deselection bits displace each other: 2 loses its bit and becomes 1, and 5 drops
  // to 4 before gaining 2, which gives 6. The automatic bit displaces nothing, so 2 becomes 6.
  // Remove clears just the named bit, so 7 becomes 3 and keeps both of the others.
  EXPECT_EQ(Add(2, PkgFlag::kUserSelection), 1);
  EXPECT_EQ(Add(5, PkgFlag::kForceDeselection), 6);
  EXPECT_EQ(Add(2, PkgFlag::kAutoSelection), 6);
  EXPECT_EQ(Remove(7, PkgFlag::kAutoSelection), 3);
}

TEST(PerAppProxyBackupTest, DocumentAndFileForms) {
  const PerAppProxyBackup empty;
  EXPECT_EQ(empty.ToDocument(),
            "{\n  \"include\": {\n    \"selected\": [],\n    \"deselected\": []\n  },\n"
            "  \"exclude\": {\n    \"selected\": [],\n    \"deselected\": []\n  }\n}");
  const PerAppProxyBackup backup{{{"a", "b"}, {"c"}}, {{}, {"d\"quoted\""}}};
  // The file form is the whole document encoded once more as a JSON string. Parsing it once
  // therefore yields text, and that text must equal the document character for character.
  EXPECT_EQ(nlohmann::json::parse(backup.ToFileForm()).get<std::string>(), backup.ToDocument());
  EXPECT_EQ(*PerAppProxyBackup::FromFileForm(backup.ToFileForm()), backup);
  EXPECT_EQ(*PerAppProxyBackup::FromDocument(backup.ToDocument()), backup);
  // Each form read as the other fails.
  EXPECT_FALSE(PerAppProxyBackup::FromFileForm(backup.ToDocument()).ok());
  // The outermost value tells the forms apart: an object for the document, a string for the file
  // form. Neither reader falls back to the other form.
  EXPECT_FALSE(PerAppProxyBackup::FromDocument(backup.ToFileForm()).ok());
}

TEST(PerAppProxyBackupTest, ReadingBadDocuments) {
  struct Case {
    const char* text;
    std::optional<PerAppProxyBackup> expected;  // nothing: fails
  };
  // A missing or null section or list reads as empty, unknown keys are ignored even when their
  // values have odd types, and duplicates are kept. A section that is not an object, a list that
  // is not an array, or an element that is not a string fails the whole document, as does text
  // that is cut off or empty.
  const std::vector<Case> cases = {
      {"{}", PerAppProxyBackup{}},
      {R"({"include":null,"exclude":{"selected":null}})", PerAppProxyBackup{}},
      {R"({"include":{"selected":["a","a"]},"other":1})", PerAppProxyBackup{{{"a", "a"}, {}}, {}}},
      {R"({"exclude":{"deselected":["x"],"extra":[1]}})", PerAppProxyBackup{{}, {{}, {"x"}}}},
      {R"({"include":[]})", std::nullopt},
      {R"({"include":{"selected":"a"}})", std::nullopt},
      {R"({"include":{"selected":[1]}})", std::nullopt},
      {R"({"exclude":{"deselected":[null]}})", std::nullopt},
      {R"([])", std::nullopt},
      {R"("{}")", std::nullopt},
      {R"({"include":)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = PerAppProxyBackup::FromDocument(c.text);
    EXPECT_EQ(read.ok(), c.expected.has_value()) << c.text;
    // The value is compared only when reading succeeded and was meant to; a mismatch of the two
    // has already been reported above and must not dereference an empty side.
    if (read.ok() && c.expected) {
      EXPECT_EQ(*read, *c.expected) << c.text;
    }
  }
}

// Answers every download with a fixed outcome and counts them.
class ScriptedLists : public AutoSelectionRepository {
 public:
  // Tests overwrite this before a call. The failing outcomes are given with no package set at all,
  // which differs from a successful download of an empty set.
  AutoSelectionDownload next{std::set<std::string>{}, AutoSelectionResult::kSuccess};
  int downloads = 0;
  QCoro::Task<AutoSelectionDownload> getByAppProxyMode(AppProxyMode, Region) override {
    ++downloads;
    AutoSelectionDownload answer = next;  // a copy: g++ 12 moves from a returned member
    co_return answer;
  }
};

// Reports the applications the test has put in `apps`. They are copied when the query runs, so
// they have to be set before the holder is built.
class FixedApps : public InstalledApps {
 public:
  std::vector<AppPackageInfo> apps;
  QCoro::Task<tarvex::Result<std::vector<AppPackageInfo>>> Query() override {
    std::vector<AppPackageInfo> answer = apps;
    co_return answer;
  }
};

class PerAppProxyTest : public ::testing::Test {
 protected:
  // Makes a holder for one list, or for none when `list` is empty. The callbacks capture the
  // fixture, so the holder must not outlive it; holders local to a test body are gone before the
  // fixture is.
  std::unique_ptr<PerAppProxy> Make(std::optional<AppProxyMode> list) {
    PerAppProxyDependencies deps = bench_.Deps(&apps_, &lists_);
    deps.confirm = [this](QString title, QString, QString) -> QCoro::Task<bool> {
      // The title is recorded before the answer is given, so a declined confirmation is listed
      // too.
      confirmed_titles_.push_back(title.toStdString());
      co_return confirm_;
    };
    deps.launch = [this](QUrl url) -> QCoro::Task<bool> {
      // Nothing is opened: the address is kept for inspection and the launch is reported as
      // successful.
      launched_.push_back(url);
      co_return true;
    };
    deps.issue_url = "https://issues.example/new";
    return std::make_unique<PerAppProxy>(std::move(deps), list);
  }

  // Reads the table directly and not through a holder, so rows of packages that are not installed
  // are visible as well. A failed query marks the test as failed and returns an empty map.
  std::map<std::string, int64_t> Rows(AppProxyMode mode) {
    std::map<std::string, int64_t> rows;
    core::db::Filter filter;
    filter.where = "\"mode\" = ?";
    filter.params = {core::db::NameOf(mode)};
    auto entries = QCoro::waitFor(bench_.db->SelectAppProxies(filter));
    EXPECT_TRUE(entries.ok());
    if (entries.ok()) {
      for (const auto& e : *entries) rows[e.pkg_name] = e.flags;
    }
    return rows;
  }

  // Toggles a package through the DAO, as a tap on its box would, without needing a holder. A
  // failed assertion here leaves only this helper, and the calling test goes on.
  void Tap(AppProxyMode mode, const std::string& package) {
    ASSERT_TRUE(QCoro::waitFor(bench_.dao->updatePkg(mode, package)).ok());
  }

  testing::ListsBench bench_;
  FixedApps apps_;
  ScriptedLists lists_;
  // Read when the confirmation is asked, so a test can change the answer between two calls on the
  // same holder.
  bool confirm_ = true;
  std::vector<std::string> confirmed_titles_;
  std::vector<QUrl> launched_;
};

// Named for the flag rules' checks (`ctest -R pkg_flags`).
using pkg_flags = PerAppProxyTest;

TEST_F(pkg_flags, TapsCycleThroughTheFlags) {
  struct Case {
    const char* package;
    std::optional<int64_t> start;          // nothing: no row
    std::vector<std::optional<int64_t>> after_taps;
  };
  // A package outside the automatic list switches between 1 and no row. One inside it cycles 4, 5,
  // 6 and back to 4, because its automatic bit has to survive. A tap on a deselected package drops
  // the deselection: 2 leaves nothing and loses its row, while 7 loses the user bit as well and
  // ends at 4.
  const std::vector<Case> cases = {
      {"off.list", std::nullopt, {1, std::nullopt, 1}},
      {"on.list", 4, {5, 6, 4, 5}},
      {"deselected.only", 2, {std::nullopt}},
      {"both.marks", 7, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    // The starting row is inserted directly because taps cannot produce every start value; 7 holds
    // the user and deselection bits together.
    if (c.start) {
      ASSERT_TRUE(QCoro::waitFor(bench_.db->InsertAppProxy(
                      core::db::AppProxyEntriesCompanion::Insert(AppProxyMode::kInclude,
                                                                 c.package, *c.start)))
                      .ok());
    }
    for (const auto& expected : c.after_taps) {
      Tap(AppProxyMode::kInclude, c.package);
      const auto rows = Rows(AppProxyMode::kInclude);
      const auto it = rows.find(c.package);
      // A missing row becomes an empty optional, so a row left behind with flags 0 would not pass
      // for a removed one.
      EXPECT_EQ(it == rows.end() ? std::nullopt : std::optional<int64_t>(it->second), expected);
    }
  }
  // The other list never changed.
  EXPECT_THAT(Rows(AppProxyMode::kExclude), IsEmpty());
}

TEST_F(pkg_flags, ImportReplacesUserMarksAndKeepsAutomaticOnes) {
  ASSERT_TRUE(QCoro::waitFor(bench_.dao->applyAutoSelection({"auto.a", "auto.b"}, AppProxyMode::kInclude))
                  .ok());
  // Before the import the include list holds user.old at 1, auto.a at 5 and auto.b at 4, and the
  // exclude list holds ex.old at 1.
  Tap(AppProxyMode::kInclude, "user.old");
  Tap(AppProxyMode::kInclude, "auto.a");  // 5
  Tap(AppProxyMode::kExclude, "ex.old");
  // Each section is given as its selected list, then its deselected list. The import reduces the
  // old rows to their automatic bit, which removes user.old, and then sets the imported marks:
  // auto.a becomes 4 + 2 = 6, auto.b 4 + 1 = 5, and new 1. The package named in both lists gets
  // both bits, 3.
  const PerAppProxyBackup backup{{{"both", "auto.b", "new"}, {"both", "auto.a"}}, {}};
  ASSERT_TRUE(QCoro::waitFor(bench_.dao->importPkgs(backup)).ok());
  EXPECT_THAT(Rows(AppProxyMode::kInclude),
              UnorderedElementsAre(Pair("auto.a", 6), Pair("auto.b", 5), Pair("both", 3),
                                   Pair("new", 1)));
  // A backup without "exclude" clears the user's choices there.
  EXPECT_THAT(Rows(AppProxyMode::kExclude), IsEmpty());
  // The deselection wins for a package that a backup names in both lists.
  EXPECT_EQ(checkboxValue(3), CheckState::kUnchecked);
}

TEST_F(pkg_flags, AutomaticSelectionMarksClearAndRevert) {
  // Tapped before the automatic list arrives, so that applying the list has to add its bit to an
  // existing row: 1 becomes 5.
  Tap(AppProxyMode::kInclude, "user.kept");                                  // 1
  ASSERT_TRUE(QCoro::waitFor(bench_.dao->applyAutoSelection({"a", "b", "c", "user.kept"},
                                                      AppProxyMode::kInclude))
                  .ok());
  Tap(AppProxyMode::kInclude, "b");  // 5
  Tap(AppProxyMode::kInclude, "c");
  Tap(AppProxyMode::kInclude, "c");  // 6
  EXPECT_THAT(Rows(AppProxyMode::kInclude),
              UnorderedElementsAre(Pair("a", 4), Pair("b", 5), Pair("c", 6), Pair("user.kept", 5)));
  // The list loses a, b and c: a goes, b keeps the user's mark, c the deselection.
  ASSERT_TRUE(QCoro::waitFor(bench_.dao->applyAutoSelection({"user.kept", "d"}, AppProxyMode::kInclude))
                  .ok());
  EXPECT_THAT(Rows(AppProxyMode::kInclude),
              UnorderedElementsAre(Pair("b", 1), Pair("c", 2), Pair("d", 4), Pair("user.kept", 5)));
  // Takes away the deselection bit. For c it was the last one, 2 - 2 = 0, so the row goes; the
  // others have no such bit and stay as they are.
  ASSERT_TRUE(QCoro::waitFor(bench_.dao->revertForceDeselection(AppProxyMode::kInclude)).ok());
  EXPECT_THAT(Rows(AppProxyMode::kInclude),
              UnorderedElementsAre(Pair("b", 1), Pair("d", 4), Pair("user.kept", 5)));
  // Takes away the automatic bit: d falls from 4 to 0 and loses its row, while user.kept falls
  // from 5 to 1 and remains as the user's own choice.
  ASSERT_TRUE(QCoro::waitFor(bench_.dao->clearAutoSelected(AppProxyMode::kInclude)).ok());
  EXPECT_THAT(Rows(AppProxyMode::kInclude),
              UnorderedElementsAre(Pair("b", 1), Pair("user.kept", 1)));
  ASSERT_TRUE(QCoro::waitFor(bench_.dao->clearAll(AppProxyMode::kInclude)).ok());
  EXPECT_THAT(Rows(AppProxyMode::kInclude), IsEmpty());
}

TEST_F(PerAppProxyTest, StateFollowsTheInstalledApplications) {
  apps_.apps = {{"shown.a", "A", "", false}, {"shown.b", "B", "", false}};
  Tap(AppProxyMode::kInclude, "shown.a");
  // This package has a row but is not among the installed applications, so it must stay out of the
  // holder's state.
  Tap(AppProxyMode::kInclude, "not.installed");
  auto holder = Make(AppProxyMode::kInclude);
  std::vector<std::map<std::string, int64_t>> seen;
  holder->on_state = [&](const PerAppProxyState& s) { seen.push_back(s.flags); };
  QCoro::waitFor(holder->build());
  ASSERT_EQ(holder->state().form, PerAppProxyState::Form::kData);
  EXPECT_THAT(holder->state().flags, ElementsAre(Pair("shown.a", 1)));
  QCoro::waitFor(holder->updatePkg("shown.b"));
  EXPECT_THAT(holder->state().flags, ElementsAre(Pair("shown.a", 1), Pair("shown.b", 1)));
  // A region is stored first so that its removal can be seen: clearing the list also forgets which
  // region the automatic selection came from.
  bench_.region->Notifier().Update(Region::kIr);
  QCoro::waitFor(holder->clearAll());
  EXPECT_THAT(holder->state().flags, IsEmpty());
  EXPECT_EQ(bench_.region->Read(), std::nullopt);

  // Without a list: one empty map, and list operations change nothing.
  Tap(AppProxyMode::kInclude, "shown.a");
  auto none = Make(std::nullopt);
  QCoro::waitFor(none->build());
  EXPECT_EQ(none->state().form, PerAppProxyState::Form::kData);
  EXPECT_THAT(none->state().flags, IsEmpty());
  QCoro::waitFor(none->updatePkg("shown.b"));
  QCoro::waitFor(none->clearAll());
  EXPECT_FALSE(QCoro::waitFor(none->applyAutoSelection()));
  // The one row comes from the tap just above. It also shows that the earlier clear removed
  // not.installed from the table, although the holder's state had never shown it.
  EXPECT_THAT(Rows(AppProxyMode::kInclude), ElementsAre(Pair("shown.a", 1)));
}

TEST_F(PerAppProxyTest, ExportAndImportThroughFileAndClipboard) {
  Tap(AppProxyMode::kInclude, "in.sel");
  Tap(AppProxyMode::kExclude, "ex.sel");
  // Gives in.auto the flags 4. A backup carries only the user's own marks, so this package must
  // not appear in the export.
  ASSERT_TRUE(QCoro::waitFor(bench_.dao->applyAutoSelection({"in.auto"}, AppProxyMode::kInclude)).ok());
  auto holder = Make(AppProxyMode::kInclude);
  // The test does not create the folder "out", and the name contains a space; the export has to
  // cope with both.
  const QString file = bench_.dir.filePath("out/per-app proxy.json");
  bench_.dialogs.save_path = file;
  ASSERT_TRUE(QCoro::waitFor(holder->exportFile()));
  EXPECT_EQ(bench_.LastToast(), "success: JSON file created successfully");
  QFile saved(file);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  // The first parse unwraps the JSON string of the file form, and the second, below, reads the
  // document inside it. Comparing parsed values leaves the layout out of this check.
  const auto inner = nlohmann::json::parse(saved.readAll().toStdString()).get<std::string>();
  EXPECT_EQ(nlohmann::json::parse(inner),
            nlohmann::json::parse(R"({"include":{"selected":["in.sel"],"deselected":[]},
                                      "exclude":{"selected":["ex.sel"],"deselected":[]}})"));
  ASSERT_TRUE(QCoro::waitFor(holder->exportClipboard()));
  // The clipboard receives the bare document, the same text that the file wraps in a string.
  EXPECT_EQ(bench_.clipboard.text->toStdString(), inner);

  struct Case {
    const char* name;
    bool from_file;
    std::optional<std::string> content;  // nothing: no such file / no clipboard text
    bool result;
    const char* toast;
  };
  // Taken before the loop, which overwrites the clipboard in its later cases.
  const std::string document = bench_.clipboard.text.value_or(QString()).toStdString();
  const std::string file_form = nlohmann::json(document).dump();
  // The same two texts are tried from both sources, and each is accepted from one only. A missing
  // file is reported as a failed import, whereas an empty clipboard returns false without a toast.
  const std::vector<Case> cases = {
      {"file form as a file", true, file_form, true, "success: Imported successfully"},
      {"clipboard form as a file", true, document, false, "error: Failed to import"},
      {"missing file", true, std::nullopt, false, "error: Failed to import"},
      {"document on the clipboard", false, document, true, "success: Imported successfully"},
      {"file form on the clipboard", false, file_form, false, "error: Failed to import"},
      {"a list of numbers", false, R"({"include":{"selected":[1]}})", false,
       "error: Failed to import"},
      {"no clipboard text", false, std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // LastToast reads whatever is still on screen, so a toast of the previous case would otherwise
    // hide that this one showed none.
    bench_.overlay.DismissAll();
    bool result = false;
    if (c.from_file) {
      const QString path = bench_.dir.filePath(QString("in-%1.json").arg(c.name).replace(' ', '-'));
      if (c.content) {
        // The file is closed at the end of this block, which flushes the content before the import
        // reads it. For the missing file the path is set but nothing is written there.
        QFile in(path);
        ASSERT_TRUE(in.open(QIODevice::WriteOnly));
        in.write(QByteArray::fromStdString(*c.content));
      }
      bench_.dialogs.open_path = path;
      result = QCoro::waitFor(holder->importFile());
    } else {
      bench_.clipboard.text = c.content ? std::optional<QString>(QString::fromStdString(*c.content))
                                  : std::nullopt;
      result = QCoro::waitFor(holder->importClipboard());
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(bench_.LastToast(), c.toast);
    // The same rows are right for every case. A failed import must change nothing, and a
    // successful one restores the same user mark and leaves the automatic bit of in.auto alone.
    EXPECT_THAT(Rows(AppProxyMode::kInclude),
                UnorderedElementsAre(Pair("in.sel", 1), Pair("in.auto", 4)));
  }
  // A name ending in ".JSON" writes nothing and shows nothing.
  bench_.overlay.DismissAll();
  bench_.dialogs.save_path = bench_.dir.filePath("upper.JSON");
  EXPECT_FALSE(QCoro::waitFor(holder->exportFile()));
  EXPECT_FALSE(QFile::exists(bench_.dir.filePath("upper.JSON")));
  EXPECT_EQ(bench_.LastToast(), "");
}

TEST_F(PerAppProxyTest, ApplyingTheDownloadedList) {
  bench_.preferences->perAppProxyMode().Notifier().Update(core::preferences::PerAppProxyMode::kInclude);
  // The scripted download ignores the mode and region it is asked for, so the region shows up only
  // in the toast and in the stored value.
  bench_.options->region().Notifier().Update(Region::kCn);
  auto holder = Make(AppProxyMode::kInclude);
  // An absent list and a failed download differ in their toasts, but both return false and leave
  // the table and the stored region untouched.
  lists_.next = {std::nullopt, AutoSelectionResult::kNotFound};
  EXPECT_FALSE(QCoro::waitFor(holder->applyAutoSelection()));
  EXPECT_EQ(bench_.LastToast(), "info: Auto selection not found, region \"cn\"");
  EXPECT_EQ(bench_.region->Read(), std::nullopt);
  lists_.next = {std::nullopt, AutoSelectionResult::kFailure};
  EXPECT_FALSE(QCoro::waitFor(holder->applyAutoSelection()));
  EXPECT_EQ(bench_.LastToast(), "error: Auto selection failed");
  EXPECT_THAT(Rows(AppProxyMode::kInclude), IsEmpty());

  lists_.next = {std::set<std::string>{"x", "y"}, AutoSelectionResult::kSuccess};
  EXPECT_TRUE(QCoro::waitFor(holder->applyAutoSelection()));
  // Only a successful download stores the region and the time of the update. The time is checked
  // just for being there, since its value depends on the clock.
  EXPECT_EQ(bench_.region->Read(), Region::kCn);
  EXPECT_TRUE(bench_.preferences->autoAppsSelectionLastUpdate().Read().has_value());
  EXPECT_THAT(Rows(AppProxyMode::kInclude), UnorderedElementsAre(Pair("x", 4), Pair("y", 4)));
  // The stored region survives a new holder of the store.
  EXPECT_EQ(MakeAutoAppsSelectionRegion(bench_.store)->Read(), Region::kCn);

  // Two taps take x from 4 through 5 to 6. Clearing the automatic selection then leaves 2 for x,
  // because the user's deselection is kept, while y falls from 4 to 0 and is removed. The region
  // and the update time are forgotten along with it.
  Tap(AppProxyMode::kInclude, "x");
  Tap(AppProxyMode::kInclude, "x");  // 6
  QCoro::waitFor(holder->clearAutoSelected());
  EXPECT_THAT(Rows(AppProxyMode::kInclude), ElementsAre(Pair("x", 2)));
  EXPECT_EQ(bench_.region->Read(), std::nullopt);
  EXPECT_FALSE(bench_.preferences->autoAppsSelectionLastUpdate().Read().has_value());
}

TEST_F(PerAppProxyTest, ShareToAllReportsOnlyDifferences) {
  bench_.preferences->perAppProxyMode().Notifier().Update(core::preferences::PerAppProxyMode::kInclude);
  bench_.options->region().Notifier().Update(Region::kIr);
  auto holder = Make(AppProxyMode::kInclude);
  lists_.next = {std::set<std::string>{"listed", "dropped"}, AutoSelectionResult::kSuccess};
  // The table starts with exactly the packages the download will report, so any difference found
  // later comes from the taps.
  ASSERT_TRUE(QCoro::waitFor(bench_.dao->applyAutoSelection(*lists_.next.packages,
                                                      AppProxyMode::kInclude))
                  .ok());
  Tap(AppProxyMode::kInclude, "listed");  // 5: already in the list
  // With nothing to report the share ends before the confirmation is asked and before anything is
  // launched.
  EXPECT_FALSE(QCoro::waitFor(holder->shareOnGithub()));
  EXPECT_EQ(bench_.LastToast(), "info: Your selections are already in the auto-list");
  EXPECT_THAT(launched_, IsEmpty());
  EXPECT_THAT(confirmed_titles_, IsEmpty());

  // The ampersand checks the encoding of the address: left as it is, it would end the body
  // parameter in the middle of the name.
  Tap(AppProxyMode::kInclude, "mine & yours");
  Tap(AppProxyMode::kInclude, "dropped");
  Tap(AppProxyMode::kInclude, "dropped");  // 6
  confirm_ = false;
  EXPECT_FALSE(QCoro::waitFor(holder->shareOnGithub()));
  EXPECT_THAT(launched_, IsEmpty());
  confirm_ = true;
  EXPECT_TRUE(QCoro::waitFor(holder->shareOnGithub()));
  // Two titles for one launch: the declined attempt asked as well, while the first share had ended
  // before asking.
  EXPECT_THAT(confirmed_titles_, ElementsAre("Improving auto selection", "Improving auto selection"));
  ASSERT_EQ(launched_.size(), 1u);
  const QUrl url = launched_[0];
  EXPECT_EQ(url.host(), "issues.example");
  const QUrlQuery query(url);
  EXPECT_EQ(query.queryItemValue("title", QUrl::FullyDecoded), "ir | Proxy");
  const QString body = query.queryItemValue("body", QUrl::FullyDecoded);
  ASSERT_TRUE(body.startsWith("```\n") && body.endsWith("\n```")) << body.toStdString();
  // The opening and closing fences with their line breaks take 4 characters each, so 8 are cut in
  // all. The ordered JSON type keeps the keys as written, which makes their order part of the
  // check. The package at 5 is in neither list, since the user and the download agree on it.
  EXPECT_EQ(nlohmann::ordered_json::parse(body.mid(4, body.size() - 8).toStdString()).dump(),
            R"({"addedPkgs":["mine & yours"],"removedPkgs":["dropped"]})");

  // A failed download stays silent.
  bench_.overlay.DismissAll();
  lists_.next = {std::nullopt, AutoSelectionResult::kFailure};
  EXPECT_FALSE(QCoro::waitFor(holder->shareOnGithub()));
  EXPECT_EQ(bench_.LastToast(), "");
}

TEST(AutoSelectionRepositoryTest, AddressesAndBodies) {
  core::http_client::DioHttpClient http(std::chrono::seconds(1), "test");
  AutoSelectionRepositoryImpl repository(http, "http://lists.example/base/");
  // An address is the base followed by "proxy" for the include mode or "direct" for the exclude
  // mode, an underscore and the region. Building it sends no request, so the host need not exist.
  EXPECT_EQ(repository.GenUrl(AppProxyMode::kInclude, Region::kRu),
            "http://lists.example/base/proxy_ru");
  EXPECT_EQ(repository.GenUrl(AppProxyMode::kExclude, Region::kOther),
            "http://lists.example/base/direct_other");
  // Lines are trimmed, including the carriage return, blank ones are dropped, and the repeated "a"
  // is kept once.
  EXPECT_THAT(AutoSelectionRepositoryImpl::ParseToListOfString(
                  "a\n\n  b  \r\na\n\t\nc.d\n"),
              ElementsAre("a", "b", "c.d"));
  EXPECT_THAT(AutoSelectionRepositoryImpl::ParseToListOfString(""), IsEmpty());
}

TEST(AppProxyLoadingTest, BusyWhileTheActionRuns) {
  AppProxyLoading loading;
  std::vector<bool> changes;
  loading.on_change = [&](bool busy) { changes.push_back(busy); };
  // The flag must already be up when the action starts and down once its result is back, with one
  // notification for each change. The action's return value is passed through unchanged.
  const int result = QCoro::waitFor(loading.doAsync<int>([&]() -> QCoro::Task<int> {
    EXPECT_TRUE(loading.state());
    co_return 7;
  }));
  EXPECT_EQ(result, 7);
  EXPECT_FALSE(loading.state());
  EXPECT_THAT(changes, ElementsAre(true, false));
}

TEST(DesktopEntryScanTest, FixtureApplications) {
  // The path is relative to the working directory, so the test has to be run from the folder that
  // contains tests/fixtures.
  const QString fixtures = QDir::current().absoluteFilePath("tests/fixtures/xdg");
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  // An entry of the data home hides the same id further down; a hidden one hides it too.
  ASSERT_TRUE(QDir(home.path()).mkpath("applications"));
  QFile maps(home.filePath("applications/org.gnome.Maps.desktop"));
  ASSERT_TRUE(maps.open(QIODevice::WriteOnly));
  maps.write("[Desktop Entry]\nType=Application\nName=My Maps\n");
  // Closing writes the buffered text to disk; the scan below opens the file by itself and could
  // otherwise find it empty.
  maps.close();
  QFile konsole(home.filePath("applications/kde-org.kde.konsole.desktop"));
  ASSERT_TRUE(konsole.open(QIODevice::WriteOnly));
  konsole.write("[Desktop Entry]\nHidden=true\n");
  konsole.close();

  std::vector<std::string> seen;
  // The data home comes first and the other data folders after it. A folder that does not exist is
  // skipped without an error.
  for (const auto& app : ScanDesktopEntries({home.path(), {fixtures, "/nonexistent"}})) {
    seen.push_back((app.display_name + " | " + app.package_name + " | " + app.icon +
                    (app.system ? " | system" : ""))
                       .toStdString());
  }
  // The bytes EF BF BD are U+FFFD in UTF-8, the mark put in place of input that could not be
  // decoded, so a badly encoded name does not drop its entry. Entries are ordered by display name
  // and not by id, and a missing icon is an empty string.
  EXPECT_THAT(seen, ElementsAre("Caf\xEF\xBF\xBD Latin | latin1.desktop | ",
                                "Firefox ESR | firefox-esr.desktop | firefox-esr",
                                "My Maps | org.gnome.Maps.desktop | ",
                                "Settings Daemon | settings-daemon.desktop |  | system"));
  // Without the data home's entries the fixture's own appear.
  seen.clear();
  for (const auto& app : ScanDesktopEntries({"/nonexistent", {fixtures}})) {
    seen.push_back(app.package_name.toStdString());
  }
  // Konsole is back, which shows that only the hidden entry in the data home had removed it.
  EXPECT_THAT(seen, ElementsAre("latin1.desktop", "firefox-esr.desktop",
                                "kde-org.kde.konsole.desktop", "org.gnome.Maps.desktop",
                                "settings-daemon.desktop"));
}

}  // namespace
}  // namespace app::features::per_app_proxy
