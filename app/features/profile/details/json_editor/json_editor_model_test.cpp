/*
 * Drives the JSON editor's model without any user interface: calls go in as the tree and text
 * editors would make them, and the results are read back through the roles, the document and the
 * handed-over changes. Time comes from a manual clock, so delayed work such as change delivery,
 * text decoding and searching runs once a test advances it or flushes. Tests address nodes by path
 * text and look the row up again for nearly every call, since edits and toggles renumber rows.
 * Separate tests without the fixture cover nesting at the depth limit, the path texts and the
 * template tables.
 */
#include "app/features/profile/details/json_editor/json_editor_model.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <chrono>
#include <string>
#include <vector>

#include "app/features/profile/details/json_editor/json_editor_templates.h"
#include "app/testing/manual_clock.h"

namespace app::features::profile::details::json_editor {
namespace {

using namespace std::chrono_literals;

// Several members exist for one test each. 443 stands once as text and once as an integer, for the
// value and search rules; "extra" is null, for editing a null; "bogus" and "selector" lie outside
// their choice lists; "select" is both a tag and the route's final, so one search hits two
// branches. Row counts and search positions in the tests depend on this shape, so a member added
// here changes them.
constexpr const char* kConfig = R"({
  "log": {"level": "warn", "output": "box.log"},
  "outbounds": [
    {"type": "vless", "tag": "my-server", "server": "443", "server_port": 443, "extra": null},
    {"type": "selector", "tag": "select", "flow": "bogus"}
  ],
  "endpoints": [],
  "route": {"final": "select", "rules": [{"outbound": "direct"}]}
})";

class JsonEditorModelTest : public ::testing::Test {
 protected:
  // The handler is in place before the document is loaded, and loading must not count as a change:
  // the tests expect exact sizes of changes_ with no allowance for a first entry.
  void SetUp() override {
    model_.SetOnDataChanged([this](const Json& document) { changes_.push_back(document); });
    model_.setInitialText(QString::fromUtf8(kConfig));
  }

  // Only visible nodes have rows, so a test has to open the holding nodes before it asks for a
  // child. A miss is recorded as a non-fatal failure and yields -1, so the test runs on with a row
  // number that fits no node.
  int Row(const std::string& path_text) const {
    for (int row = 0; row < model_.rowCount(); ++row) {
      if (Role(row, JsonEditorModel::kPathTextRole).toString().toStdString() == path_text) {
        return row;
      }
    }
    ADD_FAILURE() << "no row " << path_text;
    return -1;
  }
  QVariant Role(int row, int role) const { return model_.data(model_.index(row), role); }
  QVariant Role(const std::string& path_text, int role) const { return Role(Row(path_text), role); }
  // The names come back in document order, which is what the rename tests compare; this needs a
  // Json type that keeps member order.
  std::vector<std::string> Keys(const Json& object) const {
    std::vector<std::string> keys;
    for (const auto& [name, value] : object.items()) keys.push_back(name);
    return keys;
  }
  // Flattens a menu into comparable texts: a label becomes "[Append]", a separator "-", an entry
  // its bare text. The entry's value is dropped, so a test that cares about it has to read
  // menuEntries itself.
  std::vector<std::string> Menu(const std::string& path_text) const {
    std::vector<std::string> items;
    for (const QVariant& entry : model_.menuEntries(Row(path_text))) {
      const auto map = entry.toMap();
      const QString kind = map["kind"].toString();
      items.push_back(kind == "separator" ? "-"
                      : kind == "label"   ? "[" + map["text"].toString().toStdString() + "]"
                                          : map["text"].toString().toStdString());
    }
    return items;
  }
  // 500 ms is the default of both the change delay and the search delay, so one call completes
  // either kind of pending work. It has to follow if those defaults change.
  void Settle() { clock_.Advance(500ms); }

