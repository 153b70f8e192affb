/*
 * Runs the free profile notifier against a scripted local server and checks rows, status, empty
 * texts and what reaches the repository. Serve() builds the chain from HTTP client to notifier and
 * waits for the first load, so a test calls it before anything else. After that the tests steer
 * the notifier through the fixture's region, locale and consent fields, which its callbacks read
 * on each call.
 */
#include "app/features/profile/add/free_profiles.h"

#include <gtest/gtest.h>

#include "app/core/http_client/scripted_server_test_support.h"
#include "app/features/profile/add/add_profile_notifier.h"

namespace app::features::profile::add {
namespace {

using core::http_client::testing::ScriptedServer;

// Covers the three forms of the optional key: absent in the first entry, a full list in the
// second, null in the third. The first has no regions and so appears under every region; the other
// two name one each.
constexpr char kDocument[] = R"({"profiles": [
  {"region": [], "title": {"en": "Everywhere", "fa": "همه جا"}, "sublink": "https://f.example.com/a",
   "tags": {"en": ["fast", "free"], "fa": ["سریع"]}, "consent": {"en": "Terms A", "fa": "شرایط"}},
  {"region": ["ir"], "title": {"en": "Iran", "fa": "ایران"}, "sublink": "https://f.example.com/b",
   "tags": {"en": [], "fa": []}, "consent": {"en": "Terms B", "fa": "ب"},
   "needed_features": ["warp_over_proxies", "fragment"]},
  {"region": ["cn"], "title": {"en": "China", "fa": "چین"}, "sublink": "https://f.example.com/c",
   "tags": {"en": [], "fa": []}, "consent": {"en": "Terms C", "fa": "ج"},
   "needed_features": null}
]})";

// The manual add's repository: records each URL and override and succeeds.
class RecordedAdds : public ProfileActions {
 public:
  // Free entries are added by URL, so this exists only to complete the interface.
  QCoro::Task<data::ProfileStatus> addLocal(std::string) override { co_return std::nullopt; }
  QCoro::Task<data::ProfileStatus> upsertRemote(
      std::string url, std::optional<model::UserOverride> user_override,
      std::shared_ptr<core::http_client::CancelToken>) override {
    // Recorded before returning, so a test can inspect the calls as soon as Choose() has finished.
    // The cancel token is ignored because the call ends at once.
    adds.emplace_back(std::move(url), std::move(user_override));
    co_return std::nullopt;
  }
  QCoro::Task<data::ProfileResult<std::vector<model::ProfileEntity>>> firstList() override {
    co_return std::vector<model::ProfileEntity>{};
  }
  std::vector<std::pair<std::string, std::optional<model::UserOverride>>> adds;
};

// Builds the server's script: one path mapped to an array holding a single answer.
std::string Served(const std::string& body, int status = 200) {
  // A body is declared as JSON, as the makers' web host serves the document.
  QJsonObject answer{{"status", status}, {"body", QString::fromStdString(body)}};
  // The empty bodies of the 204 and 500 cases carry no JSON, so they get no content type.
  if (!body.empty()) answer["headers"] = QJsonObject{{"Content-Type", "application/json"}};
  return QJsonDocument(QJsonObject{{"/free.json", QJsonArray{answer}}}).toJson().toStdString();
}

// The notifier keeps raw pointers to the client and the add notifier, so it is declared after both
// and destroyed before them. Serve() may be called repeatedly; each call replaces the server and
// both notifiers but keeps the client and the recorded adds.
class FreeProfilesFetchTest : public ::testing::Test {
 protected:
  void Serve(const std::string& script) {
    server_ = std::make_unique<ScriptedServer>(script);
    ASSERT_TRUE(server_->Ready());
    // Short delays keep the failing cases quick should the client retry.
    client_.set_retry_delays({std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                              std::chrono::milliseconds(10)});
    AddProfileDependencies add;
    add.profiles = &adds_;
    add.translations = translations_;
    add_ = std::make_unique<AddProfileNotifier>(std::move(add));
    FreeProfilesDependencies deps;
    deps.client = &client_;
    deps.url = QString::fromStdString(server_->Url("/free.json"));
    deps.translations = translations_;
    // Reads the field at call time, so a test can change the region after loading and only needs
    // refilter() to see the effect.
    deps.region = [this] { return region_; };
    deps.locale = [this] { return locale_; };
    deps.show_consent = [this](QString title, QString text) -> QCoro::Task<bool> {
      consents_.push_back(title + " | " + text);
      co_return agree_;
    };
    deps.add = add_.get();
    notifier_ = std::make_unique<FreeProfilesNotifier>(std::move(deps));
    // Blocks until the load has ended, so tests see the final state and not "loading".
    QCoro::waitFor(notifier_->Load());
  }
  // Reads through the model interface as a view would, so it covers the row count, the role and
  // the language choice together.
  QStringList Titles() const {
    QStringList titles;
    for (int row = 0; row < notifier_->rowCount(); ++row) {
      titles << notifier_->data(notifier_->index(row), FreeProfilesNotifier::kTitleRole).toString();
    }
    return titles;
  }

