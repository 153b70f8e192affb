// The proxies screen's pure parts: the sorts and their stored preference, the active proxy's
// resolution, the tile's delay texts and colours, the grid's columns, the information rows,
// the organisation badges and flags, and the list model's diff keyed by tag.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QFile>
#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <QUrlQuery>

#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "app/features/proxy/active_proxy_notifier.h"
#include "app/features/proxy/proxies_sort.h"
#include "app/features/proxy/proxy_list_model.h"
#include "app/features/proxy/proxy_presentation.h"
#include "app/features/proxy/proxy_repository.h"
#include "tarvex/testing/files_test_support.h"

namespace app::features::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Builds a message of type `M` from JSON so the cases can be written as text. The protobuf parser
// takes both the lowerCamelCase and the original field names, which is why "urlTestDelay" and
// "country_code" can stand side by side. A parse error is a non-fatal failure: the message is
// still returned, and the test goes on with it.
template <class M>
M Parse(const std::string& json) {
  M message;
  const auto status = google::protobuf::util::JsonStringToMessage(json, &message);
  EXPECT_TRUE(status.ok()) << json;
  return message;
}

// The groups of a list as the client reads them from the core's bytes.
std::vector<GroupRow> Read(const qcore::OutboundGroupList& list) {
  // The list goes through its serialized bytes and the client's own decoder instead of rows filled
  // by hand, so fields left unset in a case arrive as the decoder leaves them.
  quarnvpncore::GroupListRows rows;
  const auto status = quarnvpncore::DecodeGroupList(list.SerializeAsString(), rows);
  EXPECT_TRUE(status.ok()) << status.error().message();
  // `items` is a member of a local, which a plain return would copy; the explicit move hands the
  // vector over.
  return std::move(rows.items);
}
// The decoder takes whole lists, so one group is wrapped in a list of its own and taken out again.
// `at(0)` throws if decoding gave no group, which ends the test instead of reading past the
// vector.
GroupRow Read(const qcore::OutboundGroup& group) {
  qcore::OutboundGroupList list;
  *list.add_items() = group;
  return Read(list).at(0);
}
// Wraps the member in a group, which the overload above wraps in a list, so a single record takes
// the same way through the decoder.
OutboundRow Read(const qcore::OutboundInfo& info) {
  qcore::OutboundGroup group;
  *group.add_items() = info;
  return Read(group).items.at(0);
}

// Reduces a group to its tags in row order, which is all that a check of the order needs.
std::vector<std::string> Tags(const GroupRow& group) {
  std::vector<std::string> out;
  for (const auto& item : group.items) out.emplace_back(item.tag);
  return out;
}

// The members are mixed so that each rule shows: two groups stand between servers, "a" and "c" tie
// at 120, "A" has an explicit 0 and "d" no delay at all. An unset proto3 number reads as 0, so "A"
// and "d" both count as untested and stay in the core's order at the end of the delay sort.
TEST(ProxiesSortTest, OrdersMembersByEachSort) {
  const auto group = Read(Parse<qcore::OutboundGroup>(R"({"tag": "select", "items": [
      {"tag": "b", "urlTestDelay": 300}, {"tag": "A", "urlTestDelay": 0},
      {"tag": "auto", "isGroup": true}, {"tag": "a", "urlTestDelay": 120},
      {"tag": "c", "urlTestDelay": 120}, {"tag": "d"}, {"tag": "inner", "isGroup": true}]})"));
  struct Case {
    ProxiesSort sort;
    std::vector<std::string> order;
  };
  // The unsorted and the usage sorts both leave the core's order. By character code "A" (65) comes
  // before "a" (97), so the name sort isn't a case-insensitive one.
  const Case cases[] = {
      {ProxiesSort::kUnsorted, {"b", "A", "auto", "a", "c", "d", "inner"}},
      {ProxiesSort::kUsage, {"b", "A", "auto", "a", "c", "d", "inner"}},
      // Groups first in the core's order, then by character code.
      {ProxiesSort::kName, {"auto", "inner", "A", "a", "b", "c", "d"}},
      // Groups, measured delays ascending (equal ones in the core's order), the untested.
      {ProxiesSort::kDelay, {"auto", "inner", "a", "c", "b", "A", "d"}},
  };
  for (const Case& c : cases) {
    // `SortMembers` reorders the group in place, so each case needs a fresh copy; otherwise it
    // would start from the previous case's order instead of the core's, which decides ties.
    auto sorted = group;
    SortMembers(sorted, c.sort);
    EXPECT_THAT(Tags(sorted), ElementsAreArray(c.order)) << SortToString(c.sort);
  }
}

