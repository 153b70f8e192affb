// ProfileRepositoryImpl over a real database and real files, with subscriptions from the
// scripted HTTP server and a double of the core that converts a text by prefixing it.

#include "app/features/profile/data/profile_repository.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <filesystem>
#include <regex>
#include <set>

#include "app/core/http_client/scripted_server_test_support.h"
#include "app/testing/log_recorder.h"
#include "tarvex/testing/files_test_support.h"

namespace app::features::profile::data {
namespace {

using core::http_client::CancelToken;
using core::http_client::DioHttpClient;
using core::http_client::testing::ScriptedServer;
using model::ProfileEntity;
using tarvex::testing::ReadText;
using tarvex::testing::TempDir;
using tarvex::testing::WriteText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The pattern fits a lower-case version 4 UUID: the third group starts with 4, the fourth with 8,
// 9, a or b.
constexpr char kUuid[] = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Writes "converted <n>:" and the source text to the target, the n-th conversion counted from 1.
class CoreDouble : public ProfileCore {
 public:
  QCoro::Task<tarvex::Result<FailureText>> ChangeOptions(
      settings::model::TarvexConfigOption) override {
    calls.push_back("ChangeQuarnVPNSettings");
    co_return FailureText();
  }
  QCoro::Task<tarvex::Result<FailureText>> ValidateConfigByPath(std::string config_path,
                                                                std::string temp_path) override {
    // The number is taken before the wait below, because another conversion may raise the counter
    // while this one is suspended; the prefix written at the end must still show the order of
    // arrival.
    const size_t n = ++conversions;
    calls.push_back("Parse " + config_path + " " + temp_path);
    // Conversions count from 1, so the default `hold` of 0 holds none. The sleep gives control
    // back to the event loop; without it the update that is to release this one could not run.
    if (n == hold && release) {
      while (!release()) co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    }
    // Both failures return before anything is written, so the config path gets no file from this
    // double, and `error` wins when both are set.
    if (error) co_return *error;
    if (refuse) co_return refuse;
    WriteText(config_path, "converted " + std::to_string(n) + ":" + ReadText(temp_path));
    co_return FailureText();
  }
  QCoro::Task<tarvex::Result<Generated>> GenerateFullConfigByPath(std::string path) override {
    Generated generated;
    generated.content = "generated:" + ReadText(path);
    WriteText(path, generated.content);
    co_return generated;
  }

  std::vector<std::string> calls;
  size_t conversions = 0;
  // The conversion numbered `hold` waits until `release` answers true.
  size_t hold = 0;
  std::function<bool()> release;
  FailureText refuse;
  std::optional<tarvex::Error> error;
};

template <class T>
T Await(QCoro::Task<T> task) {
  // `waitFor` runs an event loop until the task ends, so timers, network replies and other started
  // tasks make progress meanwhile.
  return QCoro::waitFor(std::move(task));
}

// Hooks that fail with "injected fault" for the steps named in `steps`.
PublishFaults Faults(const std::set<std::string>& steps) {
  auto fault = [] { return tarvex::Status(tarvex::Error::New("injected fault")); };
  PublishFaults faults;
  if (steps.contains("copy")) faults.copy = fault;
  if (steps.contains("rename")) faults.rename = fault;
  if (steps.contains("commit")) faults.commit = fault;
  if (steps.contains("restore")) faults.restore = fault;
  return faults;
}

std::string Describe(const ProfileStatus& status) {
  return status ? status->ToString() : "success";
}

class ProfileRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_.set_retry_delays({std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                            std::chrono::milliseconds(10)});
    ASSERT_EQ(Await(repository_->init()), std::nullopt);
    ASSERT_TRUE(server_.Ready());
  }
  void Rebuild(PublishFaults faults) {
    // The database, the core double and the files stay, so rows survive and the conversion count
    // goes on; only the repository and its faults are new.
    repository_ = std::make_unique<ProfileRepositoryImpl>(dao_, paths_, core_, options_, parser_,
                                                          std::move(faults));
  }
  std::vector<core::db::ProfileEntry> Rows() { return *Await(db_.SelectProfiles()); }
  QStringList Files() const { return QDir(paths_.directory()).entryList(QDir::Files, QDir::Name); }
  std::string Config(const std::string& id) {
    return ReadText(paths_.file(QString::fromStdString(id)).toStdString());
  }
  // Adds the subscription at "/sub" and gives the new profile's id.
  std::string AddSub() {
    EXPECT_EQ(Describe(Await(repository_->upsertRemote(server_.Url("/sub")))), "success");
    auto rows = Rows();
    // Callers use this on an empty database, where the last row is the one just added; after a
    // failed add the id is empty.
    return rows.empty() ? "" : rows.back().id;
  }
  ProfileStatus Upsert(const std::string& path, std::shared_ptr<CancelToken> cancel = nullptr) {
    return Await(repository_->upsertRemote(server_.Url(path), std::nullopt, std::move(cancel)));
  }