  // Declared before the model because the model keeps a reference to it: members are built in this
  // order and destroyed in reverse, so the clock outlives its user.
  app::testing::ManualClock clock_;
  JsonEditorModel model_{clock_, nullptr};
  // One entry per hand-over, so the size shows how many edits were merged and the index gives
  // their order.
  std::vector<Json> changes_;
};

// No open keys are set here, so the open nodes are the model's own defaults: the root, outbounds
// and endpoints, the last one open although it is empty.
TEST_F(JsonEditorModelTest, StartsWithRootAndInitiallyOpenKeys) {
  EXPECT_TRUE(model_.IsOpen({std::string("config")}));
  EXPECT_TRUE(model_.IsOpen({std::string("config"), std::string("outbounds")}));
  EXPECT_TRUE(model_.IsOpen({std::string("config"), std::string("endpoints")}));
  EXPECT_FALSE(model_.IsOpen({std::string("config"), std::string("log")}));
  // config, log, outbounds, its two elements (closed), endpoints, route.
  EXPECT_EQ(model_.rowCount(), 7);
  EXPECT_EQ(Role(0, JsonEditorModel::kKeyNameRole).toString(), "config");
  EXPECT_EQ(Role(0, JsonEditorModel::kIndentRole).toInt(), 18);
  // Two levels below the root: 18 for the root plus 2 * 18 gives 54.
  EXPECT_EQ(Role("[config, outbounds, 0]", JsonEditorModel::kIndentRole).toInt(), 54);
  // A later initial text is not taken over.
  model_.setInitialText("{}");
  EXPECT_TRUE(model_.document().contains("log"));
}

// The key names no root, so "route", "rules" means [config, route, rules]. Setting the keys after
// the document was loaded replaces the open set instead of adding to it, which is why outbounds is
// closed afterwards.
TEST_F(JsonEditorModelTest, OpenKeyGivenAsPathOpensItsAncestors) {
  model_.setInitiallyOpenKeys({QStringList{"route", "rules"}});
  EXPECT_TRUE(model_.IsOpen({std::string("config"), std::string("route")}));
  EXPECT_TRUE(model_.IsOpen({std::string("config"), std::string("route"), std::string("rules")}));
  EXPECT_FALSE(model_.IsOpen({std::string("config"), std::string("outbounds")}));
}

// An object with a type and a tag is summed up by these two. The log object has neither and falls
// back to its members' text, cut after the 20 characters "{level: warn, output". An object's
// summary goes away when it is opened, while an array keeps its count: outbounds is open here and
// still shows "[2]".
TEST_F(JsonEditorModelTest, SummariesOfClosedObjectsAndArrays) {
  EXPECT_EQ(Role("[config, outbounds, 0]", JsonEditorModel::kSummaryRole).toString(),
            "{vless [my-server]}");
  EXPECT_EQ(Role("[config, log]", JsonEditorModel::kSummaryRole).toString(),
            "{ [{level: warn, output...]}");
  EXPECT_EQ(Role("[config, outbounds]", JsonEditorModel::kSummaryRole).toString(), "[2]");
  model_.toggle(Row("[config, log]"));
  EXPECT_EQ(Role("[config, log]", JsonEditorModel::kSummaryRole).toString(), "");
  EXPECT_EQ(Role("[config, log, level]", JsonEditorModel::kValueTextRole).toString(), "warn");
}

