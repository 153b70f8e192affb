/*
 * Checks the localisation tree from its key table up to formed texts, comparing typed access with
 * the lookup by key. Most cases use the compiled English table; one test runs over the ten other
 * locales, and `FixtureLocale` supplies a small table whose texts and plural code are known
 * exactly. `TextAt` and `CallText` reduce a lookup to an optional string, so that a case table can
 * hold expected texts and expected failures side by side.
 */
#include "app/core/localization/translations.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace app::core::localization {
namespace {

// Gives nullopt both for an unknown key and for a key that yields a function, so a test that must
// tell these apart has to look at the `TextValue` itself.
std::optional<QString> TextAt(const Translations& root, const char* key) {
  TextValue value = root[QString::fromUtf8(key)];
  if (const auto* text = std::get_if<QString>(&value)) return *text;
  return std::nullopt;
}

// Gives nullopt in three cases: the key yields no function, the call refuses its arguments, or the
// result is a rich text. The expected nullopts below rely on the second case, with keys that do
// yield functions.
std::optional<QString> CallText(const Translations& root, const char* key, const NamedArgs& args) {
  TextValue value = root[QString::fromUtf8(key)];
  const auto* function = std::get_if<TextFunction>(&value);
  if (!function) return std::nullopt;
  std::optional<FormattedText> result = (*function)(args);
  if (!result) return std::nullopt;
  if (const auto* text = std::get_if<QString>(&*result)) return *text;
  return std::nullopt;
}

TEST(l10nTree, EnglishKeyTableHasTheGroupsInKeyOrder) {
  EXPECT_EQ(kKeyCount, 455);
  EXPECT_EQ(kNodeCount, 99);
  // The counts add up to `kKeyCount`: 62 + 3 + 272 + 22 + 50 + 11 + 22 + 13 = 455. Adding or
  // removing a key means changing its group's number and the totals together.
  const std::vector<std::pair<std::string, int>> groups = {
      {"common", 62},  {"intro", 3},       {"pages", 272}, {"components", 22},
      {"dialogs", 50}, {"connection", 11}, {"errors", 22}, {"connectionReview", 13}};
  std::vector<std::pair<std::string, int>> seen;
  for (const KeyInfo& info : kKeyInfos) {
    std::string path = info.path;
    std::string group = path.substr(0, path.find('.'));
    // A new run starts whenever the first path segment changes. A group whose keys were split by
    // another group would therefore appear twice in `seen` and fail the comparison, even with the
    // right total.
    if (seen.empty() || seen.back().first != group) seen.emplace_back(group, 0);
    ++seen.back().second;
  }
  EXPECT_EQ(seen, groups);
  EXPECT_EQ(kTableEn.defined_count, 455);
  // The fallback dereferences the English entry without a null check, so a single gap here would
  // crash a lookup in any locale that lacks the key too.
  for (int i = 0; i < kKeyCount; ++i) EXPECT_NE(kTableEn.entries[i], nullptr) << kKeyInfos[i].path;
}

TEST(l10nTree, TypedAccessEqualsLookupForEveryPlainKey) {
  struct Typed {
    int index;
    std::function<QString(const Translations&)> read;
  };
  // The included file supplies the list's initialisers, each pairing a key index with a callable
  // that reads the same text through the nodes.
  const std::vector<Typed> typed = {
#include "app/core/localization/generated/typed_texts.inc"
  };
  auto root = Translations::CreateEnglish();
  int plain = 0;
  for (const KeyInfo& info : kKeyInfos) {
    if (info.kind == EntryKind::kPlain || info.kind == EntryKind::kComposite) ++plain;
  }
  // Without this count an accessor missing from the list would go unnoticed, because the loop
  // below visits only the keys that are listed. Keys that yield functions are left out of both
  // sides.
  ASSERT_EQ(static_cast<int>(typed.size()), plain);
  for (const Typed& t : typed) {
    std::optional<QString> by_key = TextAt(*root, kKeyInfos[t.index].path);
    ASSERT_TRUE(by_key.has_value()) << kKeyInfos[t.index].path;
    EXPECT_EQ(t.read(*root), *by_key) << kKeyInfos[t.index].path;
  }
}

TEST(l10nTree, LookupByKey) {
  struct Case {
    const char* key;
    std::optional<QString> text;
  };
  // The first two keys differ only in the final dot: it belongs to the key, whose last segment is
  // empty, and the path without it has no text. Others show that letter case and a trailing space
  // matter, that a group is no text, and that a known key may hold an empty text.
  const Case cases[] = {
      {"pages.settings.routing.routeRule.rule.protocol.", QStringLiteral("All")},
      {"pages.settings.routing.routeRule.rule.protocol", std::nullopt},
      {"pages.settings", std::nullopt},
      {"", std::nullopt},
      {"Common.appTitle", std::nullopt},
      {"common.appTitle", QStringLiteral("QuarnVPN")},
      {"common.appTitle ", std::nullopt},
      {"pages.settings.title", QStringLiteral("Settings")},
      {"dialogs.noActiveProfile.helpBtn.url", QString()},
      {"pages.settings.warp.detourModes.proxyOverWarp",
       QStringLiteral("Detour proxies through WARP ")},
      {"dialogs.newVersion.currentVersion", QStringLiteral("Current version: ")},
      {"dialogs.newVersion.newVersion", QStringLiteral("New version: ")},
      {"dialogs.newVersion.msg",
       QStringLiteral("A new version of QuarnVPN is available. Would you like to update now?")},
      {"pages.settings.routing.routeRule.rule.validProcessPath",
       QStringLiteral("Valid \"Process Path\" like\nC:Pro...chrome.exe\n/App.../Google Chrome\n"
                      "/usr/lib.../chrome")},
      {"pages.settings.routing.routeRule.rule.validUrl",
       QStringLiteral("Valid \"URL\" like\nhttps://example.com/rules.srs")},
      {"connection.proxyReady", QString::fromUtf8("Proxy ready \u00b7 outbound unverified")},
      {"dialogs.noActiveProfile.msg",
       QString::fromUtf8("Let's get started by adding a connection profile that includes your VPN "
                         "connection details.\n\nDon\u2019t have a VPN server yet? No "
                         "worries\u2014just follow the tutorial below to set one up quickly and "
                         "for free.")},
      {"pages.proxies.delay.result", std::nullopt},  // a function, not a text
  };
  auto root = Translations::CreateEnglish();
  for (const Case& c : cases) {
    std::optional<QString> got = TextAt(*root, c.key);
    EXPECT_EQ(got.has_value(), c.text.has_value()) << c.key;
    if (got && c.text) {
      EXPECT_EQ(*got, *c.text) << c.key;
      // `==` treats a null and an empty `QString` as equal, so null is checked apart: a null
      // result passes only where the expected text is null as well.
      EXPECT_FALSE(got->isNull() && !c.text->isNull()) << c.key;
    }
  }
  // `TextAt` would give nullopt for a function too, so the variant is inspected directly. The
  // second line shows that an empty text is still a text and not an absent key.
  EXPECT_TRUE(std::holds_alternative<std::monostate>((*root)[u"pages.settings"]));
  EXPECT_TRUE(std::holds_alternative<QString>((*root)[u"dialogs.noActiveProfile.helpBtn.url"]));
}

TEST(l10nTree, TextsWithArgumentsAndPlurals) {
  auto root = Translations::CreateEnglish();
  const auto& interval = root->common().interval();
  // Zero gives an empty text rather than `0 days`, so callers can get nothing to show for a count
  // of zero.
  EXPECT_EQ(interval.day(0), QString());
  EXPECT_EQ(interval.day(1), QStringLiteral("1 day"));
  EXPECT_EQ(interval.day(2), QStringLiteral("2 days"));
  EXPECT_EQ(interval.hour(0), QString());
  EXPECT_EQ(interval.hour(1), QStringLiteral("1 hour"));
  EXPECT_EQ(interval.hour(21), QStringLiteral("21 hours"));
  EXPECT_EQ(root->pages().proxies().delay().result(120), QStringLiteral("Delay: 120ms"));
  // Large numbers are inserted without a grouping separator.
  EXPECT_EQ(root->pages().proxies().delay().result(1234567), QStringLiteral("Delay: 1234567ms"));
  EXPECT_EQ(root->pages().profiles().nonActiveProfileName(QStringLiteral("Work")),
            QStringLiteral("Select \"Work\" as active profile"));
  EXPECT_EQ(root->components().subscriptionInfo().remainingDuration(QString::fromUtf8("\u221e")),
            QString::fromUtf8("\u221e days remaining"));
  // The leading space and the markup must come through untouched: arguments are neither trimmed
  // nor escaped, which leaves it to the control to show them as plain text.
  EXPECT_EQ(root->components().subscriptionInfo().remainingTrafficSemanticLabel(
                QStringLiteral(" 1 GB"), QStringLiteral("<b>")),
            QStringLiteral(" 1 GB of <b> traffic consumed"));

  struct Case {
    const char* key;
    NamedArgs args;
    std::optional<QString> text;
  };
  // The refusals cover a text given as a count, a missing name, a misspelt name and a builder
  // where a value is due. An undeclared extra argument is ignored. The count 1e20 is over the
  // limit for whole-number output, so it keeps its exponent, and 2.5 takes the plural form with
  // its fraction.
  const Case cases[] = {
      {"common.interval.day", {{"n", TextArg(0)}}, QString()},
      {"common.interval.day", {{"n", TextArg(2)}}, QStringLiteral("2 days")},
      {"common.interval.hour", {{"n", TextArg(2.5)}}, QStringLiteral("2.5 hours")},
      {"common.interval.hour", {{"n", TextArg("two")}}, std::nullopt},
      {"common.interval.hour", {{"n", TextArg(1e20)}}, QStringLiteral("1e+20 hours")},
      {"pages.proxies.delay.result", {{"delay", TextArg(120)}}, QStringLiteral("Delay: 120ms")},
      {"pages.proxies.delay.result", {}, std::nullopt},
      {"pages.proxies.delay.result", {{"dealy", TextArg(120)}}, std::nullopt},
      {"pages.proxies.delay.result",
       {{"delay", LinkBuilder([](const QString& t) {
           return TextSpan{t, {}, {}};
         })}},
       std::nullopt},
      {"dialogs.confirmation.routeRule.delete.msg",
       {{"rulename", TextArg("ads")}},
       QStringLiteral("Are you sure you want to delete the \"ads\" rule?")},
      {"pages.settings.routing.perAppProxy.autoSelection.dialog.msg",
       {{"region", TextArg("ir")}, {"extra", TextArg(1)}},
       QStringLiteral("The auto selection feature for per-app proxy was disabled due to the "
                      "region change to \"ir\"")},
      {"components.subscriptionInfo.remainingDurationNew",
       {{"duration", TextArg(30)}},
       QStringLiteral("30 days")},
  };
  for (const Case& c : cases) {
    std::optional<QString> got = CallText(*root, c.key, c.args);
    EXPECT_EQ(got, c.text) << c.key;
  }
}

TEST(l10nTree, RichTextsCallEachBuilderOnceInOrder) {
  auto root = Translations::CreateEnglish();
  std::vector<QString> calls;
  // The builders record each link text in `calls`, which has to outlive them because it is
  // captured by reference. `link` is captured as a bare pointer, which holds here because string
  // literals are passed.
  auto builder = [&calls](const char* link) {
    return LinkBuilder([&calls, link](const QString& text) {
      calls.push_back(text);
      return TextSpan{text, QString::fromUtf8(link), {}};
    });
  };
  RichText info = root->intro().info(builder("source"), builder("license"));
  // Three literal pieces alternate with two links, which makes five children; the text of the
  // parent span itself stays empty.
  ASSERT_EQ(info.children.size(), 5u);
  EXPECT_EQ(info.children[0].text, QString::fromUtf8("Made with \u2764\ufe0f by QuarnVPN - "));
  EXPECT_EQ(info.children[1], (TextSpan{QStringLiteral("Open Source"), "source", {}}));
  EXPECT_EQ(info.children[2].text, QStringLiteral(" ("));
  EXPECT_EQ(info.children[3], (TextSpan{QStringLiteral("License"), "license", {}}));
  EXPECT_EQ(info.children[4].text, QStringLiteral(")"));
  EXPECT_EQ(calls, (std::vector<QString>{"Open Source", "License"}));

  calls.clear();
  TextValue caution = (*root)[u"intro.termsAndPolicyCaution"];
  std::optional<FormattedText> span =
      std::get<TextFunction>(caution)({{QStringLiteral("tap"), builder("terms")}});
  ASSERT_TRUE(span.has_value());
  const RichText& rich = std::get<RichText>(*span);
  ASSERT_EQ(rich.children.size(), 2u);
  EXPECT_EQ(rich.children[0].text, QStringLiteral("By continuing you agree to "));
  // This link's text is compared with another key of the same root instead of a literal, so the
  // test still holds when the wording of that key changes.
  EXPECT_EQ(calls, (std::vector<QString>{root->pages().about().termsAndConditions()}));

  calls.clear();
  RichText license = root->dialogs().warpLicense().description(builder("tos"), builder("privacy"));
  ASSERT_EQ(license.children.size(), 5u);
  EXPECT_EQ(calls, (std::vector<QString>{"Terms of service", "Privacy policy"}));
  EXPECT_EQ(license.children[4].text, QStringLiteral("."));
  // The function from the lookup gives what the node method gives.
  std::optional<FormattedText> by_key = std::get<TextFunction>(
      (*root)[u"dialogs.warpLicense.description"])(
      {{QStringLiteral("tos"), builder("tos")}, {QStringLiteral("privacy"), builder("privacy")}});
  ASSERT_TRUE(by_key.has_value());
  // Equality covers text, link and children, so both calls need builders that set the same `link`
  // values.
  EXPECT_EQ(std::get<RichText>(*by_key), license);
  // A rich text missing a builder gives nothing.
  EXPECT_FALSE(std::get<TextFunction>((*root)[u"intro.info"])(
                   {{QStringLiteral("tap_source"), builder("source")}})
                   .has_value());
}

// Both roots stay alive during the comparisons. Otherwise a freed node's address could be used
// again by the other root, and different nodes might compare equal.
TEST(l10nTree, NodesAreMadeOnceAndBelongToTheirRoot) {
  auto a = Translations::CreateEnglish();
  auto b = Translations::CreateEnglish();
  EXPECT_EQ(&a->pages(), &a->pages());
  EXPECT_EQ(&a->pages().settings(), &a->pages().settings());
  EXPECT_NE(&a->pages(), &b->pages());
  EXPECT_EQ(&a->_root(), a.get());
}

TEST(l10nTree, FunctionFromLookupKeepsItsTreeAlive) {
  auto root = Translations::CreateEnglish();
  TextValue value = (*root)[u"pages.profiles.activeProfileName"];
  // This drops the test's own reference. From here only the `TextFunction` inside `value` owns the
  // tree, and the call below would read freed memory if it held a plain pointer.
  root.reset();
  std::optional<FormattedText> text =
      std::get<TextFunction>(value)({{QStringLiteral("name"), TextArg("Home")}});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(std::get<QString>(*text), QStringLiteral("Active profile name: \"Home\"."));
  EXPECT_EQ(std::get<TextFunction>(value).argumentNames(), (std::vector<QString>{"name"}));
}

TEST(l10nTree, LocalesFallBackToEnglish) {
  // The same key is read by path and through the nodes, since both must fall back alike. The
  // expected text is English in all ten locales, so translating this key in one of them means
  // choosing another key here.
  for (const LocaleTable* table : {&kTableAr, &kTableEs, &kTableFa, &kTableFr, &kTableId,
                                   &kTablePtBr, &kTableRu, &kTableTr, &kTableZhCn, &kTableZhTw}) {
    auto root = Translations::Create(*table);
    EXPECT_EQ(TextAt(*root, "dialogs.proxyInfo.download"), QStringLiteral("Download:"))
        << table->tag;
    EXPECT_EQ(root->dialogs().proxyInfo().download(), QStringLiteral("Download:")) << table->tag;
    // Falling back applies to whole keys only: a group name stays unknown when neither table has
    // such a key.
    EXPECT_EQ(TextAt(*root, "pages.settings"), std::nullopt) << table->tag;
  }
}

// A locale of the tests' own: its texts are its own, its plural code is chosen per case.
class FixtureLocale {
 public:
  // The array starts out uninitialised, so it is filled with null first; each null sends its key
  // to English. `table_` points into `entries_`, which points at this object's own members. The
  // fixture must therefore outlive its roots, and a copy would still point into the object it was
  // copied from.
  explicit FixtureLocale(const char* plural_code) {
    entries_.fill(nullptr);
    entries_[static_cast<int>(Key::kPagesSettingsTitle)] = &title_;
    entries_[static_cast<int>(Key::kPagesSettingsRoutingRouteRuleRuleValidUrlEx)] = &url_ex_;
    entries_[static_cast<int>(Key::kCommonIntervalDay)] = &day_;
    table_ = {"xx", "xx", plural_code, entries_.data(), 3};
  }
  const LocaleTable& table() const { return table_; }