// First reads stored texts through a new notifier for each case, then checks the way back: an
// update has to signal, reach the file and be read again by another store.
TEST(ProxiesSortTest, ThePreferenceReadsUnknownNamesAsDelayAndStoresNames) {
  tarvex::testing::TempDir dir;
  const QString path = QString::fromStdString(dir.File("preferences.json"));
  struct Case {
    std::string stored;  // "" for none
    ProxiesSort read;
  };
  const Case cases[] = {{"", ProxiesSort::kDelay},
                        {"foo", ProxiesSort::kDelay},
                        {"name", ProxiesSort::kName},
                        {"usage", ProxiesSort::kUsage},
                        {"unsorted", ProxiesSort::kUnsorted}};
  for (const Case& c : cases) {
    // Each case starts without a file, so that the case with nothing stored really meets the
    // default. Removing a file that isn't there, as in the first turn, returns false and doesn't
    // throw.
    std::filesystem::remove(path.toStdString());
    auto store = *core::preferences::PreferencesStore::Load(path);
    if (!c.stored.empty()) {
      // The text is stored before the notifier is built, so the notifier meets it as a value left
      // by an earlier run.
      ASSERT_TRUE(store->Set(ProxiesSortNotifier::kKey, QString::fromStdString(c.stored)).ok());
    }
    ProxiesSortNotifier notifier(store);
    EXPECT_EQ(notifier.state(), c.read) << c.stored;
  }

  // The file isn't removed here, so this store starts from what the last case left, which isn't
  // the name sort. The update below is therefore a real change and has to signal exactly once.
  auto store = *core::preferences::PreferencesStore::Load(path);
  ProxiesSortNotifier notifier(store);
  QSignalSpy changed(&notifier, &ProxiesSortNotifier::changed);
  notifier.Update(ProxiesSort::kName);
  EXPECT_EQ(changed.count(), 1);
  // A second store loaded from the same path sees what is on disk and not the first store's
  // memory, so this shows that the update was written. The value is the text "name", not the
  // enum's number, so reordering the enum doesn't change the meaning of stored preferences.
  auto reloaded = *core::preferences::PreferencesStore::Load(path);
  EXPECT_EQ(reloaded->Get(ProxiesSortNotifier::kKey), core::preferences::PreferenceValue(QString("name")));
  EXPECT_EQ(ProxiesSortNotifier(reloaded).state(), ProxiesSort::kName);
}

// The texts are collected in the order of `kProxiesSorts`, so the test fixes the menu's sequence
// as well as its wording.
TEST(ProxiesSortTest, MenuTexts) {
  const auto t = core::localization::Translations::CreateEnglish();
  std::vector<QString> texts;
  for (ProxiesSort sort : kProxiesSorts) texts.push_back(PresentSort(sort, *t));
  EXPECT_THAT(texts, ElementsAre("Default", "Alphabetically", "By delay", "By usage"));
}