TEST_F(JsonEditorModelTest, ValueEditsFollowTheInputRule) {
  model_.toggle(Row("[config, outbounds, 0]"));
  struct Case {
    std::string path_text;
    QString input;
    Json expected;
  };
  const Case cases[] = {
      {"[config, outbounds, 0, server]", " 443 ", 443},      // a text of digits becomes a number
      {"[config, outbounds, 0, server_port]", "443", 443},  // clicked into and left
      {"[config, outbounds, 0, extra]", "null", "null"},    // an edited null becomes text
      {"[config, outbounds, 0, tag]", "0x10", 16},
      {"[config, outbounds, 0, type]", "true", "true"},
  };
  // The cases run in order on the same outbound, and each one looks its row up afresh because the
  // preceding commit may have rebuilt the rows.
  for (const auto& c : cases) {
    model_.commitValueText(Row(c.path_text), c.input);
    const auto& outbound = model_.document()["outbounds"][0];
    // Takes the member name out of the path text: for "[config, outbounds, 0, server]" the part
    // after the last blank is "server]", and the next line drops the bracket.
    const std::string name = c.path_text.substr(c.path_text.rfind(' ') + 1, std::string::npos);
    const Json& stored = outbound[name.substr(0, name.size() - 1)];
    EXPECT_EQ(stored, c.expected) << c.path_text;
    // Equality alone is too weak, since JSON numbers compare by value and 443 equals 443.0; the
    // type check makes sure an integer was stored.
    EXPECT_EQ(stored.type(), c.expected.type()) << c.path_text;
  }
  // The member holds the number 443 by now; a boolean commit replaces whatever kind of value is
  // there.
  model_.commitBool(Row("[config, outbounds, 0, server]"), true);
  EXPECT_EQ(model_.document()["outbounds"][0]["server"], true);
}

// A rename takes the member out and appends it under the trimmed name, so the order of names
// changes with every commit. A name of digits stays a name and is not read as a position.
TEST_F(JsonEditorModelTest, RenamesMoveTheMemberToTheEnd) {
  model_.commitKey(Row("[config, log]"), " 123 ");
  EXPECT_EQ(Keys(model_.document()),
            (std::vector<std::string>{"outbounds", "endpoints", "route", "123"}));
  EXPECT_TRUE(model_.document()["123"].is_object());
  // Leaving a name unchanged moves it too.
  model_.commitKey(Row("[config, outbounds]"), "outbounds");
  EXPECT_EQ(Keys(model_.document()),
            (std::vector<std::string>{"endpoints", "route", "123", "outbounds"}));
  // Onto an existing name: that member keeps its place and takes the moved value.
  model_.commitKey(Row("[config, 123]"), "endpoints");
  EXPECT_EQ(Keys(model_.document()), (std::vector<std::string>{"endpoints", "route", "outbounds"}));
  // "level" came from the log object, which was renamed to "123" and then to "endpoints": the
  // moved value wins over the empty array that stood there.
  EXPECT_EQ(model_.document()["endpoints"]["level"], "warn");
}

// The root has no holder inside the document, so renaming, retyping or deleting it changes nothing
// there. Each of these still counts as an edit, and the three together reach the owner as one
// change that carries the unchanged document.
TEST_F(JsonEditorModelTest, RootEditsLeaveTheDocumentButNotify) {
  const Json before = model_.document();
  model_.commitKey(0, "other");
  model_.commitValueText(0, "5");
  model_.select(0, "delete");
  EXPECT_EQ(model_.document(), before);
  Settle();
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_[0], before);
  EXPECT_EQ(Role(0, JsonEditorModel::kKeyNameRole).toString(), "config");
}

TEST_F(JsonEditorModelTest, ChangesAreDelayedCoalescedAndFlushed) {
  model_.toggle(Row("[config, log]"));
  QSignalSpy spy(&model_, &JsonEditorModel::documentChanged);
  model_.commitValueText(Row("[config, log, level]"), "info");
  clock_.Advance(200ms);
  model_.commitValueText(Row("[config, log, level]"), "debug");
  // Each edit restarts the delay. The edits fall at 0 and 200 ms and the clock now stands at 699,
  // one short of 700; a delay counted from the first edit would have ended at 500. The next edit,
  // at 699, moves the hand-over to 1199.
  clock_.Advance(499ms);
  EXPECT_TRUE(changes_.empty());
  model_.commitValueText(Row("[config, log, output]"), "x.log");
  Settle();
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_[0]["log"]["level"], "debug");
  EXPECT_EQ(changes_[0]["log"]["output"], "x.log");
  ASSERT_EQ(spy.count(), 1);
  // The signal carries the same document as text, so it is parsed before comparing rather than
  // matched character by character.
  EXPECT_EQ(Json::parse(spy[0][0].toString().toStdString()), changes_[0]);

  // A Save right after an edit takes the edit.
  model_.commitValueText(Row("[config, log, level]"), "error");
  model_.flush();
  ASSERT_EQ(changes_.size(), 2u);
  EXPECT_EQ(changes_[1]["log"]["level"], "error");
  // Letting the full delay pass after the flush shows that the flushed change is not delivered a
  // second time by the timer.
  Settle();
  model_.flush();
  EXPECT_EQ(changes_.size(), 2u);  // nothing was pending
}

