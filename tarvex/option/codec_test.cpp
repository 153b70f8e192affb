/*
 * Exercises the JSON codec from the outside: text goes in through the readers, and the outcome is
 * checked as field values, written text or error messages. Each record is a plain struct whose
 * Fields template hands keys and members to a visitor, so one listing drives both reading and
 * writing. The first tests send such a record through small read and write helpers, and the middle
 * ones work on bare trees. The last ones add typed entries, where a type key picks the record from
 * a table and the tree is pruned and its numbers rounded before the record reads it. Texts are
 * compared whole, so key order, spacing and escapes are all fixed by these tests.
 */
#include "tarvex/option/codec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>

#include "tarvex/common/strings.h"

#include "tarvex/option/outbound.h"
#include "tarvex/option/typed_entry.h"

namespace tarvex::option {
namespace {

struct Item {
  std::string name;
  uint16_t port = 0;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("port", port);
  }
};

struct Block {
  std::string detour;
  bool reuse = false;
  template <class V>
  void Fields(V& v) {
    v("detour", detour);
    v("reuse", reuse);
  }
};

// Holds one member for each shape the codec handles. The order of the calls in Fields, not the
// order in the input, decides the written order, so moving a line there changes the expected texts
// below.
struct Record {
  bool enabled = false;
  std::string level;
  int32_t count = 0;
  // The optional keeps an empty string apart from an absent key: "maybe":"" is written back, while
  // an empty level is left out.
  std::optional<std::string> maybe;
  Block block;
  Listable<std::string> names;
  Listable<uint16_t> ports;
  std::vector<Item> items;
  std::optional<Item> item;
  std::map<std::string, std::string> labels;
  FreeForm extra;
  std::string always;
  uint64_t big = 0;
  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("level", level);
    v("count", count);
    v("maybe", maybe);
    // Embed puts the block's keys at this record's own level, so detour and reuse are written
    // between maybe and items with no "block" key around them.
    v.Embed(block);
    v("names", names);
    v("ports", ports);
    v("items", items);
    v("item", item);
    v("labels", labels);
    v("extra", extra);
    // The flag writes the key even when the string is empty, which is why expected texts of an
    // otherwise empty Record still hold "always":"".
    v("always", always, kAlwaysWrite);
    v("big", big);
  }
};

Result<Record> Read(std::string_view text) {
  Record r;
  Status s = ReadJsonText(text, r);
  // The record is dropped on failure, so a caller gets either a full record or an error and can't
  // look at one that was read halfway.
  if (!s.ok()) return s.error();
  return r;
}

std::string Write(const Record& r) {
  auto text = WriteJsonText(r);
  // EXPECT is used because ASSERT can't return from a function with a result. A failed write is
  // recorded here and then gives an empty string, which also fails the caller's comparison.
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? *text : "";
}

std::string ReadError(std::string_view text) {
  auto r = Read(text);
  EXPECT_FALSE(r.ok()) << text;
  // An accepted text gives an empty string, so the caller's comparison with a message fails as
  // well.
  return r.ok() ? "" : r.error().message();
}

TEST(CodecTest, ReadsAndWritesInDeclaredOrder) {
  // The keys are scrambled on purpose, down to port before name inside the item. Members left at
  // zero or empty, such as count, don't come back in the written text, and labels come out sorted
  // because they sit in a std::map.
  auto r = Read(R"({"big":7,"reuse":true,"level":"info","detour":"d","enabled":true,
                   "items":[{"port":80,"name":"a"}],"maybe":"","labels":{"b":"2","a":"1"}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->block.detour, "d");
  EXPECT_EQ(r->items.at(0).port, 80);
  ASSERT_TRUE(r->maybe.has_value());
  EXPECT_EQ(Write(*r),
            R"({"enabled":true,"level":"info","maybe":"","detour":"d","reuse":true,)"
            R"("items":[{"name":"a","port":80}],"labels":{"a":"1","b":"2"},"always":"","big":7})");
}