  // Declaration order matters: members are built from ones above them, and destruction runs
  // backwards, so the repository goes before the objects it holds by reference and the folder goes
  // last, after the database in it.
  TempDir dir_;
  // Replies are listed per path in the order they are served: the first request to "/sub" gets
  // link a, the second link b.
  ScriptedServer server_{R"({"/sub": [{"body": "ss://a#A"}, {"body": "ss://b#B"}],
                             "/slow": [{"delay": 3, "body": "ss://c"}],
                             "/late": [{"body": "ss://d"}, {"delay": 0.5, "body": "ss://e"}]})"};
  core::db::Db db_{QString::fromStdString(dir_.File("db.sqlite"))};
  ProfileDao dao_{db_};
  model::ProfilePathResolver paths_{QString::fromStdString(dir_.path())};
  CoreDouble core_;
  settings::data::ConfigOptionRepository options_{[] {
    return tarvex::Result<settings::model::TarvexConfigOption>(
        settings::model::TarvexConfigOption());
  }};
  DioHttpClient http_{std::chrono::seconds(15), "QuarnVPNNext/1.0"};
  ProfileParser parser_{http_, [] { return false; }};
  std::unique_ptr<ProfileRepositoryImpl> repository_ =
      std::make_unique<ProfileRepositoryImpl>(dao_, paths_, core_, options_, parser_);
};

TEST_F(ProfileRepositoryTest, AddingAUrlLeavesOneRowAndItsFile) {
  EXPECT_EQ(std::filesystem::status(paths_.directory().toStdString()).permissions(),
            std::filesystem::perms::owner_all);
  const std::string id = AddSub();
  EXPECT_THAT(id, MatchesRegex(kUuid));
  ASSERT_EQ(Rows().size(), 1u);
  // The name comes from the URL, not from the "#A" in the body, and the refresh below, which
  // brings "#B", leaves it as it is.
  EXPECT_EQ(Rows()[0].name, "sub");
  EXPECT_TRUE(Rows()[0].active);
  EXPECT_THAT(Files(), ElementsAre(QString::fromStdString(id + ".json")));
  EXPECT_EQ(Config(id), "converted 1:ss://a#A");
  const std::string stem = paths_.directory().toStdString() + "/" + id + "\\." + kUuid;
  ASSERT_EQ(core_.calls.size(), 2u);
  EXPECT_EQ(core_.calls[0], "ChangeQuarnVPNSettings");
  EXPECT_TRUE(std::regex_match(
      core_.calls[1], std::regex("Parse " + stem + "\\.staging\\.json " + stem + "\\.tmp\\.json")))
      << core_.calls[1];

  // A part of the stored URL refreshes that profile from its own URL.
  EXPECT_EQ(Describe(Upsert("/su")), "success");
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0].name, "sub");
  EXPECT_EQ(Config(id), "converted 2:ss://b#B");
  EXPECT_THAT(Files(), ElementsAre(QString::fromStdString(id + ".json")));
  EXPECT_EQ(server_.Requests().back()["path"].toString(), "/sub");
}

TEST_F(ProfileRepositoryTest, RefusedConversionLeavesNoRowAndNoFile) {
  core_.refuse = "FAILED cannot read the links";
  // A refusal reaches the caller as an invalid config with the core's own words, while an error of
  // the call, set next, becomes an unexpected failure.
  EXPECT_EQ(Upsert("/sub"),
            ProfileFailure::InvalidConfig(std::string("FAILED cannot read the links")));
  core_.refuse.reset();
  core_.error = tarvex::Error::New("status 13: the core refused the call");
  auto failed = Upsert("/sub");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->kind, ProfileFailure::Kind::kUnexpected);
  EXPECT_THAT(*failed->error, HasSubstr("status 13"));
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(Files().isEmpty()) << Files().join(", ").toStdString();

  // A missing subscription fails before the core is asked.
  core_.error.reset();
  // The two attempts above filled the list; once emptied, it shows that not even the options are
  // sent when the download fails.
  core_.calls.clear();
  EXPECT_EQ(Upsert("/missing")->kind, ProfileFailure::Kind::kUnexpected);
  EXPECT_TRUE(core_.calls.empty());
  EXPECT_TRUE(Files().isEmpty());
}

