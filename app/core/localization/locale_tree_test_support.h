#pragma once

// Checks shared by the tests of the locale trees: each test file holds its locale's expected
// texts as tables and runs them through these, so every locale is checked the same way.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/core/localization/translations.h"

namespace app::core::localization::testing {

// A fixed text of a key (plain or composite), as the locale must give it.
struct ExpectedText {
  const char* key;
  const char* text;
};

// A composite routing hint: its fixed prefix, followed by the locale's own example text.
struct ExpectedHint {
  const char* key;
  const char* prefix;
  const char* example_key;
};

// One span of a rich text: its text and, for a link span, the builder that made it.
struct ExpectedSpan {
  const char* text;
  const char* link;  // empty for a plain span
};

// The keys that no locale but English holds, and the two that only Russian holds besides.
inline const std::vector<std::string> kLackingEverywhere = {
    "pages.proxies.sortOptions.usage", "dialogs.proxyInfo.download", "dialogs.proxyInfo.upload"};
inline const std::vector<std::string> kLackingButInRussian = {"connection.proxyReady",
                                                              "connection.outboundUnavailable"};

// The fixed texts that every locale of these tests keeps in English: names of the product, of
// protocols and strategies, example addresses and the empty help link.
inline const std::vector<std::string> kKeptInEnglishByAll = {
    "common.appTitle",
    "common.url",
    "common.warp",
    "pages.settings.routing.balancerStrategy.roundRobin",
    "pages.settings.routing.balancerStrategy.consistentHash",
    "pages.settings.routing.balancerStrategy.stickySession",
    "pages.settings.routing.routeRule.rule.validUrlEx",
    "pages.settings.routing.routeRule.rule.validProcessPathEx",
    "pages.settings.routing.routeRule.rule.network.tcp",
    "pages.settings.routing.routeRule.rule.network.udp",
    "pages.settings.routing.routeRule.rule.protocol.tls",
    "pages.settings.routing.routeRule.rule.protocol.http",
    "pages.settings.routing.routeRule.rule.protocol.quic",
    "pages.settings.routing.routeRule.rule.protocol.stun",
    "pages.settings.routing.routeRule.rule.protocol.dns",
    "pages.settings.routing.routeRule.rule.protocol.bittorrent",
    "pages.settings.dns.title",
    "pages.settings.inbound.serviceModes.tun",
    "pages.settings.inbound.shortServiceModes.tun",
    "pages.settings.inbound.tunImplementations.gvisor",
    "pages.settings.tlsTricks.packetsTlsHello",
    "pages.settings.tlsTricks.packets1_1",
    "pages.settings.tlsTricks.packets1_2",
    "pages.settings.tlsTricks.packets1_3",
    "pages.settings.tlsTricks.packets1_4",
    "pages.settings.tlsTricks.packets1_5",
    "pages.settings.warp.title",
    "dialogs.noActiveProfile.helpBtn.url"};
inline const std::vector<std::string> kConnectionReviewKeys = {"connectionReview.checking",
                                                               "connectionReview.verified",
                                                               "connectionReview.unavailable",
                                                               "connectionReview.unknown",
                                                               "connectionReview.scope",
                                                               "connectionReview.timeout",
                                                               "connectionReview.dns",
                                                               "connectionReview.tlsTrust",
                                                               "connectionReview.authentication",
                                                               "connectionReview.proxyStartup",
                                                               "connectionReview.disconnect",
                                                               "connectionReview.licenses",
                                                               "connectionReview.importHint"};

inline std::vector<std::string> Joined(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::optional<QString> TextAt(const Translations& root, const char* key) {
  TextValue value = root[QString::fromUtf8(key)];
  if (const auto* text = std::get_if<QString>(&value)) return *text;
  return std::nullopt;
}

inline std::optional<FormattedText> CallAt(const Translations& root, const char* key,
                                           const NamedArgs& args) {
  TextValue value = root[QString::fromUtf8(key)];
  const auto* function = std::get_if<TextFunction>(&value);
  if (!function) return std::nullopt;
  return (*function)(args);
}

inline std::optional<QString> CallText(const Translations& root, const char* key,
                                       const NamedArgs& args) {
  std::optional<FormattedText> result = CallAt(root, key, args);
  if (!result) return std::nullopt;
  if (const auto* text = std::get_if<QString>(&*result)) return *text;
  return std::nullopt;
}

inline std::vector<std::string> Sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The keys the table leaves to English.
inline std::vector<std::string> MissingKeys(const LocaleTable& table) {
  std::vector<std::string> keys;
  for (int i = 0; i < kKeyCount; ++i) {
    if (!table.entries[i]) keys.emplace_back(kKeyInfos[i].path);
  }
  return keys;
}

// The fixed texts the table defines itself with the English wording.
inline std::vector<std::string> SameAsEnglishKeys(const LocaleTable& table) {
  auto english = Translations::CreateEnglish();
  auto root = Translations::Create(table);
  std::vector<std::string> keys;
  for (int i = 0; i < kKeyCount; ++i) {
    const KeyInfo& info = kKeyInfos[i];
    if (!table.entries[i] || info.kind != EntryKind::kPlain) continue;
    if (TextAt(*root, info.path) == TextAt(*english, info.path)) keys.emplace_back(info.path);
  }
  return keys;
}

// The number of keys, the keys left to English and those answered with the English wording.
inline void ExpectShape(const LocaleTable& table, int defined, std::vector<std::string> missing,
                        std::vector<std::string> same_as_english) {
  EXPECT_EQ(table.defined_count, defined);
  int own = 0;
  for (int i = 0; i < kKeyCount; ++i) own += table.entries[i] != nullptr;
  EXPECT_EQ(own, defined);
  EXPECT_EQ(Sorted(MissingKeys(table)), Sorted(missing));
  EXPECT_EQ(Sorted(SameAsEnglishKeys(table)), Sorted(same_as_english));
}

// Every fixed text, through the lookup and, where the tests know the node member, through it.
inline void ExpectTexts(const LocaleTable& table, std::span<const ExpectedText> expected) {
  auto root = Translations::Create(table);
  for (const ExpectedText& e : expected) {
    EXPECT_NE(table.entries[Translations::IndexOf(QString::fromUtf8(e.key))], nullptr) << e.key;
    EXPECT_EQ(TextAt(*root, e.key), QString::fromUtf8(e.text)) << e.key;
  }
}

// The value each argument of `key` is given: a number for numeric arguments, else a text that
// names the argument, so a swapped pair shows.
inline NamedArgs SampleArgs(int index) {
  const KeyInfo& info = kKeyInfos[index];
  NamedArgs args;
  for (int i = 0; i < info.arg_count; ++i) {
    QString name = QString::fromUtf8(info.arg_names[i]);
    if (info.arg_types[i] == ArgType::kInt || info.arg_types[i] == ArgType::kCount) {
      args.emplace(name, TextArg(120 + i));
    } else {
      args.emplace(name, TextArg(QStringLiteral("<") + name + QStringLiteral(">")));
    }
  }
  return args;
}

inline QString FillTemplate(const char* text, const NamedArgs& args) {
  QString out = QString::fromUtf8(text);
  for (const auto& [name, value] : args) {
    out.replace(QStringLiteral("{") + name + QStringLiteral("}"),
                std::get<TextArg>(value).ToText());
  }
  return out;
}

// Every text with arguments: its template with each argument put in its place.
inline void ExpectTemplates(const LocaleTable& table, std::span<const ExpectedText> templates) {
  auto root = Translations::Create(table);
  for (const ExpectedText& e : templates) {
    int index = Translations::IndexOf(QString::fromUtf8(e.key));
    ASSERT_GE(index, 0) << e.key;
    EXPECT_NE(table.entries[index], nullptr) << e.key;
    NamedArgs args = SampleArgs(index);
    EXPECT_EQ(CallText(*root, e.key, args), FillTemplate(e.text, args)) << e.key;
  }
}

// The routing hints: the prefix, then the example text of the same tree.
inline void ExpectHints(const LocaleTable& table, std::span<const ExpectedHint> hints) {
  auto root = Translations::Create(table);
  for (const ExpectedHint& h : hints) {
    std::optional<QString> example = TextAt(*root, h.example_key);
    ASSERT_TRUE(example.has_value()) << h.example_key;
    EXPECT_EQ(TextAt(*root, h.key), QString::fromUtf8(h.prefix) + *example) << h.key;
  }
}

// A rich text's spans in order, each builder called once with its link text, in span order.
inline void ExpectRich(const LocaleTable& table, const char* key,
                       std::span<const ExpectedSpan> spans) {
  auto root = Translations::Create(table);
  std::vector<QString> calls;
  NamedArgs args;
  int index = Translations::IndexOf(QString::fromUtf8(key));
  ASSERT_GE(index, 0) << key;
  const KeyInfo& info = kKeyInfos[index];
  for (int i = 0; i < info.arg_count; ++i) {
    QString link = QString::fromUtf8(info.arg_names[i]);
    args.emplace(link, LinkBuilder([&calls, link](const QString& text) {
                   calls.push_back(text);
                   return TextSpan{text, link, {}};
                 }));
  }
  std::optional<FormattedText> result = CallAt(*root, key, args);
  ASSERT_TRUE(result.has_value()) << key;
  const RichText& rich = std::get<RichText>(*result);
  std::vector<TextSpan> expected;
  std::vector<QString> expected_calls;
  for (const ExpectedSpan& s : spans) {
    expected.push_back({QString::fromUtf8(s.text), QString::fromUtf8(s.link), {}});
    if (s.link[0]) expected_calls.push_back(QString::fromUtf8(s.text));
  }
  EXPECT_EQ(rich.children, expected) << key;
  EXPECT_EQ(calls, expected_calls) << key;
}

// The plural text of `key` for each count, and whether forming it wrote the fallback notice.
inline void ExpectPlural(const LocaleTable& table, const char* key,
                         std::span<const std::pair<int, const char*>> counts, bool notice) {
  auto root = Translations::Create(table);
  for (const auto& [n, text] : counts) {
    ::testing::internal::CaptureStdout();
    std::optional<QString> got = CallText(*root, key, {{QStringLiteral("n"), TextArg(n)}});
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, QString::fromUtf8(text)) << key << " " << n;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), notice ? 1 : 0) << key << " " << n;
    if (notice) {
      EXPECT_NE(out.find(std::string("\"") + table.plural_code + "\""), std::string::npos) << out;
    }
  }
}

