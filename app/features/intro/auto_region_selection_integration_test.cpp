/*
 * Drives the automatic selection through the real IntroController, from pageShown to the finished
 * task, and checks stored options, locale and log lines. Each test passes Run a detection function
 * that either yields a country code or fails; a failing one pushes the selection on to the geo-IP
 * path, which a scripted local server answers. The controller and the first-start flag are
 * process-wide, so the fixture resets the flag before each test and unbinds its services
 * afterwards. A test that runs the selection several times has to reset the flag itself before
 * each run.
 */
#include "app/features/intro/auto_region_selection.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "app/core/http_client/scripted_server_test_support.h"
#include "app/features/intro/intro_controller.h"
#include "app/testing/log_recorder.h"

namespace app::features::intro {
namespace {

using core::http_client::testing::ScriptedServer;
using core::localization::AppLocale;
using core::localization::InMemoryStringPreferences;
using core::localization::LocalePreferences;

// Wraps one answer in the server's script format, a map from path to a list of answers, so the URL
// handed to the selection has to end in /geo.
std::string GeoIpScript(const std::string& answer) { return R"({"/geo": [)" + answer + "]}"; }

// The body is stored as a string, so the JSON text is escaped once more inside the script. The
// content type marks it as JSON for the client, since the selection accepts only a body that
// arrives as a JSON value.
std::string JsonAnswer(const std::string& body) {
  QJsonObject answer{{"status", 200},
                     {"headers", QJsonObject{{"Content-Type", "application/json"}}},
                     {"body", QString::fromStdString(body)}};
  return QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString();
}

// The intro's automatic selection over real option preferences, a locale kept in memory and,
// for the fallback, the scripted server as the geo-IP service.
class region_auto_selection : public ::testing::Test {
 protected:
  region_auto_selection() {
    store_ = *core::preferences::PreferencesStore::Load(dir_.filePath("preferences.json"));
    options_ = std::make_unique<settings::data::ConfigOptions>(store_);
    locale_store_ = std::make_shared<InMemoryStringPreferences>();
    locale_ = std::make_unique<LocalePreferences>(locale_store_);
    // A value other than the default, so that a reset can be told from an option nobody touched.
    options_->directDnsAddress().Notifier().Update("udp://8.8.8.8");
    // An earlier test in the same process may have used up the first start, and pageShown would
    // then return without selecting anything.
    AutoRegionSelection::ResetFirstStartForTesting();
  }
  // The destructor's body runs before the members are destroyed, so the process-wide controller
  // drops its raw pointers and its region subscription while the options still exist.
  ~region_auto_selection() override { IntroController::Instance()->Bind({}); }

  // Binds fresh services, shows the page and blocks until the selection is done. The flag must be
  // unset on entry: otherwise pageShown starts nothing and the wait covers only an earlier run, if
  // there was one.
  void Run(std::function<tarvex::Result<QString>()> detect, const QString& geo_ip_url = {}) {
    IntroServices services;
    services.options = options_.get();
    services.locale = locale_.get();
    // Counts the calls, which lets a test prove that a second display does not detect again.
    services.detect = [this, detect = std::move(detect)] {
      ++detections_;
      return detect();
    };
    // An empty URL would make the controller use the build's own geo-IP service, so a loopback
    // address stands in for tests that give none.
    services.geo_ip_url = geo_ip_url.isEmpty() ? QString("http://127.0.0.1:9/geo") : geo_ip_url;
    IntroController::Instance()->Bind(std::move(services));
    IntroController::Instance()->pageShown();
    QCoro::waitFor(IntroController::Instance()->AutoSelectionFinished());
  }
  static tarvex::Result<QString> Failing() { return tarvex::Error::New("no zone"); }
  // The intro's own lines.
  std::vector<std::string> Lines() const {
    // The recorder also holds lines of other loggers. Keeping only this prefix lets the tests
    // compare the complete sequence, so an extra or missing intro line fails them too.
    std::vector<std::string> lines;
    for (const std::string& line : log_.lines()) {
      if (line.starts_with("IntroPage ")) lines.push_back(line);
    }
    return lines;
  }
  // The option's default, as a fresh store reads it.
  QString DefaultDirectDns() {
    // A second, empty directory gives a store without saved values, so the expected default is
    // read from the option itself and not repeated here.
    QTemporaryDir empty;
    settings::data::ConfigOptions fresh(
        *core::preferences::PreferencesStore::Load(empty.filePath("preferences.json")));
    return fresh.directDnsAddress().Read();
  }