// Edits change the document in place, so an owner that keeps a hand-over needs its own copy, which
// the recorder makes with push_back. The second edit is still pending at the end and shows only in
// the model's document.
TEST_F(JsonEditorModelTest, ChangeIsACopyOfTheDocument) {
  model_.toggle(Row("[config, log]"));
  model_.commitValueText(Row("[config, log, level]"), "info");
  model_.flush();
  model_.commitValueText(Row("[config, log, level]"), "trace");
  EXPECT_EQ(changes_.at(0)["log"]["level"], "info");
}

TEST_F(JsonEditorModelTest, MenusFollowKindAndDottedPath) {
  std::vector<std::string> outbounds = {"[Append]"};
  for (const auto& [name, outbound] : JsonEditorTemplates::Get().outbound_templates().items()) {
    outbounds.push_back(name);
  }
  // One label plus 16 templates. The expected list is built from the table itself, so its length
  // and both ends are pinned here; otherwise a lost or reordered template would go unnoticed.
  ASSERT_EQ(outbounds.size(), 17u);
  EXPECT_EQ(outbounds[1], "xray");
  EXPECT_EQ(outbounds[16], "ssh");
  outbounds.insert(outbounds.end(), {"-", "-"});
  EXPECT_EQ(Menu("[config, outbounds]"), outbounds);
  EXPECT_EQ(Menu("[config, endpoints]"), outbounds);
  EXPECT_EQ(Menu("[config]"), (std::vector<std::string>{"-"}));
  // Positions are left out of the dotted path, so an outbound at any position is matched as
  // "config.outbounds" and gets the same parts ahead of the plain kinds. Nodes such as log, whose
  // path has no parts, begin with the plain kinds, and a scalar offers only Delete.
  EXPECT_EQ(Menu("[config, outbounds, 0]"),
            (std::vector<std::string>{"[Insert]", "multiplex", "reality", "tls", "websocket",
                                      "grpc", "quic", "http", "httpupgrade", "xhttp", "-",
                                      "String", "Number", "Boolean", "object", "List", "-",
                                      "Delete"}));
  EXPECT_EQ(Menu("[config, log]"),
            (std::vector<std::string>{"[Insert]", "String", "Number", "Boolean", "object", "List",
                                      "-", "Delete"}));
  EXPECT_EQ(Menu("[config, route]"), Menu("[config, log]"));
  model_.toggle(Row("[config, log]"));
  EXPECT_EQ(Menu("[config, log, level]"), (std::vector<std::string>{"-", "Delete"}));
  // Index 2 because the label is entry 0 and "multiplex" entry 1. The value joins the dotted path
  // and the part's name with "___", and this is the form select expects back.
  const auto entry = model_.menuEntries(Row("[config, outbounds, 0]"))[2].toMap();
  EXPECT_EQ(entry["value"].toString(), "config.outbounds___reality");
}