 private:
  // Table texts are UTF-8, so the accented letter is written as two bytes. The second hex escape
  // ends at `g`, which is no hex digit, and needs no split in the literal.
  static constexpr Piece kTitle[] = {{PieceKind::kLiteral, 0, 0, "R\xc3\xa9glages"}};
  static constexpr Piece kUrlEx[] = {{PieceKind::kLiteral, 0, 0, "https://exemple.fr"}};
  // The form names itself in its text, so the result shows which category was chosen: count 1 in
  // this form gives `one 1`.
  static constexpr Piece kOne[] = {{PieceKind::kLiteral, 0, 0, "one "},
                                   {PieceKind::kArg, 0, 0, nullptr}};
  static constexpr Piece kFew[] = {{PieceKind::kLiteral, 0, 0, "few "},
                                   {PieceKind::kArg, 0, 0, nullptr}};
  static constexpr Piece kMany[] = {{PieceKind::kLiteral, 0, 0, "many "},
                                    {PieceKind::kArg, 0, 0, nullptr}};
  static constexpr Piece kOther[] = {{PieceKind::kLiteral, 0, 0, "other "},
                                     {PieceKind::kArg, 0, 0, nullptr}};
  // The order follows `PluralCategory`: zero, one, two, few, many, other. The zero form is present
  // but has no pieces, so it gives an empty text. The two form shares the pieces of the other
  // form, so a result such as `other 2` does not tell those two apart.
  static constexpr TextPieces kDayForms[kPluralCategoryCount] = {
      {nullptr, 0, true}, {kOne, 2, true},  {kOther, 2, true},
      {kFew, 2, true},    {kMany, 2, true}, {kOther, 2, true}};
  Entry title_{EntryKind::kPlain, {kTitle, 1, true}, nullptr};
  Entry url_ex_{EntryKind::kPlain, {kUrlEx, 1, true}, nullptr};
  // `text` is not read for a plural entry, hence the empty pieces.
  Entry day_{EntryKind::kPlural, {nullptr, 0, false}, kDayForms};
  std::array<const Entry*, kKeyCount> entries_;
  LocaleTable table_;
};

TEST(l10nTree, LocaleTextsReplaceEnglishOnesAndCompositesReadThroughTheRoot) {
  FixtureLocale fixture("fr");
  auto root = Translations::Create(fixture.table());
  EXPECT_EQ(root->pages().settings().title(), QString::fromUtf8("R\u00e9glages"));
  EXPECT_EQ(TextAt(*root, "pages.settings.title"), QString::fromUtf8("R\u00e9glages"));
  // The fixture has no entry for this composite, so its pieces are the English ones. Their
  // reference is resolved through the fixture's root, which does have the address text, so an
  // English sentence ends in the fixture's address.
  EXPECT_EQ(root->pages().settings().routing().routeRule().rule().validUrl(),
            QStringLiteral("Valid \"URL\" like\nhttps://exemple.fr"));
  EXPECT_EQ(TextAt(*root, "pages.settings.routing.routeRule.rule.validUrl"),
            QStringLiteral("Valid \"URL\" like\nhttps://exemple.fr"));
  EXPECT_EQ(root->pages().home().title(), QStringLiteral("Home"));
}

TEST(l10nTree, PluralRuleOfTheLocaleAndItsFallbackNotice) {
  struct Case {
    const char* code;
    std::vector<std::pair<int, QString>> counts;
    bool notice;
  };
  // Zero takes the empty form under each code, even for French, whose cardinal rule counts 0 as
  // singular. Russian tells 2, 5 and 21 apart as few, many and one, and French uses many for a
  // million. With `ar`, 5 and 11 give the other form although few and many are present, and a
  // notice goes with each count.
  const Case cases[] = {
      {"ar", {{0, ""}, {1, "one 1"}, {2, "other 2"}, {5, "other 5"}, {11, "other 11"}}, true},
      {"ru", {{0, ""}, {1, "one 1"}, {2, "few 2"}, {5, "many 5"}, {21, "one 21"}}, false},
      {"fr", {{0, ""}, {1, "one 1"}, {2, "other 2"}, {1000000, "many 1000000"}}, false},
  };
  for (const Case& c : cases) {
    FixtureLocale fixture(c.code);
    auto root = Translations::Create(fixture.table());
    for (const auto& [n, expected] : c.counts) {
      ::testing::internal::CaptureStdout();
      // Only this call runs under the capture, so the line count belongs to one count alone. With
      // `ar` the notice is expected on each of the five calls, not just on the first.
      QString got = root->common().interval().day(n);
      std::string out = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(got, expected) << c.code << " " << n;
      int lines = static_cast<int>(std::count(out.begin(), out.end(), '\n'));
      EXPECT_EQ(lines, c.notice ? 1 : 0) << c.code << " " << n << ": " << out;
      if (c.notice) {
        EXPECT_NE(out.find("\"ar\""), std::string::npos) << out;
      }
    }
    // The English plural texts of this root keep the English rule.
    ::testing::internal::CaptureStdout();
    // The fixture lacks this key, so the English entry is used together with the English plural
    // code. That is why no notice may appear here even when the fixture's own code is `ar`.
    EXPECT_EQ(root->common().interval().hour(2), QStringLiteral("2 hours"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
}

}  // namespace
}  // namespace app::core::localization