// Resolution starts from the first group's choice. If that is itself a group, its own
// `groupSelectedOutbound` is taken, or else the listed group of that tag is looked up and its
// choice followed, until a server is reached.
TEST(SelectedOutboundTest, ResolvesThroughNestedGroups) {
  struct Case {
    const char* name;
    std::string list;
    std::string tag;  // "" for the empty record
  };
  // In the loop case the path is select, g1, g2 and g1 again: no server is ever reached, so the
  // walk has to stop with the empty record instead of going round. In the case without the group
  // flag the type "selector" alone makes "inner" a group, so the answer is "s4" and not "inner".
  const Case cases[] = {
      {"a plain server", R"({"items": [{"tag": "select", "selected": {"tag": "s1", "type": "vless"}}]})",
       "s1"},
      {"a group member's own choice",
       R"({"items": [{"tag": "select", "selected": {"tag": "auto", "type": "urltest",
           "isGroup": true, "groupSelectedOutbound": {"tag": "s2", "type": "trojan"}}}]})",
       "s2"},
      {"the listed group's choice",
       R"({"items": [{"tag": "select", "selected": {"tag": "auto", "type": "urltest",
           "isGroup": true}}, {"tag": "auto", "selected": {"tag": "s3", "type": "vmess"}}]})",
       "s3"},
      {"a selector type without the group flag",
       R"({"items": [{"tag": "select", "selected": {"tag": "inner", "type": "selector"}},
           {"tag": "inner", "selected": {"tag": "s4", "type": "socks"}}]})",
       "s4"},
      {"a loop between groups",
       R"({"items": [{"tag": "select", "selected": {"tag": "g1", "isGroup": true}},
           {"tag": "g1", "selected": {"tag": "g2", "isGroup": true}},
           {"tag": "g2", "selected": {"tag": "g1", "isGroup": true}}]})",
       ""},
      {"a choice naming no listed group",
       R"({"items": [{"tag": "select", "selected": {"tag": "gone", "isGroup": true}}]})", ""},
      {"an empty tag", R"({"items": [{"tag": "select", "selected": {"tag": "", "type": "vless"}}]})",
       ""},
      {"a first group without a choice", R"({"items": [{"tag": "select"}]})", ""},
      {"an empty list", R"({})", ""},
  };
  for (const Case& c : cases) {
    const std::vector<GroupRow> groups = Read(Parse<qcore::OutboundGroupList>(c.list));
    const auto outbound = SelectedOutbound(groups);
    EXPECT_EQ(outbound.tag, c.tag) << c.name;
    // Where nothing resolves, the whole record is compared, not just its tag: the choice with an
    // empty tag has the type "vless", and that type must not come through either.
    if (c.tag.empty()) EXPECT_EQ(outbound, OutboundRow()) << c.name;
  }
}

// The cases sit on both sides of each limit: 799 is fast and 800 medium, 1499 is medium and 1500
// slow. Zero has neither text nor level. Above 65000 the number gives way to a cross while the
// level stays slow.
TEST(ProxyPresentationTest, DelayTextsAndColourRanges) {
  struct Case {
    int delay;
    QString text;
    DelayLevel level;
  };
  const Case cases[] = {{0, "", DelayLevel::kNone},        {120, "120", DelayLevel::kFast},
                        {799, "799", DelayLevel::kFast},   {800, "800", DelayLevel::kMedium},
                        {1499, "1499", DelayLevel::kMedium}, {1500, "1500", DelayLevel::kSlow},
                        {65000, "65000", DelayLevel::kSlow}, {65001, "×", DelayLevel::kSlow}};
  for (const Case& c : cases) {
    EXPECT_EQ(DelayText(c.delay), c.text) << c.delay;
    EXPECT_EQ(DelayLevelOf(c.delay), c.level) << c.delay;
  }
  // Each range has its own colour in both themes: greens, oranges, reds.
  for (bool dark : {false, true}) {
    // The channels are compared with each other instead of with fixed values, so the shades can be
    // tuned as long as fast stays greener than red and slow redder than green.
    const QColor fast = DelayColor(DelayLevel::kFast, dark);
    const QColor medium = DelayColor(DelayLevel::kMedium, dark);
    const QColor slow = DelayColor(DelayLevel::kSlow, dark);
    EXPECT_GT(fast.green(), fast.red());
    EXPECT_GT(medium.red(), medium.blue());
    EXPECT_GT(medium.green(), slow.green());
    EXPECT_GT(slow.red(), slow.green());
    // Without a level the colour is an invalid `QColor`, which a caller can tell apart from a real
    // one such as black.
    EXPECT_FALSE(DelayColor(DelayLevel::kNone, dark).isValid());
  }
}