TEST_F(JsonEditorModelTest, ChoicesAndTheirHint) {
  model_.toggle(Row("[config, outbounds, 1]"));
  // A value outside its list is kept in the document and only produces the hint, made of "Select
  // ." and the member name. A member without a list, such as tag, reports no choices.
  EXPECT_EQ(Role("[config, outbounds, 1, type]", JsonEditorModel::kChoiceHintRole).toString(),
            "Select .type");
  EXPECT_EQ(Role("[config, outbounds, 1, flow]", JsonEditorModel::kChoiceHintRole).toString(),
            "Select .flow");
  EXPECT_EQ(Role("[config, outbounds, 1, type]", JsonEditorModel::kChoicesRole)
                .toStringList()
                .size(),
            20);
  EXPECT_TRUE(Role("[config, outbounds, 1, tag]", JsonEditorModel::kChoicesRole)
                  .toStringList()
                  .isEmpty());
  EXPECT_EQ(model_.document()["outbounds"][1]["type"], "selector");  // unchanged until chosen
  model_.commitChoice(Row("[config, outbounds, 1, flow]"), "");
  EXPECT_EQ(model_.document()["outbounds"][1]["flow"], "");
  EXPECT_EQ(Role("[config, outbounds, 1, flow]", JsonEditorModel::kChoiceHintRole).toString(), "");
}

TEST_F(JsonEditorModelTest, MenuChoicesEditTheNode) {
  const int outbounds = Row("[config, outbounds]");
  model_.select(outbounds, "wireguard");
  model_.select(Row("[config, outbounds]"), "wireguard");
  // This refers to the live array, so its size is read before the next append. The same template
  // taken twice gives two equal elements: nothing makes their tags unique.
  const auto& list = model_.document()["outbounds"];
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2], list[3]);
  EXPECT_EQ(list[3]["tag"], "wireguard-out");
  model_.select(Row("[config, outbounds]"), "warp");
  EXPECT_FALSE(model_.document()["outbounds"][4].contains("tag"));

  // Appending leaves the earlier positions alone, so the first outbound is still element 0. Its
  // row is visible because outbounds is open from the start.
  const int first = Row("[config, outbounds, 0]");
  model_.select(first, "config.outbounds___reality");
  model_.select(Row("[config, outbounds, 0]"), "config.outbounds___tls");
  model_.select(Row("[config, outbounds, 0]"), "config.outbounds___grpc");
  model_.select(Row("[config, outbounds, 0]"), "config.outbounds___quic");
  // The four parts fill just two members: the first two write "tls", the last two "transport". A
  // part replaces the whole member and is not merged into it, so the transport holds nothing but
  // its type.
  const auto& outbound = model_.document()["outbounds"][0];
  EXPECT_TRUE(outbound["tls"].contains("disable_sni"));  // the later part replaced the earlier
  EXPECT_FALSE(outbound["tls"].contains("reality"));
  EXPECT_EQ(outbound["transport"], Json::parse(R"({"type":"quic"})"));
  EXPECT_EQ(Keys(outbound).back(), "transport");

  // The transport has a row only when the outbound is open, hence the two toggles from the outside
  // in. Its own dotted path, "config.outbounds.transport", has parts of its own.
  model_.toggle(Row("[config, outbounds, 0]"));
  model_.toggle(Row("[config, outbounds, 0, transport]"));
  model_.select(Row("[config, outbounds, 0, transport]"), "config.outbounds.transport___browser user-agent");
  EXPECT_TRUE(model_.document()["outbounds"][0]["transport"].contains("header"));

  // Later edits never reach the tables.
  model_.toggle(Row("[config, outbounds, 3]"));
  model_.commitValueText(Row("[config, outbounds, 3, tag]"), "changed");
  EXPECT_EQ(JsonEditorTemplates::Get().outbound_templates()["wireguard"]["tag"], "wireguard-out");

  // A new member always gets the name "new_key_added", so a second insert before renaming
  // overwrites the first: the object added here gives way to the number 0.
  model_.select(Row("[config, log]"), "map");
  model_.select(Row("[config, log]"), "num");  // replaces the earlier new member
  EXPECT_EQ(model_.document()["log"]["new_key_added"], 0);
  model_.select(Row("[config, route]"), "list");
  model_.select(Row("[config, endpoints]"), "wireguard");
  EXPECT_TRUE(model_.document()["route"]["new_key_added"].is_array());
  EXPECT_EQ(model_.document()["endpoints"].size(), 1u);
  model_.toggle(Row("[config, log]"));
  EXPECT_TRUE(Role("[config, log, new_key_added]", JsonEditorModel::kNewKeyRole).toBool());
  model_.select(Row("[config, log, new_key_added]"), "delete");
  EXPECT_FALSE(model_.document()["log"].contains("new_key_added"));
}