TEST(CodecTest, UnknownFieldsCarryTheirPath) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"x":1})", R"(x: json: unknown field "x")"},
      {R"({"items":[{"name":"a"},{"name":"b","y":null}]})",
       R"(items[1].y: json: unknown field "y")"},
      {R"({"item":{"zz\"q":1}})", R"(item.zz"q: json: unknown field "zz\"q")"},
      {R"({"enabled":"yes"})", "enabled: json: cannot unmarshal string into bool"},
      {R"({"count":3000000000})", "count: json: cannot unmarshal number 3000000000 into int32"},
      {R"({"big":2.0})", "big: json: cannot unmarshal number 2.0 into uint64"},
      {R"({"items":{}})", "items: json: cannot unmarshal object into array"},
      {R"({"extra":[1]})", "extra: json: cannot unmarshal array into object"},
      {R"([1])", "json: cannot unmarshal array into object"},
      {R"({"ports":["a"]})",
       "ports[0]: json: cannot unmarshal string into uint16 | "
       "ports: json: cannot unmarshal array into uint16"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadError(c.text), c.message) << c.text;
}

TEST(CodecTest, KeysMatchExactlyThenIgnoringCase) {
  // LEVEL and level both name one field, and the value that stays is that of the exact key, which
  // also comes last here. Detour shows that the looser match reaches into an embedded block too.
  auto r = Read(R"({"LEVEL":"warn","Detour":"x","level":"info"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->level, "info");
  EXPECT_EQ(r->block.detour, "x");
}

TEST(CodecTest, ListableReadsOneOrManyAndWritesBareSingle) {
  auto one = Read(R"({"names":"a","ports":443})");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->names.items(), std::vector<std::string>{"a"});
  EXPECT_EQ(Write(*one), R"({"names":"a","ports":443,"always":""})");

  auto two = Read(R"({"names":["a","b"],"ports":[1]})");
  ASSERT_TRUE(two.ok());
  // The one-element array [1] comes back as the bare number 1, so the input form of a single value
  // is not kept.
  EXPECT_EQ(Write(*two), R"({"names":["a","b"],"ports":1,"always":""})");

  // An empty array is present (for validity) but left out when written.
  auto empty = Read(R"({"names":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->names.present());
  // The always-written key is excluded by name in both checks, so the difference between them
  // comes from names alone: present though empty counts as set.
  EXPECT_TRUE(HasSetFieldExcept(*empty, {"always"}));
  EXPECT_FALSE(HasSetFieldExcept(Record{}, {"always"}));
  EXPECT_EQ(Write(*empty), R"({"always":""})");
}

TEST(CodecTest, NullReadsAsEmpty) {
  auto r = Read(R"({"level":null,"item":null,"names":null,"items":null,"count":null})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->item.has_value());
  // Null leaves the list absent, unlike [], which makes it present.
  EXPECT_FALSE(r->names.present());
}

TEST(CodecTest, HtmlStyleEscapesMarkupCharactersInsideStrings) {
  auto tree = ParseJson(R"({"a<b":"x&y>z","n":1})");
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(DumpJson(*tree), R"({"a<b":"x&y>z","n":1})");
  // Keys are escaped as well as values. The -1 asks for the compact layout, the same as in the
  // call above.
  EXPECT_EQ(DumpJson(*tree, -1, {.escape_html = true}),
            R"({"a\u003cb":"x\u0026y\u003ez","n":1})");
}

// The text writer lays out trees exactly as the JSON library's serializer does (with the HTML
// escapes applied over its text), for the documents of this package and for awkward values.
TEST(CodecTest, TextIsTheSerializersText) {
  std::vector<Json> trees;
  for (const char* file :
       {"testdata/document.json", "testdata/document.normalized.json",
        "testdata/inbound_records.json", "testdata/outbound_records.json",
        "testdata/ruleset_source.json"}) {
    // The paths are relative, so the test depends on the working directory. A file that can't be
    // opened reads as empty text, which the parser refuses, and the assertion below then names it.
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto tree = ParseJson(text);
    ASSERT_TRUE(tree.ok()) << file;
    trees.push_back(std::move(*tree));
  }
  std::string controls;
  // Covers each control character from 0x00 to 0x1f. They are pushed one at a time because the
  // zero byte would end a C string.
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  Json odd = Json::object();
  odd["controls"] = controls + "\x7f\"\\/";
  odd["markup <&>"] = "<a href=\"x?a=1&b=2\">";
  odd["utf-8"] = "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x87\xa9\xf0\x9f\x87\xaa";
  // None of these is valid UTF-8: a lone byte, a sequence cut short, an overlong form, an encoded
  // surrogate and a stray continuation byte. Two of them stand beside markup characters, so
  // replacement and HTML escaping meet in one string.
  odd["bad utf-8"] = Json::array({"\xff", "a\xe2\x82", "\xc0\xaf", "\xed\xa0\x80<", "x\x80y&"});
  odd["\xfe key"] = 1;
  odd["numbers"] = Json::array({0, -1, std::numeric_limits<int64_t>::min(),
                                std::numeric_limits<uint64_t>::max(), 1.5, 2.0, -0.0, 1e300,
                                0.1});
  odd["empty"] = Json::array({Json::object(), Json::array(), Json::array({Json::object()})});
  odd["flags"] = Json::array({true, false, nullptr});
  trees.push_back(odd);
  trees.push_back(Json("top <level>"));
  trees.push_back(Json(42));
  for (const Json& tree : trees) {
    for (int indent : {-1, 0, 2, 4}) {
      // The replace handler is needed for the broken strings above, since the library's default
      // handler throws on invalid UTF-8.
      const std::string plain = tree.dump(indent, ' ', false, Json::error_handler_t::replace);
      EXPECT_EQ(DumpJson(tree, indent), plain) << indent;
      EXPECT_EQ(DumpJson(tree, indent, {.escape_html = true}), common::EscapeJsonHTML(plain))
          << indent;
    }
  }
}

TEST(CodecTest, ParseTakesOneDocumentAndRefusesBadText) {
  // Blanks may follow the document; anything else is refused, with where it starts.
  auto spaced = ParseJson(" {\"a\":1} \n\t");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(DumpJson(*spaced), R"({"a":1})");
  // The offset is that of the first character after the blanks: {"a":1} fills 0 to 6 and a blank
  // sits at 7, so the second object is reported at 8.
  for (auto [trailing, offset] : std::vector<std::pair<const char*, int>>{
           {R"({"a":1} {"b":2} garbage)", 8}, {R"({"a":1}})", 7}, {"[1]\n,", 4}}) {
    auto refused = ParseJson(trailing);
    ASSERT_FALSE(refused.ok()) << trailing;
    EXPECT_EQ(refused.error().message(),
              "json: invalid data after the top-level value at offset " + std::to_string(offset))
        << trailing;
  }
  // Text that is empty or blank is an error, not a null value, and a raw invalid byte inside a
  // string is refused when parsed.
  for (const char* bad : {"", "   ", "{", R"({"a":})", "{\"a\":\"\xff\"}", "[1,]"})
    EXPECT_FALSE(ParseJson(bad).ok()) << bad;

  // The limit is inclusive: exactly kMaxJsonDepth open brackets pass, and one more is refused.
  std::string ok_deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJson(ok_deep).ok());
  std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  auto refused = ParseJson(deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("nesting"), std::string::npos);
  // A huge unclosed nesting stops at the limit instead of growing.
  EXPECT_FALSE(ParseJson(std::string(1 << 20, '{')).ok());
}

TEST(CodecTest, QuoteTextEscapes) {
  EXPECT_EQ(QuoteText("x"), R"("x")");
  EXPECT_EQ(QuoteText("a\"b\\"), R"("a\"b\\")");
  EXPECT_EQ(QuoteText(std::string("\n\x01\x7f", 3)), R"("\n\x01\x7f")");
  EXPECT_EQ(QuoteText("\xc3\xa9\xc2\xad"), "\"\xc3\xa9\\u00ad\"");
  EXPECT_EQ(QuoteText("\xff"), R"("\xff")");
}

TEST(CodecTest, MergeHelpers) {
  auto merged = MarshallObjects({Json::parse(R"({"a":[]})"), Json::parse(R"({"b":"x"})")});
  ASSERT_TRUE(merged.ok());
  // The empty array under "a" is dropped in the merge, and the blank after the colon marks the
  // layout of ordered objects.
  EXPECT_EQ(DumpJson(*merged), R"({"b": "x"})");

  auto kept = MergeObjects({Json::parse(R"({"a":1,"b":2})"), Json::parse(R"({"c":3,"a":4})")});
  ASSERT_TRUE(kept.ok());
  // For a key in both objects the later one wins, so "a" goes from 1 to 4.
  EXPECT_EQ(DumpJson(*kept), R"({"a": 4, "b": 2, "c": 3})");

  // A single value is written as it is, empty members included.
  auto single = MarshallObjects({Json::parse(R"({"a":{}})"), std::nullopt});
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(DumpJson(*single), R"({"a":{}})");

  auto not_object = ToMap(std::string("x"));
  ASSERT_FALSE(not_object.ok());
  EXPECT_EQ(not_object.error().message(), R"(expected json object start, but starts with "x")");

  // Hollow means that nothing but empty objects and arrays is found at any depth, so "a" and "d"
  // go. The 1 keeps all of "f", its empty object included, and the number 0 is a value, so "g"
  // stays.
  Json tree = Json::parse(R"({"a":{"b":[],"c":[{}]},"d":[{},{"e":{}}],"f":[{},1],"g":0})");
  PruneHollowMembers(tree);
  EXPECT_EQ(DumpJson(tree), R"({"f":[{},1],"g":0})");
  EXPECT_TRUE(IsHollow(Json::parse(R"({"a":[[],{"b":{}}]})")));
}

// 9007199254740992 is 2^53, up to which a double holds every integer. One more has no double of
// its own and rounds back to 2^53. Whole values such as 2.0 are then written without a fraction.
TEST(CodecTest, NumbersPassThroughDoubles) {
  Json tree =
      Json::parse(R"({"exact":9007199254740992,"rounded":9007199254740993,"neg":-9007199254740993,)"
                  R"("whole":2.0,"half":1.5,"huge":1e300})");
  NormalizeNumbers(tree);
  EXPECT_EQ(DumpJson(tree), R"({"exact":9007199254740992,"rounded":9007199254740992,)"
                            R"("neg":-9007199254740992,"whole":2,"half":1.5,"huge":1e+300})");
}

// A small entry kind over the shared type/tag reader, with a strict record.
struct Probe {
  std::string server;
  uint64_t big = 0;
  Listable<std::string> list;
  template <class V>
  void Fields(V& v) {
    v("server", server);
    v("big", big);
    v("list", list);
  }
};

const TypeTable& ProbeTypes() {
  // The array is static like the table built from it, so it lives as long as the table does.
  static const TypeEntry kTypes[] = {RecordType<Probe>("probe"), NoRecordType("none")};
  static const TypeTable kTable(kTypes);
  return kTable;
}

// A named array is needed because a string literal can't be a template argument. Its text also
// appears in messages such as "missing probe type".
inline constexpr char kProbeKind[] = "probe";
struct ProbeEntry : TypeTagEntry<&ProbeTypes, kProbeKind> {};

struct ProbeList {
  std::vector<ProbeEntry> entries;
  template <class V>
  void Fields(V& v) {
    v("entries", entries);
  }
};

std::string ProbeError(std::string_view entry) {
  ProbeList list;
  Status s = ReadJsonText("{\"entries\":[" + std::string(entry) + "]}", list);
  return s.ok() ? "" : s.error().message();
}

// Hollow members are pruned before the record reads the rest, so unknown keys holding only empty
// values pass. Numbers have been through doubles by then, so 2.0 fits uint64 here, unlike in a
// plain record, while 1.5 still fails.
TEST(TypedEntryTest, Errors) {
  // The type key and its value match only in exact case. An empty tag isn't taken as the entry's
  // tag and reaches the record, which doesn't know it.
  struct Case {
    const char* entry;
    const char* message;
  } cases[] = {
      {R"({"type":"probe","x":1})", R"(entries[0].x: json: unknown field "x")"},
      {R"({"type":"probe","x":{},"y":[],"z":{"w":[{}]}})", ""},
      {R"({"Type":"probe"})", R"(entries[0].Type: json: unknown field "Type")"},
      {R"({"type":"probe","tag":""})", R"(entries[0].tag: json: unknown field "tag")"},
      {R"({"tag":"a"})", "entries[0]: missing probe type"},
      {R"({"type":"Probe"})", "entries[0]: unknown probe type: Probe"},
      {R"({"type":5})", "entries[0].type: json: cannot unmarshal number into string"},
      {R"({"type":"none","x":{"y":[]}})", ""},
      {R"({"type":"none","x":{},"y":1})", "entries[0]: unexpected key: x"},
      {R"({"type":"none","y":1})", "entries[0]: unexpected key: y"},
      {R"({"type":"probe","list":[]})", ""},
      {R"({"type":"probe","big":2.0,"list":[{}]})", ""},
      {R"({"type":"probe","big":1.5})",
       "entries[0].big: json: cannot unmarshal number 1.5 into uint64"},
  };
  // For a type without a record, a wholly hollow rest is accepted, but once one member has content
  // the first key is named, even if that one is hollow: x, not y.
  for (const auto& c : cases) EXPECT_EQ(ProbeError(c.entry), c.message) << c.entry;
}

TEST(TypedEntryTest, RoundTripAndNumberBoundary) {
  ProbeEntry e;
  ASSERT_TRUE(ReadJsonText(R"({"tag":"t","big":9007199254740993,"type":"probe","list":["a"],)"
                           R"("server":"s"})",
                           e)
                  .ok());
  ASSERT_NE(std::any_cast<Probe>(&e.options), nullptr);
  const Probe& p = *std::any_cast<Probe>(&e.options);
  EXPECT_EQ(p.big, 9007199254740992u);
  auto text = WriteJsonText(e);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(
      *text,
      R"({"type": "probe", "tag": "t", "server": "s", "big": 9007199254740992, "list": "a"})");

  ProbeEntry exact;
  ASSERT_TRUE(ReadJsonText(R"({"type":"probe","big":9007199254740992})", exact).ok());
  EXPECT_EQ(std::any_cast<Probe>(&exact.options)->big, 9007199254740992u);

  // Writing also passes numbers through doubles.
  ProbeEntry written;
  written.type = "probe";
  // The value is 2^53 + 1, set in memory so that reading can't have rounded it.
  RecordOf<Probe>(written.options).big = (uint64_t{1} << 53) + 1;
  EXPECT_EQ(*WriteJsonText(written), R"({"type": "probe", "big": 9007199254740992})");

  ProbeEntry none;
  none.type = "none";
  none.tag = "n";
  // With no record to merge, the common part is written alone and compact, without blanks after
  // the colons.
  EXPECT_EQ(*WriteJsonText(none), R"({"type":"none","tag":"n"})");
  none.type = "other";
  auto bad = WriteJsonText(none);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unknown probe type: other");
}

TEST(OutboundEntryTest, BuiltInTypes) {
  Outbound block;
  EXPECT_TRUE(ReadJsonText(R"({"type":"block","tag":"b","extra":{}})", block).ok());
  EXPECT_FALSE(block.RawOptions().value());
  Status refused = ReadJsonText(R"({"type":"dns","n":1})", block);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "unexpected key: n");

  Outbound custom;
  ASSERT_TRUE(
      ReadJsonText(R"({"type":"custom","tag":"w","warp":{"z":1,"a":[]},"b":true})", custom).ok());
  // A custom entry takes free-form keys. They follow type and tag in sorted order, so b comes
  // before warp, and the empty array inside warp is pruned.
  EXPECT_EQ(*WriteJsonText(custom),
            R"({"type": "custom", "tag": "w", "b": true, "warp": {"z": 1}})");

  Outbound empty;
  auto missing = WriteJsonText(empty);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "missing outbound type");
  Status unknown = ReadJsonText(R"({"type":"nope"})", empty);
  EXPECT_EQ(unknown.error().message(), "unknown outbound type: nope");
}

}  // namespace
}  // namespace tarvex::option
