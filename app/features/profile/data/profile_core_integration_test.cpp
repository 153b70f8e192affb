// ProfileRepositoryImpl through the core facade and the bridge to the fake core library, whose
// gRPC peer converts a text by copying it: what the core is asked, in which order and with which
// files, and how its refusals end an add.

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "app/core/http_client/scripted_server_test_support.h"
#include "app/features/profile/data/profile_repository.h"
#include "app/quarnvpncore/core_interface.h"
#include "app/quarnvpncore/core_service.h"
#include "app/testing/manual_clock.h"
#include "fake_core_control.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace app::features::profile::data {
namespace {

using core::http_client::DioHttpClient;
using core::http_client::testing::ScriptedServer;
using quarnvpncore::CoreInterfaceDesktop;
using quarnvpncore::QuarnVPNCoreService;
using tarvex::testing::ReadText;
using tarvex::testing::TempDir;
using tarvex::testing::WriteText;
using ::testing::ElementsAre;

constexpr char kUuid[] = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

class ProfileCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ready());
    ASSERT_TRUE(fake_.control->ok());
    library_ = std::make_unique<gen::QuarnVPNCoreNativeLibrary>(fake_.path);
    quarnvpncore::CoreServiceDependencies deps;
    deps.folders = [this] {
      core::directories::AppDirectories folders;
      folders.base_dir = QString::fromStdString(dir_.File("base"));
      folders.working_dir = folders.base_dir;
      folders.temp_dir = QString::fromStdString(dir_.File("tmp"));
      return folders;
    };
    deps.debug_mode = [] { return false; };
    deps.show_error_toast = [](const std::string&) {};
    deps.clock = &clock_;
    service_ = std::make_unique<QuarnVPNCoreService>(
        std::make_unique<CoreInterfaceDesktop>(*library_, tarvex::testing::FreePort(), clock_),
        std::move(deps));
    // As at start-up, the core is set up before any profile is added.
    ASSERT_EQ(QCoro::waitFor(service_->Setup()), std::nullopt);
    calls_ = std::make_unique<CoreServiceCalls<QuarnVPNCoreService>>(*service_);
    repository_ = std::make_unique<ProfileRepositoryImpl>(dao_, paths_, *calls_, options_, parser_);
    ASSERT_EQ(QCoro::waitFor(repository_->init()), std::nullopt);
  }
  void TearDown() override {
    if (service_) (void)QCoro::waitFor(service_->CloseBridge());
  }

  // The calls the peer saw, each as its method and request.
  std::vector<std::pair<std::string, QJsonObject>> Records() const {
    std::vector<std::pair<std::string, QJsonObject>> out;
    const QString text = QString::fromStdString(ReadText(dir_.File("record.jsonl")));
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
      const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
      out.emplace_back(o["method"].toString().toStdString(), o["request"].toObject());
    }
    return out;
  }
  std::vector<core::db::ProfileEntry> Rows() { return *QCoro::waitFor(db_.SelectProfiles()); }
  QStringList Files() const { return QDir(paths_.directory()).entryList(QDir::Files); }
  ProfileStatus Add() { return QCoro::waitFor(repository_->upsertRemote(server_.Url("/sub"))); }

  TempDir dir_;
  ScriptedServer server_{R"({"/sub": [{"body": "ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:1#A"}]})"};
  quarn_fake_core::FakeCoreCopy fake_{QUARN_FAKE_CORE, dir_.path()};
  std::unique_ptr<gen::QuarnVPNCoreNativeLibrary> library_;
  app::testing::ManualClock clock_;
  std::unique_ptr<QuarnVPNCoreService> service_;
  std::unique_ptr<CoreServiceCalls<QuarnVPNCoreService>> calls_;
  core::db::Db db_{QString::fromStdString(dir_.File("db.sqlite"))};
  ProfileDao dao_{db_};
  model::ProfilePathResolver paths_{QString::fromStdString(dir_.File("base"))};
  settings::data::ConfigOptionRepository options_{[] {
    return tarvex::Result<settings::model::TarvexConfigOption>(
        settings::model::TarvexConfigOption());
  }};
  DioHttpClient http_{std::chrono::seconds(15), "QuarnVPNNext/1.0"};
  ProfileParser parser_{http_, [] { return false; }};
  std::unique_ptr<ProfileRepositoryImpl> repository_;
};

TEST_F(ProfileCoreTest, AddSendsTheOptionsThenParsesTheDownloadIntoTheStagingFile) {
  ASSERT_EQ(Add(), std::nullopt);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  const std::string id = rows[0].id;
  EXPECT_TRUE(std::regex_match(id, std::regex(kUuid))) << id;
  EXPECT_THAT(Files(), ElementsAre(QString::fromStdString(id + ".json")));
  const std::string file = paths_.file(QString::fromStdString(id)).toStdString();
  EXPECT_EQ(ReadText(file), "ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:1#A");
  EXPECT_EQ(std::filesystem::status(file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  std::vector<std::string> methods;
  QJsonObject parse;
  for (const auto& [method, request] : Records()) {
    if (method == "ChangeQuarnVPNSettings" || method == "Parse") methods.push_back(method);
    if (method == "Parse") parse = request;
  }
  // The background client hears the options too.
  EXPECT_THAT(methods, ::testing::IsSupersetOf({"ChangeQuarnVPNSettings", "Parse"}));
  EXPECT_EQ(methods.back(), "Parse");
  EXPECT_EQ(methods.front(), "ChangeQuarnVPNSettings");
  const std::string stem = paths_.directory().toStdString() + "/" + id + "\\." + kUuid;
  EXPECT_TRUE(std::regex_match(parse["config_path"].toString().toStdString(),
                               std::regex(stem + "\\.staging\\.json")))
      << parse["config_path"].toString().toStdString();
  EXPECT_TRUE(std::regex_match(parse["temp_path"].toString().toStdString(),
                               std::regex(stem + "\\.tmp\\.json")))
      << parse["temp_path"].toString().toStdString();
}

TEST_F(ProfileCoreTest, RefusedParseFailsTheAddWithoutRowOrFile) {
  WriteText(dir_.File("script.json"),
            R"({"Parse": {"response": {"response_code": "FAILED", "message": "no outbound"}}})");
  EXPECT_EQ(Add(), ProfileFailure::InvalidConfig(std::string("FAILED no outbound")));
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(Files().isEmpty()) << Files().join(", ").toStdString();

  WriteText(dir_.File("script.json"), R"({"Parse": {"error": [3, "invalid config"]}})");
  auto refused = Add();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind, ProfileFailure::Kind::kUnexpected);
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(Files().isEmpty()) << Files().join(", ").toStdString();
}

}  // namespace
}  // namespace app::features::profile::data