// What every locale answers alike: the keys it lacks give the English text, the empty help link
// is a text, the protocol choice without a name is found only with its trailing dot, and keys
// no tree knows (a group, a key in other letter case, the empty key) give nothing.
inline void ExpectLookupEdges(const LocaleTable& table, const char* any_protocol) {
  auto english = Translations::CreateEnglish();
  auto root = Translations::Create(table);
  for (const std::string& key : MissingKeys(table)) {
    EXPECT_EQ(TextAt(*root, key.c_str()), TextAt(*english, key.c_str())) << key;
  }
  EXPECT_TRUE(std::holds_alternative<QString>((*root)[u"dialogs.noActiveProfile.helpBtn.url"]));
  EXPECT_EQ(TextAt(*root, "dialogs.noActiveProfile.helpBtn.url"), QString());
  EXPECT_NE(table.entries[static_cast<int>(Key::kDialogsNoActiveProfileHelpBtnUrl)], nullptr);
  EXPECT_EQ(TextAt(*root, "pages.settings.routing.routeRule.rule.protocol."),
            QString::fromUtf8(any_protocol));
  for (const char* key : {"pages.settings.routing.routeRule.rule.protocol", "pages.settings", "",
                          "Common.appTitle", "Pages.settings.title", "pages.settings.titles"}) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>((*root)[QString::fromUtf8(key)])) << key;
  }
}