// The open state belongs to the path text and not to the element. When element 0 is deleted, the
// closed element 1 moves up to "[config, outbounds, 0]" and finds that path still open.
TEST_F(JsonEditorModelTest, DeletingAnElementShiftsTheOpenStateToItsPosition) {
  model_.toggle(Row("[config, outbounds, 0]"));
  EXPECT_TRUE(Role("[config, outbounds, 0]", JsonEditorModel::kExpandedRole).toBool());
  EXPECT_FALSE(Role("[config, outbounds, 1]", JsonEditorModel::kExpandedRole).toBool());
  model_.select(Row("[config, outbounds, 0]"), "delete");
  EXPECT_EQ(model_.document()["outbounds"][0]["tag"], "select");
  EXPECT_TRUE(Role("[config, outbounds, 0]", JsonEditorModel::kExpandedRole).toBool());
}

TEST_F(JsonEditorModelTest, ExpandAllAndCollapseAll) {
  model_.expandAll();
  EXPECT_TRUE(model_.IsOpen({std::string("config"), std::string("route"), std::string("rules"),
                             std::size_t{0}}));
  // Every node has its row: 1 root + 4 top-level + log 2 + outbounds 2 + 5 + 3 + route 2 + 1 + 1.
  EXPECT_EQ(model_.rowCount(), 21);
  // The root is closed too, unlike in the starting state, so its row is the only one left.
  model_.collapseAll();
  EXPECT_EQ(model_.rowCount(), 1);
}

TEST_F(JsonEditorModelTest, SearchCountsHighlightsAndNavigates) {
  QSignalSpy scroll(&model_, &JsonEditorModel::scrollRequested);
  // Upper case on purpose: the search ignores case. Until the delay has passed the count is -1,
  // which means no search result, as opposed to 0 for a search that found nothing.
  model_.search("SELECT");
  EXPECT_EQ(model_.resultCount(), -1);  // not yet searched
  Settle();
  // "select" is the tag of outbounds 1 and the final of route; "selector" the type of outbounds 1.
  ASSERT_EQ(model_.resultCount(), 3);
  const auto& results = model_.search_results();
  EXPECT_EQ(PathText(results[0]), "[config, outbounds, 1, type]");
  EXPECT_EQ(PathText(results[1]), "[config, outbounds, 1, tag]");
  EXPECT_EQ(PathText(results[2]), "[config, route, final]");
  EXPECT_EQ(model_.currentResult(), 0);
  // The first result's parents opened; rows: config 1, log 2, outbounds 3, 0 4, 1 5, type 6.
  EXPECT_TRUE(model_.IsOpen({std::string("config"), std::string("outbounds"), std::size_t{1}}));
  EXPECT_EQ(model_.GetOffset(results[0]), 6u);
  ASSERT_EQ(scroll.count(), 1);
  // The offset counts from 1, so row 6 covers 150 to 180. Scrolling to 180 - 90 = 90 puts it two
  // row heights below the upper edge, with some context above it.
  EXPECT_EQ(scroll[0][0].toReal(), 6 * 30 - 90);
  // Every name that matched somewhere is highlighted, wherever it stands.
  EXPECT_TRUE(Role("[config, outbounds, 1, tag]", JsonEditorModel::kHighlightedRole).toBool());
  EXPECT_TRUE(Role("[config, outbounds, 1, type]", JsonEditorModel::kHighlightedRole).toBool());
  EXPECT_FALSE(Role("[config, outbounds, 1, flow]", JsonEditorModel::kHighlightedRole).toBool());

  // The first result was already current after the search, so two steps reach the third. Moving to
  // a result opens its parents, and both directions wrap around: 2 goes to 0, and 0 back to 2.
  model_.next();
  model_.next();
  EXPECT_EQ(model_.currentResult(), 2);
  EXPECT_TRUE(model_.IsOpen({std::string("config"), std::string("route")}));
  model_.next();
  EXPECT_EQ(model_.currentResult(), 0);
  model_.previous();
  EXPECT_EQ(model_.currentResult(), 2);
  model_.previous();
  EXPECT_EQ(model_.currentResult(), 1);

  model_.search("");
  Settle();
  EXPECT_EQ(model_.resultCount(), -1);
  EXPECT_EQ(model_.currentResult(), -1);
  EXPECT_FALSE(Role("[config, outbounds, 1, tag]", JsonEditorModel::kHighlightedRole).toBool());
  // Counted after the search was cleared, so that only the effect of next() is measured.
  const int scrolls = scroll.count();
  model_.next();  // nothing matched: nothing happens
  EXPECT_EQ(scroll.count(), scrolls);

  model_.search("nothing-like-this");
  Settle();
  EXPECT_EQ(model_.resultCount(), 0);
  EXPECT_EQ(model_.currentResult(), -1);
}