// The expected counts are the whole number of 268-wide columns that fit, and at least one: 267
// gives 0 and is raised to 1, 500 gives 1, 900 / 268 is about 3.4 and gives 3, and 1072 is exactly
// 4 columns.
TEST(ProxyPresentationTest, GridColumns) {
  const std::pair<double, int> cases[] = {{0, 1},   {267, 1}, {268, 1}, {500, 1},
                                          {536, 2}, {900, 3}, {1072, 4}};
  for (const auto& [width, columns] : cases) EXPECT_EQ(GridColumns(width), columns) << width;
}

TEST(ProxyPresentationTest, InformationRowsLeaveOutEmptyValues) {
  const auto t = core::localization::Translations::CreateEnglish();
  // Joins each row to one text. The labels bring their own punctuation, so "Is group" shows
  // without a colon while its neighbours have one.
  auto labels = [&](const OutboundRow& info) {
    std::vector<QString> out;
    for (const auto& row : OutboundInfoRows(info, *t)) out.push_back(row.label + " " + row.value);
    return out;
  };
  const auto full = Read(Parse<qcore::OutboundInfo>(R"({"tag": "de-1§x", "type": "vless",
      "urlTestDelay": 150, "isSelected": true, "port": 443, "host": "h.example",
      "ipinfo": {"ip": "192.0.2.1", "country_code": "DE", "city": "Berlin", "asn": 24940,
                 "org": "Hetzner", "latitude": 52.52, "longitude": 13}})"));
  const auto rows = labels(full);
  // The count is asserted, not just expected, because the lines below index the rows and take a
  // range from the fifth on: 4 rows checked singly and 11 in the list.
  ASSERT_EQ(rows.size(), 15u);
  EXPECT_EQ(rows[0], "Full tag: de-1§x");
  EXPECT_EQ(rows[1], "Type: vless");
  EXPECT_TRUE(rows[2].startsWith("Test time: "));  // the epoch, in local time
  EXPECT_EQ(rows[3], "Test delay: 150 ms");
  EXPECT_THAT(std::vector<QString>(rows.begin() + 4, rows.end()),
              ElementsAre("IP: 192.0.2.1", "Country code: DE", "City: Berlin", "ASN: 24940",
                          "Organization: Hetzner", "Location: 52.52, 13.0", "Is selected: ✅",
                          "Is group ❌", "Is secure: ❌", "Port: 443", "Host: h.example"));
  // Country and city describe a place too, but exactly one row may carry the location mark.
  const auto info_rows = OutboundInfoRows(full, *t);
  EXPECT_EQ(std::count_if(info_rows.begin(), info_rows.end(), [](const InfoRow& r) {
              return r.location;
            }), 1);
  // A whole number of degrees keeps one decimal, so 13 is written "13.0" in the link just as in
  // the location row.
  const QUrl map = MapUrl(52.52, 13);
  EXPECT_EQ(QUrlQuery(map).queryItemValue("ll"), "52.52,13.0");

  // Without IP information: no zero ASN, no "0.0, 0.0" location, no zero port.
  const auto bare = Read(Parse<qcore::OutboundInfo>(R"({"tag": "s", "type": "socks"})"));
  // Seven rows remain: tag, type, time and delay, then the three yes-or-no rows. A delay of 0 is
  // still shown, unlike a zero port or ASN.
  const auto bare_rows = labels(bare);
  ASSERT_EQ(bare_rows.size(), 7u);
  EXPECT_EQ(bare_rows[3], "Test delay: 0 ms");
  EXPECT_THAT(std::vector<QString>(bare_rows.begin() + 4, bare_rows.end()),
              ElementsAre("Is selected: ❌", "Is group ❌", "Is secure: ❌"));
}