TEST_F(ProfileRepositoryTest, FailedPublishStepsKeepTheRowAndFile) {
  const std::string id = AddSub();
  const auto before = Rows();
  const std::string file = Config(id);
  for (const char* step : {"copy", "rename", "commit"}) {
    // One step fails per round. Each round must leave the state as it was, so all three compare
    // with the same row and file.
    Rebuild(Faults({step}));
    auto failed = Upsert("/sub");
    ASSERT_TRUE(failed.has_value()) << step;
    EXPECT_EQ(*failed, ProfileFailure::Unexpected("injected fault")) << step;
    EXPECT_EQ(Rows(), before) << step;
    EXPECT_EQ(Config(id), file) << step;
    EXPECT_THAT(Files(), ElementsAre(QString::fromStdString(id + ".json"))) << step;
  }

  // When the backup cannot be put back either, it is kept and named.
  app::testing::ScopedLogRecorder log;
  // The failed rename makes the repository try to put the backup back, and that fails too. The
  // caller gets a single error, while the log line carries both and the path of the backup.
  Rebuild(Faults({"rename", "restore"}));
  EXPECT_EQ(Upsert("/sub"), ProfileFailure::Unexpected("injected fault"));
  EXPECT_EQ(Rows(), before);
  const QStringList backups = QDir(paths_.directory()).entryList({"*.backup.json"});
  ASSERT_EQ(backups.size(), 1);
  const std::string backup = QDir(paths_.directory()).filePath(backups[0]).toStdString();
  EXPECT_EQ(ReadText(backup), file);
  EXPECT_TRUE(
      log.Has("ProfileRepositoryImpl ERROR subscription config compensation failed: "
              "primary=injected fault; restore=injected fault; retainedBackup=" +
              backup))
      << ::testing::PrintToString(log.lines());
}

TEST_F(ProfileRepositoryTest, FailedCommitOfANewProfileLeavesNoRowAndNoFile) {
  // A new profile has no older file to return to, so undoing the publish means removing the file
  // already renamed into place.
  Rebuild(Faults({"commit"}));
  EXPECT_EQ(Upsert("/sub"), ProfileFailure::Unexpected("injected fault"));
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(Files().isEmpty()) << Files().join(", ").toStdString();
}

TEST_F(ProfileRepositoryTest, UpdatesPublishOneAfterTheOther) {
  const std::string id = AddSub();
  // The first update to reach the core waits there until the second one has reached its rename.
  std::vector<std::string> backups;
  // `AddSub` used conversion 1, so 2 is the first update to reach the core and 3 the other. Number
  // 2 waits until 3 is at its rename, hence 3 publishes first; if conversions ran one at a time,
  // the wait would not end.
  core_.hold = 2;
  core_.release = [&backups] { return !backups.empty(); };
  const QString directory = paths_.directory();
  PublishFaults observe;
  // The hook copies every backup present at each rename. If the first publish still had its backup
  // in place when the second one renamed, the count would go above two.
  observe.rename = [&backups, directory] {
    for (const QString& name : QDir(directory).entryList({"*.backup.json"})) {
      backups.push_back(ReadText(QDir(directory).filePath(name).toStdString()));
    }
    return tarvex::Ok();
  };
  Rebuild(std::move(observe));
  // A QCoro task starts running when it is called, so both updates are under way before the first
  // wait.
  auto first = repository_->upsertRemote(server_.Url("/sub"));
  auto second = repository_->upsertRemote(server_.Url("/sub"));
  EXPECT_EQ(Describe(Await(std::move(first))), "success");
  EXPECT_EQ(Describe(Await(std::move(second))), "success");
  ASSERT_EQ(backups.size(), 2u);
  // Number 3 replaced the text of 1, then 2 replaced the text of 3, so the backups hold 1 and 3
  // and the file ends with 2.
  EXPECT_EQ(backups[0], "converted 1:ss://a#A");
  EXPECT_THAT(backups[1], ::testing::StartsWith("converted 3:"));
  EXPECT_THAT(Config(id), ::testing::StartsWith("converted 2:"));
  EXPECT_THAT(Files(), ElementsAre(QString::fromStdString(id + ".json")));
}

TEST_F(ProfileRepositoryTest, CancelledDownloadLeavesNoAttemptFile) {
  auto cancel = std::make_shared<CancelToken>();
  QTimer::singleShot(200, [cancel] { cancel->Cancel(); });
  EXPECT_EQ(
      Upsert("/slow", cancel),
      ProfileFailure::CancelByUser("HTTP request for getting profile content canceled by user."));
  EXPECT_TRUE(Files().isEmpty()) << Files().join(", ").toStdString();
  EXPECT_TRUE(Rows().empty());
}

