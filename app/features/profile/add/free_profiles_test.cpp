#include "app/features/profile/add/free_profiles.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace app::features::profile::add {
namespace {

QJsonValue Json(const char* text) { return QJsonDocument::fromJson(text).object(); }

constexpr char kEntry[] = R"({"region": ["ir"], "title": {"en": "T", "fa": "ت"},
    "sublink": "https://free.example.com/s", "tags": {"en": ["fast"], "fa": ["سریع"]},
    "consent": {"en": "ok", "fa": "باشد"}%s})";

QJsonValue Document(const std::string& extra) {
  char entry[1024];
  std::snprintf(entry, sizeof entry, kEntry, extra.c_str());
  return QJsonDocument::fromJson(("{\"profiles\": [" + std::string(entry) + "]}").c_str())
      .object();
}

TEST(FreeProfilesModelTest, ReadsEveryKeyAndWritesTheSameShape) {
  auto model = FreeProfilesModel::FromJson(Document(R"(, "needed_features": ["fragment"])"));
  ASSERT_TRUE(model.ok()) << model.error().message();
  ASSERT_EQ(model->profiles.size(), 1u);
  const auto& p = model->profiles[0];
  EXPECT_EQ(p.region, QStringList{"ir"});
  EXPECT_EQ(p.title, (StringByLocale{"T", "ت"}));
  EXPECT_EQ(p.tags.fa, QStringList{"سریع"});
  EXPECT_EQ(p.needed_features, QStringList{"fragment"});
  auto again = FreeProfilesModel::FromJson(model->ToJson());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *model);
  // Absent and null features both read as none, and write back as null.
  for (const char* extra : {"", R"(, "needed_features": null)"}) {
    auto without = FreeProfilesModel::FromJson(Document(extra));
    ASSERT_TRUE(without.ok()) << extra;
    EXPECT_EQ(without->profiles[0].needed_features, std::nullopt);
    EXPECT_TRUE(without->ToJson()["profiles"][0]["needed_features"].isNull());
  }
}

TEST(FreeProfilesModelTest, RefusesMissingKeysAndWrongTypes) {
  const std::vector<QJsonValue> bad = {
      QJsonValue(QJsonArray{}),
      Json(R"({})"),
      Json(R"({"profiles": {}})"),
      Json(R"({"profiles": [1]})"),
      Json(R"({"profiles": [{"region": [], "title": {"en": "T", "fa": "T"}, "sublink": "s",
               "tags": {"en": [], "fa": []}}]})"),  // no consent
      Json(R"({"profiles": [{"region": "ir", "title": {"en": "T", "fa": "T"}, "sublink": "s",
               "tags": {"en": [], "fa": []}, "consent": {"en": "", "fa": ""}}]})"),
      Json(R"({"profiles": [{"region": [], "title": {"en": "T"}, "sublink": "s",
               "tags": {"en": [], "fa": []}, "consent": {"en": "", "fa": ""}}]})"),
      Json(R"({"profiles": [{"region": [], "title": {"en": "T", "fa": "T"}, "sublink": 3,
               "tags": {"en": [], "fa": []}, "consent": {"en": "", "fa": ""}}]})"),
      Json(R"({"profiles": [{"region": [], "title": {"en": "T", "fa": "T"}, "sublink": "s",
               "tags": {"en": [1], "fa": []}, "consent": {"en": "", "fa": ""}}]})"),
      Document(R"(, "needed_features": "fragment")"),
      Document(R"(, "needed_features": [true])"),
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    EXPECT_FALSE(FreeProfilesModel::FromJson(bad[i]).ok()) << i;
  }
}

TEST(FreeProfilesTest, RegionFilterKeepsTheRegionsAndTheUnmarked) {
  auto entry = [](QStringList region, QString title) {
    FreeProfile p;
    p.region = std::move(region);
    p.title.en = std::move(title);
    return p;
  };
  const std::vector<FreeProfile> all = {entry({}, "all"), entry({"ir"}, "ir"),
                                        entry({"cn", "ru"}, "cn-ru"), entry({"other"}, "other")};
  struct Case {
    QString region;
    QStringList titles;
  };
  for (const auto& c : {Case{"ir", {"all", "ir"}}, Case{"ru", {"all", "cn-ru"}},
                        Case{"other", {"all", "other"}}, Case{"br", {"all"}}}) {
    QStringList titles;
    for (const auto& p : FilterByRegion(all, c.region)) titles << p.title.en;
    EXPECT_EQ(titles, c.titles) << c.region.toStdString();
  }
}

TEST(FreeProfilesTest, OverrideFollowsLanguageAndFeatures) {
  FreeProfile p;
  p.title = {"Free", "رایگان"};
  struct Case {
    std::optional<QStringList> features;
    QString locale;
    std::string name;
    std::optional<bool> warp, fragment;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "en", "Free", std::nullopt, std::nullopt},
      {QStringList{"warp_over_proxies", "fragment"}, "fa", "رایگان", true, true},
      {QStringList{"warp_over_proxies"}, "es", "Free", true, false},
      {QStringList{"other"}, "en", "Free", false, false},
  };
  for (const auto& c : cases) {
    p.needed_features = c.features;
    const auto o = FreeProfileOverride(p, c.locale);
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.update_interval, 12);
    EXPECT_FALSE(o.is_auto_update_disable);
    EXPECT_EQ(o.enable_warp, c.warp);
    EXPECT_EQ(o.enable_fragment, c.fragment);
  }
}

TEST(FreeProfilesTest, ConsentTextsOpenOnlyWebLinks) {
  struct Case {
    const char* link;
    bool open;
  };
  for (const Case& c : {Case{"https://free.example.com/terms", true},
                        Case{"HTTP://free.example.com/", true},
                        Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false},
                        Case{"mailto:a@example.com", false}, Case{"quarnvpn://import/x", false},
                        Case{"https://", false}, Case{"", false}}) {
    EXPECT_EQ(IsOpenableLink(c.link), c.open) << c.link;
  }
}

}  // namespace
}  // namespace app::features::profile::add