// The badge is found by a name inside the organisation's text, whatever its case: "HETZNER" and
// "Hetzner Online GmbH" give the same one.
TEST(ProxyPresentationTest, OrganisationBadgesAndFlags) {
  struct Case {
    std::string org;
    std::string key;  // "" for none
    QRgb rgb;
  };
  const Case cases[] = {{"Hetzner Online GmbH", "hetzner", 0xD50C2D},
                        {"HETZNER", "hetzner", 0xD50C2D},
                        {"AMAZON-02", "amazon", 0x232F3E},
                        {"Google Cloudflare", "cloudflare", 0xF38020},  // the table's order
                        {"SpaceX Starlink", "starlink", 0x000000},
                        {"Example Hosting", "", 0},
                        {"", "", 0}};
  for (const Case& c : cases) {
    const auto badge = OrganisationBadgeOf(c.org);
    if (c.key.empty()) {
      // No badge means an empty optional, so the checks that dereference it are skipped.
      EXPECT_FALSE(badge) << c.org;
      continue;
    }
    ASSERT_TRUE(badge) << c.org;
    EXPECT_EQ(badge->key, c.key);
    // `QColor::rgb()` sets the alpha byte on top, for example 0xFFD50C2D; the mask cuts it off to
    // leave 0xD50C2D as the table writes it.
    EXPECT_EQ(badge->color.rgb() & 0xFFFFFF, c.rgb) << c.org;
  }

  // The country code becomes part of a resource path, so an empty code or one with dots, slashes
  // or spaces has to give no source at all. A valid code is lowercased first, as resource names
  // are case-sensitive.
  EXPECT_EQ(CountryFlagSource(""), "");
  EXPECT_EQ(CountryFlagSource("../de"), "");
  EXPECT_EQ(CountryFlagSource("d e"), "");
  EXPECT_EQ(CountryFlagSource("DE"), "qrc:/quarnvpn/flags/de.png");
  // This code maps to an image with a name of its own, and in each mix of upper and lower case.
  for (const char* code : {"ir", "IR", "Ir"}) {
    EXPECT_EQ(CountryFlagSource(code), "qrc:/quarnvpn/flags/ir-shir.png") << code;
  }
  // The images are built in.
  for (const char* code : {"de", "IR", "us", "jp"}) {
    // `QFile` opens built-in resources as ":/..." while QML uses "qrc:/...", so the first three
    // characters go and the colon stays.
    const QString file = CountryFlagSource(code).mid(3);  // ":/quarnvpn/..."
    EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
  }
}

TEST(ProxyFailureTest, TextFormsAndPresentation) {
  const auto t = core::localization::Translations::CreateEnglish();
  const ProxyFailure unexpected{ProxyUnexpectedFailure{"boom", "trace"}};
  const ProxyFailure not_running{ServiceNotRunning{}};
  EXPECT_EQ(unexpected.ToString(), "ProxyFailure.unexpected(error: boom, stackTrace: trace)");
  EXPECT_EQ(not_running.ToString(), "ProxyFailure.serviceNotRunning()");
  EXPECT_EQ(unexpected.Present(*t).type, "Unexpected error");
  EXPECT_EQ(not_running.Present(*t).type, "Service is not running");
  // The failure has a title alone; the presentation's message stays unset.
  EXPECT_FALSE(not_running.Present(*t).message);
  // Equality covers the stack trace too: the same "boom" without a trace is another failure. The
  // extra parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_NE(unexpected, (ProxyFailure{ProxyUnexpectedFailure{"boom", std::nullopt}}));
}