  QTemporaryDir dir_;
  app::testing::ScopedLogRecorder log_;
  std::shared_ptr<core::preferences::PreferencesStore> store_;
  std::unique_ptr<settings::data::ConfigOptions> options_;
  std::shared_ptr<InMemoryStringPreferences> locale_store_;
  std::unique_ptr<LocalePreferences> locale_;
  int detections_ = 0;
};

TEST_F(region_auto_selection, TimeZonePathStoresRegionResetsDnsAndSwitchesLanguage) {
  Run([] { return tarvex::Result<QString>(QString("IR")); });
  EXPECT_EQ(options_->region().Read(), Region::kIr);
  EXPECT_EQ(options_->directDnsAddress().Read(), DefaultDirectDns());
  EXPECT_NE(options_->directDnsAddress().Read(), "udp://8.8.8.8");
  EXPECT_EQ(locale_->state(), AppLocale::kFa);
  EXPECT_EQ(locale_store_->values()["locale"], "fa");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "IntroPage DEBUG Timezone Region: Region.ir Locale: AppLocale.fa",
                         "IntroPage DEBUG Auto Region selection finished!"}));
  // Once per process.
  IntroController::Instance()->pageShown();
  // The second display finds the flag taken and returns before it builds any hooks, so the count
  // stays at 1.
  EXPECT_EQ(detections_, 1);
}

// A locale chosen before the guess (stored by an earlier run, or changed by hand in this one)
// stays on both paths; the region is still the guess's.
TEST_F(region_auto_selection, AChosenLocaleIsKeptOnBothPaths) {
  ScriptedServer server(GeoIpScript(JsonAnswer(R"({"country_code":"CN"})")));
  ASSERT_TRUE(server.Ready());
  struct Case {
    const char* label;
    bool stored_before;  // else changed by hand before the page shows
    bool time_zone;      // else the geo-IP path
    Region region;
  } cases[] = {
      {"stored, time zone", true, true, Region::kIr},
      {"stored, geo-IP", true, false, Region::kCn},
      {"by hand, time zone", false, true, Region::kIr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AutoRegionSelection::ResetFirstStartForTesting();
    log_.Clear();
    // The cases share one store, so the locale left by the previous case must go before
    // LocalePreferences is rebuilt, or every case would start with a stored choice.
    locale_store_->values().clear();
    if (c.stored_before) locale_store_->values()["locale"] = "ar";
    // Rebuilt after the value is planted, so that the stored case begins with the locale already
    // in the store. Run binds the new object before the page shows, replacing the controller's
    // pointer to the old one.
    locale_ = std::make_unique<LocalePreferences>(locale_store_);
    if (!c.stored_before) ASSERT_TRUE(QCoro::waitFor(locale_->changeLocale(AppLocale::kAr)));
    if (c.time_zone) {
      Run([] { return tarvex::Result<QString>(QString("IR")); });
    } else {
      Run(&Failing, QString::fromStdString(server.Url("/geo")));
    }
    EXPECT_EQ(options_->region().Read(), c.region);
    EXPECT_EQ(locale_->state(), AppLocale::kAr);
    EXPECT_EQ(locale_store_->values()["locale"], "ar");
    EXPECT_TRUE(log_.Has("IntroPage DEBUG keeping the chosen locale AppLocale.ar"));
    // Keeping a chosen locale counts as success, so neither path may end in the geo-IP warning.
    EXPECT_FALSE(log_.Has("IntroPage WARNING Could not get the local country code from ip"));
  }
}

TEST_F(region_auto_selection, GeoIpAnswersWhenTheTimeZonePathFails) {
  ScriptedServer server(GeoIpScript(JsonAnswer(R"({"country_code":"BR","ip":"192.0.2.1"})")));
  ASSERT_TRUE(server.Ready());
  Run(&Failing, QString::fromStdString(server.Url("/geo")));
  EXPECT_EQ(options_->region().Read(), Region::kBr);
  EXPECT_EQ(locale_->state(), AppLocale::kPtBr);
  // Not reset on this path.
  EXPECT_EQ(options_->directDnsAddress().Read(), "udp://8.8.8.8");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "IntroPage WARNING Could not get the local country code based on timezone",
                         "IntroPage DEBUG Region: Region.br Locale: AppLocale.ptBr",
                         "IntroPage DEBUG Auto Region selection finished!"}));
  // One lookup must cost the service exactly one request.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Header(0, "User-Agent"), kGeoIpUserAgent);
}

