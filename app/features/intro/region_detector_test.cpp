/*
 * Checks the country rule at two levels. The `region_detection` tests pass zones, offsets and
 * locales straight to the functions, so they do not depend on the machine. The `region_system`
 * tests run the real detection: `ZonesAndLocalesOfTheSystem` starts this same executable once per
 * case with a chosen environment, and `Probe`, running in that child, prints the outcome for the
 * parent to compare. `Probe` also runs as an ordinary test when its variable is not set.
 */
#include "app/features/intro/region_detector.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QProcess>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cstdio>

namespace app::features::intro {
namespace {

using core::localization::AppLocale;

SystemLocale Locale(const char* name) { return ParseLocaleName(name); }

// "sr_Latn.UTF-8" splits into "sr", "Latn", "UTF" and "8"; no later part has two characters, so no
// country results. The "en" default shows only for the empty name, while "C" becomes "c".
TEST(region_detection, LocaleNames) {
  struct Case {
    QString name;
    QString language;
    std::optional<QString> country;
  } cases[] = {
      {"en_US", "en", QString("US")},
      {"fa-IR", "fa", QString("IR")},
      {"pt_BR.UTF-8", "pt", QString("BR")},
      {"zh-Hant-TW", "zh", QString("TW")},
      {"de", "de", std::nullopt},
      {"C", "c", std::nullopt},
      {"", "en", std::nullopt},
      {"sr_Latn.UTF-8", "sr", std::nullopt},
      {"EN_us", "en", QString("US")},
  };
  for (const Case& c : cases) {
    const SystemLocale locale = ParseLocaleName(c.name);
    EXPECT_EQ(locale.language, c.language) << c.name.toStdString();
    EXPECT_EQ(locale.country, c.country) << c.name.toStdString();
  }
}

// Names such as "<+03>-3" hold neither a slash nor a known word, which forces the decision onto
// offset and locale. The rows for 180 then differ by locale alone: TR for "tr_TR" or plain "tr",
// RU for "ru_RU", and US for "de_DE", which fits no candidate.
TEST(region_detection, CountryOfZoneAndLocale) {
  struct Case {
    int offset;
    const char* zone;
    const char* locale;
    const char* country;
  } cases[] = {
      // The Iranian and Afghan offsets decide alone.
      {210, "Europe/Berlin", "de_DE", "IR"},
      {270, "asia/kabul", "fa_IR", "IR"},
      {270, "Asia/Kabul", "en_US", "AF"},
      // The city table, also with blanks for underscores and surrounding blanks.
      {180, "Europe/Istanbul", "en_US", "TR"},
      {-180, "America/Sao Paulo", "en_US", "BR"},
      {-180, "  America/Sao_Paulo ", "en_US", "BR"},
      {480, "Asia/Shanghai", "en_US", "CN"},
      {180, "Europe/Moscow", "en_US", "RU"},
      {600, "Asia/Vladivostok", "en_US", "RU"},
      // The long system names and short names.
      {180, "Russian Standard Time", "en_US", "RU"},
      {180, "Turkey Standard Time", "en_US", "TR"},
      {-180, "E. South America Standard Time", "en_US", "BR"},
      {480, "China Standard Time", "en_US", "CN"},
      {480, "CST", "en_US", "CN"},
      {-360, "cst", "en_US", "US"},
      {180, "MSK", "en_US", "RU"},
      {60, "Iran", "en_US", "IR"},
      // Unknown names: the candidates of the offset, resolved by the locale.
      {180, "<+03>-3", "tr_TR", "TR"},
      {180, "<+03>-3", "ru_RU", "RU"},
      {180, "<+03>-3", "de_DE", "US"},
      {180, "<+03>-3", "tr", "TR"},
      {480, "<+08>-8", "zh_CN", "CN"},
      {480, "<+08>-8", "zh-TW", "CN"},
      {480, "<+08>-8", "ru_RU", "RU"},
      {-180, "<-03>3", "pt_BR", "BR"},
      {-180, "<-03>3", "en_BR", "BR"},
      {-180, "<-03>3", "en_US", "US"},
      {60, "<+01>-1", "ru_RU", "US"},
      {0, "", "", "US"},
      {0, "Etc/UTC", "fa_IR", "US"},
      // A city that is not in the table falls through to the candidates.
      {180, "Europe/Nowhere", "ru_RU", "RU"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectCountry(c.offset, c.zone, Locale(c.locale)), c.country)
        << c.offset << " " << c.zone << " " << c.locale;
  }
}

// Mixed-case codes show that case is ignored. "ID" stands for a country whose code deliberately
// selects no region of its own, and gives the same result as the empty code.
TEST(region_detection, RegionAndLanguageOfACode) {
  struct Case {
    QString code;
    RegionLocale expected;
  } cases[] = {
      {"IR", {Region::kIr, AppLocale::kFa}},    {"cn", {Region::kCn, AppLocale::kZhCn}},
      {"RU", {Region::kRu, AppLocale::kRu}},    {"AF", {Region::kAf, AppLocale::kFa}},
      {"Br", {Region::kBr, AppLocale::kPtBr}},  {"TR", {Region::kTr, AppLocale::kTr}},
      {"US", {Region::kOther, AppLocale::kEn}}, {"ID", {Region::kOther, AppLocale::kEn}},
      {"", {Region::kOther, AppLocale::kEn}},
  };
  for (const Case& c : cases) EXPECT_EQ(RegionLocaleOf(c.code), c.expected) << c.code.toStdString();
}

// "other" is a real stored choice and must not be confused with none, which is the empty text.
// Stored names match by exact case, unlike the country codes of `RegionLocaleOf`.
TEST(region_detection, TextKeysAndTheStoredAutoSelectionRegion) {
  EXPECT_EQ(RegionTextKey(Region::kTr), "pages.settings.routing.regions.tr");
  EXPECT_EQ(AutoAppsRegionToStored(Region::kIr), "ir");
  EXPECT_EQ(AutoAppsRegionToStored(std::nullopt), "");
  EXPECT_EQ(AutoAppsRegionFromStored("other"), Region::kOther);
  EXPECT_EQ(AutoAppsRegionFromStored("br"), Region::kBr);
  EXPECT_EQ(AutoAppsRegionFromStored(""), std::nullopt);
  EXPECT_EQ(AutoAppsRegionFromStored("IR"), std::nullopt);
}

// In a child process with TZ and LANG of the case: prints the detected country. Otherwise the
// detection of this process agrees with the rule over Qt's zone and locale.
TEST(region_system, Probe) {
  const QString detected = RegionDetector::Detect();
  // The variable marks a child started by the test below. It only reports; the parent does the
  // comparing.
  if (qEnvironmentVariableIsSet("QUARN_REGION_PROBE")) {
    const RegionLocale selection = RegionLocaleOf(detected);
    std::printf("region-probe %s %s %s\n", detected.toUtf8().constData(),
                settings::model::NameOf(selection.region).c_str(),
                std::string(core::localization::AppLocaleName(selection.locale)).c_str());
    return;
  }
  const QTimeZone zone = QTimeZone::systemTimeZone();
  EXPECT_EQ(detected,
            DetectCountry(zone.offsetFromUtc(QDateTime::currentDateTime()) / 60,
                          QString::fromUtf8(zone.id()), ParseLocaleName(QLocale::system().name())));
}

// Each case gets a fresh process, so the zone and locale come from its environment from the start
// and this process keeps its own. In a POSIX zone string the number counts westward, so
// "<+0430>-4:30" lies east of UTC: 4 * 60 + 30 = 270 minutes.
TEST(region_system, ZonesAndLocalesOfTheSystem) {
  struct Case {
    const char* tz;
    const char* lang;
    const char* expected;  // country, region, language
  } cases[] = {
      {"Asia/Tehran", "en_US.UTF-8", "IR ir fa"},
      {"<+0430>-4:30", "fa_IR.UTF-8", "IR ir fa"},
      {"<+0430>-4:30", "en_US.UTF-8", "AF af fa"},
      {"Europe/Istanbul", "en_US.UTF-8", "TR tr tr"},
      {"<+03>-3", "tr_TR.UTF-8", "TR tr tr"},
      {"<+03>-3", "ru_RU.UTF-8", "RU ru ru"},
      {"<+03>-3", "de_DE.UTF-8", "US other en"},
      {"<+08>-8", "zh_TW.UTF-8", "CN cn zhCn"},
      {"<-03>3", "pt_BR.UTF-8", "BR br ptBr"},
      {"<+01>-1", "en_US.UTF-8", "US other en"},
      {"<+01>-1", "ru_RU.UTF-8", "US other en"},
      // Seconds beyond the minute are cut off: 3:30:30 reads as UTC+3:30. No locale at all.
      {"<+0330>-3:30:30", "", "IR ir fa"},
      {"<+0130>-1:30", "", "US other en"},
  };
  for (const Case& c : cases) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Inherited values of the other variables could override `LANG`, and the result would then
    // depend on who runs the test.
    for (const char* name : {"LC_ALL", "LC_NUMERIC", "LC_MESSAGES", "LANGUAGE", "LANG"}) {
      env.remove(name);
    }
    env.insert("TZ", c.tz);
    // An empty case leaves `LANG` unset, which is what "no locale at all" means here.
    if (*c.lang) env.insert("LANG", c.lang);
    env.insert("QUARN_REGION_PROBE", "1");
    QProcess child;
    child.setProcessEnvironment(env);
    // The filter is essential: without it the child would run this test too and start children of
    // its own.
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=region_system.Probe"});
    ASSERT_TRUE(child.waitForFinished(60000)) << c.tz;
    const QString output = QString::fromUtf8(child.readAllStandardOutput());
    // The test framework prints its own lines to the same output, so the marker is searched for
    // rather than expected at the start.
    const qsizetype at = output.indexOf("region-probe ");
    ASSERT_GE(at, 0) << output.toStdString();
    // 13 is the length of "region-probe "; the rest up to the line break is country, region and
    // language.
    const QString line = output.mid(at + 13).section('\n', 0, 0);
    EXPECT_EQ(line.toStdString(), c.expected) << c.tz << " " << c.lang;
  }
}

}  // namespace
}  // namespace app::features::intro