// The diff keyed by tag: every change of the list arrives as removals, moves, insertions and
// changes (never a reset), and ends in the new list.
TEST(ProxyListModelTest, UpdatesByTagWithoutReset) {
  auto group = [](const std::vector<std::pair<std::string, int>>& members) {
    qcore::OutboundGroup g;
    g.set_tag("select");
    for (const auto& [tag, delay] : members) {
      auto* item = g.add_items();
      item->set_tag(tag);
      item->set_tag_display(tag);
      item->set_url_test_delay(delay);
    }
    return Read(g);
  };
  using List = std::vector<std::pair<std::string, int>>;
  struct Case {
    const char* name;
    List before;
    List after;
  };
  // The last case repeats "a" and has an empty tag, so a tag can't be taken for a unique key:
  // after the update the model must still show the rows "" and "a" with the delays 3 and 5.
  const Case cases[] = {
      {"same order, new delays", {{"a", 1}, {"b", 2}, {"c", 3}}, {{"a", 1}, {"b", 20}, {"c", 30}}},
      {"resorted", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}, {{"d", 4}, {"b", 2}, {"a", 1}, {"c", 3}}},
      {"removed and added", {{"a", 1}, {"b", 2}, {"c", 3}}, {{"x", 9}, {"b", 2}, {"y", 8}}},
      {"emptied", {{"a", 1}, {"b", 2}}, {}},
      {"filled", {}, {{"a", 1}, {"b", 2}}},
      {"repeated and empty tags", {{"a", 1}, {"a", 2}, {"", 3}}, {{"", 3}, {"a", 5}}},
  };
  for (const Case& c : cases) {
    ProxyListModel model;
    // The tester listens to the model's signals and checks rows and indexes around them; in fatal
    // mode the first inconsistency aborts the run. It is attached before the first group so that
    // filling the model is checked as well.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    const auto before = group(c.before);
    model.SetGroup(&before);
    // The spies come after the first `SetGroup`, so they count just the step from `before` to
    // `after`.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // A kept row's index follows it.
    std::optional<QPersistentModelIndex> b_index;
    // A persistent index is kept up to date by the model's insert, move and remove calls. It would
    // turn invalid after a reset or if the row were removed and inserted anew, so it shows whether
    // the row itself was kept. Some cases have no "b", hence the optional.
    for (int i = 0; i < model.rowCount(); ++i) {
      if (model.rows()[i].tag == "b") b_index = QPersistentModelIndex(model.index(i));
    }
    const auto after = group(c.after);
    model.SetGroup(&after);
    EXPECT_EQ(resets.count(), 0) << c.name;
    std::vector<std::pair<std::string, int>> shown;
    for (const auto& row : model.rows()) shown.emplace_back(row.tag, row.delay);
    EXPECT_EQ(shown, c.after) << c.name;
    // The index is checked only where "b" is in both lists; in the emptied case its row is gone
    // and an invalid index is right.
    if (b_index && std::find_if(c.after.begin(), c.after.end(), [](const auto& m) {
                     return m.first == "b";
                   }) != c.after.end()) {
      ASSERT_TRUE(b_index->isValid()) << c.name;
      EXPECT_EQ(model.data(*b_index, ProxyListModel::kTagRole).toString(), "b") << c.name;
    }
    // The names are compared as strings because two `const char*` would compare by address. With
    // the tags unchanged no row may be inserted, removed or moved, and row 0, whose delay stays 1,
    // is outside the reported change.
    if (std::string(c.name) == "same order, new delays") {
      EXPECT_EQ(inserted.count() + removed.count() + moved.count(), 0);
      ASSERT_EQ(changed.count(), 1);  // rows 1 and 2 as one range
      EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
      EXPECT_EQ(changed[0][1].toModelIndex().row(), 2);
    }
  }
}