TEST_F(ProfileRepositoryTest, RefreshOfAProfileDeletedMeanwhileStillPublishesItsFile) {
  EXPECT_EQ(Describe(Upsert("/late")), "success");
  const std::string id = Rows()[0].id;
  auto refresh = repository_->upsertRemote(server_.Url("/late"));
  // The second reply is delayed, so the row goes while the refresh is waiting. The DAO is called
  // directly, which leaves the file alone.
  ASSERT_TRUE(Await(dao_.deleteById(id, true)).ok());
  EXPECT_EQ(Describe(Await(std::move(refresh))), "success");
  // The refresh had already found the profile and keeps its id: it neither adds the row again nor
  // starts a new profile, yet the converted text is put under that id.
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(Config(id), "converted 2:ss://e");
  EXPECT_THAT(Files(), ElementsAre(QString::fromStdString(id + ".json")));
}

TEST_F(ProfileRepositoryTest, LocalProfilesAndOfflineUpdates) {
  EXPECT_EQ(Describe(Await(repository_->addLocal("vless://u@h:1#DE%20Frankfurt"))), "success");
  ASSERT_EQ(Rows().size(), 1u);
  const auto row = Rows()[0];
  EXPECT_EQ(row.name, "DE Frankfurt");
  EXPECT_EQ(Config(row.id), "converted 1:vless://u@h:1#DE%20Frankfurt");
  EXPECT_THAT(Files(), ElementsAre(QString::fromStdString(row.id + ".json")));

  auto stored = std::get<std::optional<ProfileEntity>>(Await(repository_->getById(row.id)));
  ASSERT_TRUE(stored.has_value());
  app::testing::ScopedLogRecorder log;
  EXPECT_EQ(Describe(Await(repository_->offlineUpdate(*stored, "[Interface]\n"))), "success");
  // Without a user override the name is derived again from the new content, so "DE Frankfurt"
  // gives way.
  EXPECT_EQ(Rows()[0].name, "WireGuard");
  EXPECT_EQ(Config(row.id), "converted 2:[Interface]\n");
  EXPECT_TRUE(log.Has(
      "ProfileRepositoryImpl WARNING Updaing profile content with \"userOverride\" == null"));
  EXPECT_THAT(Files(), ElementsAre(QString::fromStdString(row.id + ".json")));

  model::LocalProfileEntity unknown;
  unknown.id = "unknown";
  EXPECT_EQ(Await(repository_->offlineUpdate(unknown, "x")), ProfileFailure::NotFound());

  core_.refuse = "FAILED no outbound";
  auto refused = Await(repository_->addLocal("ss://x"));
  ASSERT_TRUE(refused.has_value());
  // Unlike a remote add, a local one reports the core's refusal as an unexpected failure that
  // contains its text.
  EXPECT_EQ(refused->kind, ProfileFailure::Kind::kUnexpected);
  EXPECT_THAT(*refused->error, HasSubstr("FAILED no outbound"));
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(QDir(paths_.directory()).entryList({"*.tmp.json"}).size(), 0);
}

TEST_F(ProfileRepositoryTest, ActivationReadsAndDeletion) {
  const std::string id = AddSub();
  // An unknown id counts as success and must not take the active flag from the present profile.
  EXPECT_EQ(Await(repository_->setAsActive("missing")), std::nullopt);
  EXPECT_TRUE(Rows()[0].active);
  EXPECT_EQ(std::get<std::string>(Await(repository_->getRawConfig(id))), "converted 1:ss://a#A");
  EXPECT_EQ(std::get<ProfileFailure>(Await(repository_->getRawConfig("missing"))).kind,
            ProfileFailure::Kind::kUnexpected);
  const auto generated = std::get<std::string>(Await(repository_->generateConfig(id)));
  EXPECT_EQ(generated, Config(id));

  std::vector<size_t> sizes;
  const int watch = Await(
      repository_->watchAll(ProfilesSort::kName, SortMode::kAscending,
                            [&sizes](const ProfileResult<std::vector<ProfileEntity>>& list) {
                              sizes.push_back(std::get<std::vector<ProfileEntity>>(list).size());
                            }));
  // With the file gone in advance, the file step of the deletion fails. The failure is reported,
  // but the row is deleted all the same.
  QFile::remove(paths_.file(QString::fromStdString(id)));
  auto deleted = Await(repository_->deleteById(id, true));
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->kind, ProfileFailure::Kind::kUnexpected);
  EXPECT_TRUE(Rows().empty());
  EXPECT_THAT(sizes, ElementsAre(1u, 0u));
  // The listener writes to a local vector by reference, so the watch must end before this test
  // body returns; the DAO lives on in the fixture.
  repository_->Unwatch(watch);
}

}  // namespace
}  // namespace app::features::profile::data