TEST_F(JsonEditorModelTest, SearchMatchesNamesAndTextsOnly) {
  model_.search("44");  // 443 is a text once and an integer once: only the text matches
  Settle();
  ASSERT_EQ(model_.resultCount(), 1);
  EXPECT_EQ(PathText(model_.search_results()[0]), "[config, outbounds, 0, server]");
  model_.search("warn");
  Settle();
  EXPECT_EQ(model_.resultCount(), 1);
  // The match was in the value "warn", but the highlight goes to the member that holds it.
  EXPECT_TRUE(Role("[config, log, level]", JsonEditorModel::kHighlightedRole).toBool());
}

TEST_F(JsonEditorModelTest, TextEditorDecodesStrictlyAndKeepsTheLastDocument) {
  model_.setEditor("text");
  EXPECT_EQ(model_.editor(), "text");
  EXPECT_EQ(model_.text().toStdString(), StringifyData(model_.document()));
  const Json before = model_.document();
  // An unclosed object fails to decode. The error flag is the only effect: the document stays, the
  // owner hears nothing, and copyData still gives the document and not the broken text.
  model_.setText("{\"a\": 1");
  Settle();
  EXPECT_TRUE(model_.hasError());
  EXPECT_EQ(model_.document(), before);
  EXPECT_TRUE(changes_.empty());
  EXPECT_EQ(Json::parse(model_.copyData().toStdString()), before);
  model_.format();
  EXPECT_TRUE(model_.hasError());  // Format does not touch the error state
  EXPECT_EQ(model_.text().toStdString(), StringifyData(before));

  model_.setText("{\"a\": 1, \"b\": [1.5]}");
  Settle();
  EXPECT_FALSE(model_.hasError());
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_[0], Json::parse(R"({"a":1,"b":[1.5]})"));
  EXPECT_EQ(model_.document(), changes_[0]);
  // Rows are the root, a and b. The array b is not among the open nodes, so its element 1.5 has no
  // row.
  EXPECT_EQ(model_.rowCount(), 3);  // the tree follows the decoded text
  // Decoding is strict: a trailing comma is an error, so no second change is handed over.
  model_.setText("{\"a\": 1,}");
  Settle();
  EXPECT_TRUE(model_.hasError());
  EXPECT_EQ(changes_.size(), 1u);
}