  std::shared_ptr<const core::localization::Translations> translations_ =
      core::localization::Translations::CreateEnglish();
  core::http_client::DioHttpClient client_{std::chrono::seconds(15), "QuarnVPN/1.0 (test)"};
  std::unique_ptr<ScriptedServer> server_;
  RecordedAdds adds_;
  std::unique_ptr<AddProfileNotifier> add_;
  std::unique_ptr<FreeProfilesNotifier> notifier_;
  QString region_ = "ir";
  QString locale_ = "en";
  bool agree_ = true;
  std::vector<QString> consents_;
};

TEST_F(FreeProfilesFetchTest, ShowsTheRegionsEntriesInTheChosenLanguage) {
  Serve(Served(kDocument));
  EXPECT_EQ(notifier_->status(), "data");
  EXPECT_EQ(Titles(), (QStringList{"Everywhere", "Iran"}));
  EXPECT_EQ(notifier_->data(notifier_->index(0), FreeProfilesNotifier::kTagsRole).toString(),
            "fast \u00b7 free");
  EXPECT_FALSE(notifier_->data(notifier_->index(0), FreeProfilesNotifier::kHasFeaturesRole)
                   .toBool());
  EXPECT_TRUE(notifier_->data(notifier_->index(1), FreeProfilesNotifier::kWarpRole).toBool());
  // Two rows are present, so these widths test the limit itself from both sides.
  EXPECT_EQ(notifier_->columns(457), 2);
  EXPECT_EQ(notifier_->columns(456), 1);
  locale_ = "fa";
  region_ = "cn";
  // The new region takes effect only through this call, as the filtered rows are stored; titles
  // would follow the locale without it.
  notifier_->refilter();
  EXPECT_EQ(Titles(), (QStringList{"همه جا", "چین"}));
  // No entry names this region, so only the one without regions remains, and even a width of 1000
  // gives one column.
  region_ = "ru";
  notifier_->refilter();
  EXPECT_EQ(notifier_->columns(1000), 1);
  region_ = "br";
  notifier_->refilter();
  EXPECT_EQ(Titles(), QStringList{"همه جا"});
}

TEST_F(FreeProfilesFetchTest, ContinueAddsTheEntryWithItsFeatures) {
  Serve(Served(kDocument));
  agree_ = false;
  // Row 1 of the filtered list is the "ir" entry. Declining must still show the dialog, yet leave
  // the repository untouched.
  QCoro::waitFor(notifier_->Choose(1));
  EXPECT_EQ(consents_, std::vector<QString>{"Iran | Terms B"});
  EXPECT_TRUE(adds_.adds.empty());

  agree_ = true;
  QCoro::waitFor(notifier_->Choose(1));
  // The rows are chosen in reverse order, so the recorded adds must follow the calls and not the
  // list.
  QCoro::waitFor(notifier_->Choose(0));
  ASSERT_EQ(adds_.adds.size(), 2u);
  EXPECT_EQ(adds_.adds[0].first, "https://f.example.com/b");
  const auto& iran = *adds_.adds[0].second;
  EXPECT_EQ(iran.name, "Iran");
  EXPECT_EQ(iran.update_interval, 12);
  EXPECT_EQ(iran.enable_warp, true);
  EXPECT_EQ(iran.enable_fragment, true);
  const auto& everywhere = *adds_.adds[1].second;
  // This entry has no feature list, so the switches must be unset and not false.
  EXPECT_EQ(everywhere.enable_warp, std::nullopt);
  EXPECT_EQ(everywhere.enable_fragment, std::nullopt);
}

TEST_F(FreeProfilesFetchTest, DocumentsThatCannotBeShown) {
  struct Case {
    std::string script;
    QString status;
    QString empty_text;  // for data
  };
  // The first document lacks the consent key, and "[1, 2]" is valid JSON but no object. The 500
  // reaches the notifier as a failed fetch, whereas the 204 arrives as a response and shows as
  // empty data. The last document is readable but has entries only for "cn", so its message names
  // the region "ir".
  const std::vector<Case> cases = {
      {Served(R"({"profiles": [{"region": [], "title": {"en": "T", "fa": "T"},
          "sublink": "s", "tags": {"en": [], "fa": []}}]})"), "error", ""},
      {Served("[1, 2]"), "error", ""},
      {Served("not json"), "error", ""},
      {Served("", 500), "error", ""},
      {Served("", 204), "data", "No free subscription was found."},
      {Served(R"({"profiles": []})"), "data", "No free subscription was found."},
      {Served(R"({"profiles": [{"region": ["cn"], "title": {"en": "T", "fa": "T"},
          "sublink": "s", "tags": {"en": [], "fa": []}, "consent": {"en": "", "fa": ""}}]})"),
       "data", "No free subscription was found for \"ir\" region."},
  };
  for (const auto& c : cases) {
    // Names the script in a failure message, since the cases share the same checks.
    SCOPED_TRACE(c.script);
    Serve(c.script);
    EXPECT_EQ(notifier_->status(), c.status);
    EXPECT_EQ(notifier_->rowCount(), 0);
    // The error cases have no expected text, so it is compared for data alone.
    if (c.status == "data") {
      EXPECT_EQ(notifier_->emptyText(), c.empty_text);
    }
  }
}

}  // namespace
}  // namespace app::features::profile::add