// Three ways to be refused: a status other than 200, a body that is not JSON, and JSON that is an
// array where an object is needed. None of them may write anything.
TEST_F(region_auto_selection, GeoIpAnswersThatSelectNothing) {
  struct Case {
    std::string answer;
    std::string warning;
  } cases[] = {
      {R"({"status": 204})", "IntroPage WARNING Request failed with status: 204"},
      {R"({"status": 200, "headers": {"Content-Type": "text/plain"}, "body": "BR"})",
       "IntroPage WARNING Could not get the local country code from ip"},
      {JsonAnswer("[\"BR\"]"), "IntroPage WARNING Could not get the local country code from ip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    AutoRegionSelection::ResetFirstStartForTesting();
    log_.Clear();
    ScriptedServer server(GeoIpScript(c.answer));
    ASSERT_TRUE(server.Ready());
    Run(&Failing, QString::fromStdString(server.Url("/geo")));
    // These are also the starting values, so on their own they would not rule out a write. The
    // exact log below does, because a selection would add a "Region:" line.
    EXPECT_EQ(options_->region().Read(), Region::kOther);
    EXPECT_EQ(locale_->state(), AppLocale::kEn);
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "IntroPage WARNING Could not get the local country code based on "
                           "timezone",
                           c.warning, "IntroPage DEBUG Auto Region selection finished!"}));
  }
}

TEST_F(region_auto_selection, AnswerWithoutCountryCodeSelectsOther) {
  // Starts from another region to make the write visible: an answer without a code actively stores
  // kOther, whereas a refused answer would leave kRu in place.
  options_->region().Notifier().Update(Region::kRu);
  ScriptedServer server(GeoIpScript(JsonAnswer(R"({"ip":"192.0.2.1"})")));
  ASSERT_TRUE(server.Ready());
  Run(&Failing, QString::fromStdString(server.Url("/geo")));
  EXPECT_EQ(options_->region().Read(), Region::kOther);
  EXPECT_EQ(locale_->state(), AppLocale::kEn);
  EXPECT_TRUE(log_.Has("IntroPage DEBUG Region: Region.other Locale: AppLocale.en"));
}

// Traces a failure at the last step of the first path: CN is stored, the language write fails, and
// the whole path counts as failed. The lookup then answers "tr" in lower case, which is matched as
// well and replaces CN.
TEST_F(region_auto_selection, FailedLanguageWriteFallsBackToTheGeoIpLookup) {
  locale_store_->set_fail_writes(true);
  ScriptedServer server(GeoIpScript(JsonAnswer(R"({"country_code":"tr"})")));
  ASSERT_TRUE(server.Ready());
  Run([] { return tarvex::Result<QString>(QString("CN")); },
      QString::fromStdString(server.Url("/geo")));
  // The region of the second path is stored; its language switch fails the same way.
  EXPECT_EQ(options_->region().Read(), Region::kTr);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "IntroPage DEBUG Timezone Region: Region.cn Locale: AppLocale.zhCn",
                         "IntroPage WARNING Could not get the local country code based on timezone",
                         "IntroPage DEBUG Region: Region.tr Locale: AppLocale.tr",
                         "IntroPage WARNING Could not get the local country code from ip",
                         "IntroPage DEBUG Auto Region selection finished!"}));
}

TEST_F(region_auto_selection, UnreachableServiceIsAWarning) {
  // No response arrives at all, so there is no status to report and the warning comes from the
  // branch for a failed request.
  Run(&Failing, "http://127.0.0.1:1/geo");
  EXPECT_TRUE(log_.Has("IntroPage WARNING Could not get the local country code from ip"));
  EXPECT_TRUE(log_.Has("IntroPage DEBUG Auto Region selection finished!"));
  EXPECT_EQ(options_->region().Read(), Region::kOther);
}

}  // namespace
}  // namespace app::features::intro