// Lists one after another on one model: reorders of the same members between changes of the
// members, short tags and long ones; each list shows as sent and a kept row's index follows it.
TEST(ProxyListModelTest, ListsInTurnReorderAndChangeMembers) {
  const std::string longer = "a member whose tag is longer than a short string holds";
  using List = std::vector<std::string>;
  // "b" is in every list, so its index has to stay valid throughout. The turns include plain
  // reversals, a list sent twice with the same tags, and steps that remove and reorder at once,
  // such as the one down to "b", "e".
  const List lists[] = {
      {"a", "b", "c"},         {"c", "b", "a"},         {"a", "b"},
      {"b", "a"},              {"a", "b", "c", longer}, {longer, "c", "b", "a"},
      {longer, "b", "x"},      {"x", "b", longer},      {"b", "x", longer},
      {"b", "x", longer, "e"}, {"e", longer, "x", "b"}, {"e", longer, "x", "b"},
      {"b", "e"},              {"e", "b"},
  };
  ProxyListModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  std::optional<QPersistentModelIndex> b_index;
  int delay = 0;
  for (const List& list : lists) {
    qcore::OutboundGroup group;
    for (const auto& tag : list) {
      auto* item = group.add_items();
      item->set_tag(tag);
      // The counter runs on across the lists: the first gets 1 to 3, the second 4 to 6. No delay
      // comes twice, so a row that kept an old value is noticed even where its tag didn't move.
      item->set_url_test_delay(++delay);
    }
    const GroupRow rows = Read(group);
    model.SetGroup(&rows);
    std::vector<std::string> shown;
    for (const auto& row : model.rows()) shown.push_back(row.tag);
    EXPECT_EQ(shown, list);
    for (int i = 0; i < model.rowCount(); ++i) {
      EXPECT_EQ(model.rows()[i].delay, group.items(i).url_test_delay()) << list[i];
    }
    // The index taken in the previous turn is checked before a new one is taken below, so it has
    // just lived through one update.
    if (b_index) {
      ASSERT_TRUE(b_index->isValid());
      EXPECT_EQ(model.data(*b_index, ProxyListModel::kTagRole).toString(), "b");
    }
    for (int i = 0; i < model.rowCount(); ++i) {
      if (list[i] == "b") b_index = QPersistentModelIndex(model.index(i));
    }
  }
  EXPECT_EQ(resets.count(), 0);
}

// The core's lists in turn, sorted by delay as the screen shows them: members whose delays
// change move with their rows, and lists whose members or core order change, or that repeat a
// tag, show as sent too; a kept row's index follows it.
TEST(ProxyListModelTest, SortedListsFollowTheirMembers) {
  using Members = std::vector<std::pair<std::string, int>>;
  struct Case {
    Members core;   // as the core lists them
    Members shown;  // sorted by delay
  };
  // The delays are picked for the steps between neighbours. The second and third lists are equal;
  // from the fourth to the fifth the core's order stays while the delays turn the rows right
  // round; then "x" takes the place of "b". Later "b" is last at 9 and last again at 0, the second
  // time as untested.
  const Case cases[] = {
      {{{"a", 30}, {"b", 20}, {"c", 10}, {"d", 0}}, {{"c", 10}, {"b", 20}, {"a", 30}, {"d", 0}}},
      {{{"a", 10}, {"b", 20}, {"c", 30}, {"d", 5}}, {{"d", 5}, {"a", 10}, {"b", 20}, {"c", 30}}},
      {{{"a", 10}, {"b", 20}, {"c", 30}, {"d", 5}}, {{"d", 5}, {"a", 10}, {"b", 20}, {"c", 30}}},
      {{{"c", 1}, {"a", 2}, {"b", 3}, {"d", 4}}, {{"c", 1}, {"a", 2}, {"b", 3}, {"d", 4}}},
      {{{"c", 4}, {"a", 3}, {"b", 2}, {"d", 1}}, {{"d", 1}, {"b", 2}, {"a", 3}, {"c", 4}}},
      {{{"c", 4}, {"a", 3}, {"x", 2}, {"d", 1}}, {{"d", 1}, {"x", 2}, {"a", 3}, {"c", 4}}},
      {{{"c", 4}, {"a", 3}, {"x", 2}, {"d", 1}, {"b", 9}},
       {{"d", 1}, {"x", 2}, {"a", 3}, {"c", 4}, {"b", 9}}},
      {{{"c", 4}, {"a", 3}, {"x", 2}, {"d", 1}, {"b", 0}},
       {{"d", 1}, {"x", 2}, {"a", 3}, {"c", 4}, {"b", 0}}},
      {{{"b", 1}, {"b", 2}, {"a", 3}}, {{"b", 1}, {"b", 2}, {"a", 3}}},
      {{{"b", 5}, {"b", 2}, {"a", 1}}, {{"a", 1}, {"b", 2}, {"b", 5}}},
      {{{"a", 7}, {"c", 6}}, {{"c", 6}, {"a", 7}}},
  };
  ProxyListModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  std::optional<QPersistentModelIndex> a_index;
  for (size_t n = 0; n < std::size(cases); ++n) {
    qcore::OutboundGroup core;
    for (const auto& [tag, delay] : cases[n].core) {
      auto* item = core.add_items();
      item->set_tag(tag);
      item->set_url_test_delay(delay);
    }
    GroupRow group = Read(core);
    // The model shows rows in the order it is given, so the sort has to come before `SetGroup`.
    SortMembers(group, ProxiesSort::kDelay);
    model.SetGroup(&group);
    Members shown;
    for (const auto& row : model.rows()) shown.emplace_back(row.tag, row.delay);
    EXPECT_EQ(shown, cases[n].shown) << n;
    // "a" is in each of these lists exactly once, while "b" leaves and later comes back twice, so
    // "a" is the row that can be followed from start to end.
    if (a_index) {
      ASSERT_TRUE(a_index->isValid()) << n;
      EXPECT_EQ(model.data(*a_index, ProxyListModel::kTagRole).toString(), "a") << n;
    }
    for (int i = 0; i < model.rowCount(); ++i) {
      if (model.rows()[i].tag == "a") a_index = QPersistentModelIndex(model.index(i));
    }
  }
  EXPECT_EQ(resets.count(), 0);
}