TEST(JsonEditorDeepDocument, EveryWalkStaysWithinTheDepthLimit) {
  app::testing::ManualClock clock;
  JsonEditorModel model(clock, nullptr);
  std::string text;
  // Builds kMaxDepth - 1 nested objects around one text, kMaxDepth nodes in all. With a limit of 3
  // it would be {"k":{"k":"needle"}}: the root, k and k, three rows, the innermost on row 3.
  for (std::size_t i = 1; i < kMaxDepth; ++i) text += "{\"k\":";
  text += "\"needle\"";
  text += std::string(kMaxDepth - 1, '}');
  model.setInitialText(QString::fromStdString(text));
  ASSERT_TRUE(model.document().contains("k"));
  model.expandAll();
  EXPECT_EQ(model.rowCount(), static_cast<int>(kMaxDepth));
  model.search("NEEDLE");
  clock.Advance(500ms);
  ASSERT_EQ(model.resultCount(), 1);  // the innermost member, whose value is the text
  EXPECT_EQ(model.GetOffset(model.search_results().back()), kMaxDepth);
  // A document at the limit has to survive writing and strict decoding, or the text editor could
  // refuse what it had laid out itself.
  EXPECT_EQ(DecodeStrict(StringifyData(model.document())).value(), model.document());
  model.setEditor("text");
  EXPECT_FALSE(model.text().isEmpty());
  // A deeper text is refused by the text editor; the document stays.
  model.setText(QString::fromStdString(std::string(kMaxDepth + 1, '[') +
                                       std::string(kMaxDepth + 1, ']')));
  clock.Advance(500ms);
  EXPECT_TRUE(model.hasError());
  EXPECT_TRUE(model.document().contains("k"));
}

TEST(JsonEditorPaths, TextsAndDottedPaths) {
  const KeyPath path{std::string("config"), std::string("outbounds"), std::size_t{0},
                     std::string("tls")};
  EXPECT_EQ(PathText(path), "[config, outbounds, 0, tls]");
  EXPECT_EQ(DottedPath(path), "config.outbounds.tls");
  // A member named "0" and position 0 share one identity, so the open state cannot tell them
  // apart.
  EXPECT_EQ(PathText({std::string("config"), std::string("0")}),
            PathText({std::string("config"), std::size_t{0}}));
}

TEST(JsonEditorTemplatesTable, FormsOfTheSampleValues) {
  const auto& templates = JsonEditorTemplates::Get();
  EXPECT_EQ(templates.outbound_templates().size(), 16u);
  EXPECT_EQ(templates.path_templates().size(), 3u);
  std::size_t parts = 0;
  for (const auto& [path, named] : templates.path_templates().items()) parts += named.size();
  EXPECT_EQ(parts, 12u);
  EXPECT_EQ(templates.value_choices().size(), 14u);
  const auto& wireguard = templates.outbound_templates()["wireguard"];
  for (const char* key : {"private_key", "peer_public_key", "pre_shared_key"}) {
    const auto text = QByteArray::fromStdString(wireguard[key].get<std::string>());
    EXPECT_EQ(text.size(), 44) << key;
    // Without the abort option Qt skips illegal characters, and a damaged sample could still
    // decode. 32 bytes make 11 groups of 4 characters, padding included, hence the 44.
    const auto decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_TRUE(decoded) << key;
    EXPECT_EQ(decoded.decoded.size(), 32) << key;
  }
  const auto tuic_uuid = templates.outbound_templates()["tuic"]["uuid"].get<std::string>();
  EXPECT_EQ(tuic_uuid.size(), 36u);
  // Unchanged by upper-casing means that the sample has no lower-case hex digits.
  EXPECT_EQ(QString::fromStdString(tuic_uuid).toUpper().toStdString(), tuic_uuid);
  for (const auto& resolver : templates.outbound_templates()["dnstt"]["resolvers"]) {
    EXPECT_TRUE(resolver.get<std::string>().ends_with(":53"));
  }
  // The version is the text "5"; a number 5 would not compare equal.
  EXPECT_EQ(templates.outbound_templates()["socks"]["version"], "5");
}

}  // namespace
}  // namespace app::features::profile::details::json_editor