// Every fixed text read through the node members equals the lookup's text, whether the locale
// defines it or the member falls back to English.
inline void ExpectNodesAgreeWithLookup(const LocaleTable& table) {
  struct Typed {
    int index;
    std::function<QString(const Translations&)> read;
  };
  const std::vector<Typed> typed = {
#include "app/core/localization/generated/typed_texts.inc"
  };
  auto root = Translations::Create(table);
  for (const Typed& t : typed) {
    std::optional<QString> by_key = TextAt(*root, kKeyInfos[t.index].path);
    ASSERT_TRUE(by_key.has_value()) << kKeyInfos[t.index].path;
    EXPECT_EQ(t.read(*root), *by_key) << kKeyInfos[t.index].path;
  }
}

// The keys a locale leaves to English: all that only English holds, and the two that only Russian
// holds besides unless `russian`.
inline std::vector<std::string> LackingKeys(bool russian) {
  return russian ? kLackingEverywhere : Joined(kLackingEverywhere, kLackingButInRussian);
}

// The fixed texts a locale keeps in English: those all keep, the connection check's texts unless
// the locale words them itself, and its own.
inline std::vector<std::string> SameAsEnglish(bool with_connection_review,
                                              const std::vector<std::string>& own) {
  std::vector<std::string> keys = kKeptInEnglishByAll;
  if (with_connection_review) keys = Joined(keys, kConnectionReviewKeys);
  return Joined(keys, own);
}

// What a locale's test states about its tree as a whole; `LocaleTreeTest` checks it, and each
// locale's test instantiates it under the locale's name.
struct LocaleExpectations {
  const LocaleTable* table;
  int defined;
  std::vector<std::string> missing;
  std::vector<std::string> same_as_english;
  const char* any_protocol;
  std::span<const ExpectedText> texts;
  std::span<const ExpectedText> templates;
  std::span<const ExpectedHint> hints;
  std::span<const ExpectedSpan> warp_license;
  std::span<const ExpectedSpan> info;
  std::span<const ExpectedSpan> terms_caution;
  std::span<const std::pair<int, const char*>> days;
  std::span<const std::pair<int, const char*>> hours;
  bool plural_notice;
};

inline void PrintTo(const LocaleExpectations& e, std::ostream* os) { *os << e.table->tag; }

class LocaleTreeTest : public ::testing::TestWithParam<LocaleExpectations> {};

}  // namespace app::core::localization::testing