TEST(ProxyListModelTest, RowsCarryTheTileTexts) {
  // The first member is a group with a choice of its own and neither delay nor address
  // information; the second is the group's selected server with a delay just over the limit of
  // 65000.
  const auto group = Read(Parse<qcore::OutboundGroup>(R"({"tag": "select",
      "selected": {"tag": "s2"}, "items": [
      {"tag": "auto", "type": "urltest", "isGroup": true, "tagDisplay": "auto",
       "groupSelectedOutbound": {"tag": "s1", "tagDisplay": "  🇩🇪 s1 "}},
      {"tag": "s2", "type": "vless", "tagDisplay": "s2", "urlTestDelay": 65001,
       "ipinfo": {"country_code": "IR", "org": "Hetzner"}}]})"));
  ProxyListModel model;
  model.SetGroup(&group);
  ASSERT_EQ(model.rowCount(), 2);
  auto text = [&](int row, int role) { return model.data(model.index(row), role).toString(); };
  EXPECT_TRUE(model.data(model.index(0), ProxyListModel::kGroupRole).toBool());
  // A group's subtitle is the display name of its own choice, with the spaces around it trimmed.
  EXPECT_EQ(text(0, ProxyListModel::kSubtitleRole), "🇩🇪 s1");
  EXPECT_FALSE(model.data(model.index(0), ProxyListModel::kSelectedRole).toBool());
  EXPECT_EQ(text(0, ProxyListModel::kFlagRole), "");
  EXPECT_EQ(text(0, ProxyListModel::kDelayTextRole), "");
  // Neither member sets `isSelected` in the JSON, so the mark comes from the group's selected tag,
  // "s2".
  EXPECT_TRUE(model.data(model.index(1), ProxyListModel::kSelectedRole).toBool());
  EXPECT_EQ(text(1, ProxyListModel::kDelayTextRole), "×");
  EXPECT_EQ(model.data(model.index(1), ProxyListModel::kDelayLevelRole).toInt(),
            static_cast<int>(DelayLevel::kSlow));
  EXPECT_EQ(text(1, ProxyListModel::kFlagRole), "qrc:/quarnvpn/flags/ir-shir.png");
  EXPECT_EQ(text(1, ProxyListModel::kOrganisationRole), "Hetzner");
  EXPECT_EQ(text(1, ProxyListModel::kTitleRole), "s2");
}

}  // namespace
}  // namespace app::features::proxy
