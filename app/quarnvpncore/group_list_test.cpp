// The group lists' reader: every field of the four messages, the wire forms the format allows
// (unknown fields of each wire type, other wire types, repeated and merged fields), malformed
// input refused, the nesting bound, rows reused from one list to the next and messages that
// arrive in several slices. The generated decoder of the same bytes is the reference.

#include "app/quarnvpncore/group_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/quarnvpncore/group_list_test_support.h"

namespace app::quarnvpncore {
namespace {

using testing::Field;
using testing::Key;
using testing::RowsOf;
using testing::Varint;
using ::testing::HasSubstr;

// The string converts to the `string_view` overload, which copies it, so the returned rows hold
// bytes of their own and may outlive the argument. A refusal is recorded with EXPECT because the
// ASSERT macros need a void function; the rows read so far are then returned, and the caller's own
// checks still run.
GroupListRows Decode(const std::string& bytes) {
  GroupListRows rows;
  const auto status = DecodeGroupList(bytes, rows);
  EXPECT_TRUE(status.ok()) << status.error().message();
  return rows;
}

// The bytes as the generated decoder reads them, which must succeed.
GroupListRows Reference(const std::string& bytes) {
  // `list` dies with this call, which is harmless because `RowsOf` copies each text into shared
  // bytes that the rows keep alive. It also numbers the members by place, so comparing with these
  // rows checks `position` too.
  qcore::OutboundGroupList list;
  EXPECT_TRUE(list.ParseFromString(bytes));
  return RowsOf(list);
}

// Fills two groups whose values leave little room for a mix-up. A field added to the rows needs a
// value other than its default here, since a field left at its default reads the same whether or
// not the reader knows it.
qcore::OutboundGroupList FullList() {
  qcore::OutboundGroupList list;
  auto* group = list.add_items();
  group->set_tag("select");
  group->set_type("selector");
  group->set_selectable(true);
  group->set_is_expand(true);
  auto* item = group->add_items();
  // The text mixes ASCII with a two-byte character and four-byte ones, so the UTF-8 check meets
  // valid sequences of several lengths.
  item->set_tag("de-1 §x 🇩🇪");
  item->set_type("vless");
  item->mutable_url_test_time()->set_seconds(1767225600);
  item->mutable_url_test_time()->set_nanos(123456789);
  item->set_url_test_delay(150);
  auto* ip = item->mutable_ipinfo();
  ip->set_ip("192.0.2.1");
  ip->set_country_code("DE");
  ip->set_region("Berlin");
  ip->set_city("Berlin");
  ip->set_asn(24940);
  ip->set_org("Hetzner Online GmbH, a name longer than a short string");
  // A negative fraction uses the sign bit and the low bits of the double, so a wrong byte order or
  // a cut value would show.
  ip->set_latitude(-33.8688);
  ip->set_longitude(151.2093);
  ip->set_postal_code("10115");
  item->set_is_selected(true);
  item->set_is_secure(true);
  item->set_is_visible(true);
  item->set_port(65535);
  item->set_host("h.example");
  item->set_tag_display("de-1");
  auto* auto_group = group->add_items();
  auto_group->set_tag("auto");
  auto_group->set_type("urltest");
  auto_group->set_is_group(true);
  // Two levels of choice, with an address record on the innermost only: "auto" holds "inner",
  // which holds "s9". A record put on the wrong level would then be seen.
  auto* choice = auto_group->mutable_group_selected_outbound();
  choice->set_tag("inner");
  choice->set_is_group(true);
  choice->mutable_group_selected_outbound()->set_tag("s9");
  choice->mutable_group_selected_outbound()->mutable_ipinfo()->set_org("Example");
  *group->mutable_selected() = group->items(0);
  // This group has a choice but no members, so a reader that carried members over from the group
  // before it would be caught.
  auto* second = list.add_items();
  second->set_tag("auto");
  second->mutable_selected()->set_tag("s9");
  return list;
}

// Every field, checked by value and against the generated decoder.
TEST(GroupListTest, ReadsEveryField) {
  const std::string bytes = FullList().SerializeAsString();
  const GroupListRows rows = Decode(bytes);
  // Equality leaves out the `bytes` pointers, which differ between the two sides, and compares the
  // texts by content. The checks by value below guard against a mistake shared by the reader and
  // the reference.
  EXPECT_EQ(rows, Reference(bytes));
  // ASSERT rather than EXPECT, here and before the other indexing and dereferencing below, because
  // going on with too few rows would read past the vector.
  ASSERT_EQ(rows.items.size(), 2u);
  const GroupRow& group = rows.items[0];
  EXPECT_EQ(group.tag, "select");
  EXPECT_EQ(group.type, "selector");
  EXPECT_TRUE(group.selectable);
  EXPECT_TRUE(group.is_expand);
  ASSERT_TRUE(group.has_selected);
  EXPECT_EQ(group.selected.tag, "de-1 §x 🇩🇪");
  ASSERT_EQ(group.items.size(), 2u);
  const OutboundRow& item = group.items[0];
  EXPECT_EQ(item.type, "vless");
  EXPECT_TRUE(item.has_url_test_time);
  EXPECT_EQ(item.url_test_seconds, 1767225600);
  EXPECT_EQ(item.url_test_nanos, 123456789);
  EXPECT_EQ(item.url_test_delay, 150);
  ASSERT_TRUE(item.has_ipinfo);
  EXPECT_EQ(item.ipinfo.ip, "192.0.2.1");
  EXPECT_EQ(item.ipinfo.country_code, "DE");
  EXPECT_EQ(item.ipinfo.region, "Berlin");
  EXPECT_EQ(item.ipinfo.city, "Berlin");
  EXPECT_EQ(item.ipinfo.asn, 24940);
  EXPECT_EQ(item.ipinfo.org, "Hetzner Online GmbH, a name longer than a short string");
  // Exact comparison is right for these doubles: the wire carries their 64 bits unchanged, so no
  // rounding can come between.
  EXPECT_EQ(item.ipinfo.latitude, -33.8688);
  EXPECT_EQ(item.ipinfo.longitude, 151.2093);
  EXPECT_EQ(item.ipinfo.postal_code, "10115");
  EXPECT_TRUE(item.is_selected);
  EXPECT_FALSE(item.is_group);
  EXPECT_FALSE(item.group_selected_outbound);
  EXPECT_TRUE(item.is_secure);
  EXPECT_TRUE(item.is_visible);
  EXPECT_EQ(item.port, 65535u);
  EXPECT_EQ(item.host, "h.example");
  EXPECT_EQ(item.tag_display, "de-1");
  const OutboundRow& nested = group.items[1];
  EXPECT_TRUE(nested.is_group);
  ASSERT_TRUE(nested.group_selected_outbound);
  EXPECT_EQ(nested.group_selected_outbound->tag, "inner");
  ASSERT_TRUE(nested.group_selected_outbound->group_selected_outbound);
  EXPECT_EQ(nested.group_selected_outbound->group_selected_outbound->ipinfo.org, "Example");
  // The choice two levels down does have an address record; its parent must not take on the flag.
  EXPECT_FALSE(nested.has_ipinfo);
  EXPECT_FALSE(nested.has_url_test_time);
  EXPECT_EQ(rows.items[1].selected.tag, "s9");
  EXPECT_TRUE(rows.items[1].items.empty());
}

// Valid forms the generated messages do not write themselves, read as the generated decoder
// reads them.
TEST(GroupListTest, ReadsTheWireFormsTheFormatAllows) {
  const std::string fixed64 = Key(99, 1) + std::string(8, '\x7f');
  const std::string fixed32 = Key(98, 5) + std::string(4, '\x01');
  const std::string varint = Key(97, 0) + Varint(~0ull);
  // The length 11 is given with the bytes, which are not UTF-8 on purpose: an unknown field has no
  // known type, so its content must not be checked as text.
  const std::string length = Field(96, std::string("\xff\xfe not text", 11));
  // Wire type 3 opens a group and 4 closes it. Field 94 opens and closes inside 95, so skipping
  // has to follow the nesting and match each end to its own start instead of stopping at the first
  // end.
  const std::string group = Key(95, 3) + Field(1, 7) + Key(94, 3) + Key(94, 4) + Key(95, 4);
  const std::string unknown = fixed64 + fixed32 + varint + length + group;
  // Members are field 6 of a group and groups are field 1 of the list, so `list(member(x))` is one
  // group with one member.
  auto member = [](const std::string& fields) { return Field(6, fields); };
  auto list = [](const std::string& group_fields) { return Field(1, group_fields); };
  struct Case {
    const char* name;
    std::string bytes;
    std::function<void(const GroupListRows&)> check;
  };
  const Case cases[] = {
      {"unknown fields of every wire type at every level",
       unknown + list(unknown + Field(1, "select") +
                      member(unknown + Field(1, "a") + Field(5, unknown + Field(2, "de")) +
                             Field(3, unknown + Field(1, 5)) + Field(13, unknown + Field(1, "b")))),
       [](const GroupListRows& rows) {
         // The unknown fields come before the known ones in each message, so a skip that is a byte
         // too long or too short would garble the values checked here.
         const OutboundRow& a = rows.items.at(0).items.at(0);
         EXPECT_EQ(a.tag, "a");
         EXPECT_EQ(a.ipinfo.country_code, "de");
         EXPECT_EQ(a.url_test_seconds, 5);
         EXPECT_EQ(a.group_selected_outbound->tag, "b");
       }},
      {"known fields with another wire type are skipped",
       list(Key(1, 0) + Varint(5) + Field(2, "selector") +
            member(Field(4, "150") + Key(1, 5) + std::string(4, 'x') + Field(1, "a") +
                   Key(7, 1) + std::string(8, '\x01'))),
       [](const GroupListRows& rows) {
         // The group's tag comes only as a varint, so it stays empty. The member's delay comes as
         // the text "150" and must not be parsed, and `is_group` comes as eight bytes.
         EXPECT_EQ(rows.items.at(0).tag, "");
         EXPECT_EQ(rows.items.at(0).items.at(0).url_test_delay, 0);
         EXPECT_FALSE(rows.items.at(0).items.at(0).is_group);
       }},
      {"a repeated value keeps the last, a repeated message is merged",
       list(Field(1, "first") + Field(1, "last") + Field(4, 1) + Field(4, 0) +
            Field(3, Field(1, "s") + Field(4, 10)) + Field(3, Field(4, 20)) +
            member(Field(5, Field(1, "192.0.2.1")) + Field(5, Field(6, "Org")) +
                   Field(13, Field(1, "x")) + Field(13, Field(2, "vless")))),
       [](const GroupListRows& rows) {
         // A zero that is written out counts as a value: `selectable` gets 1 and then 0, and ends
         // false. For messages only the fields present overwrite: the second `selected` carries
         // just a delay, so 10 becomes 20 while the tag "s" from the first stays.
         const GroupRow& g = rows.items.at(0);
         EXPECT_EQ(g.tag, "last");
         EXPECT_FALSE(g.selectable);
         EXPECT_EQ(g.selected.tag, "s");
         EXPECT_EQ(g.selected.url_test_delay, 20);
         EXPECT_EQ(g.items.at(0).ipinfo.ip, "192.0.2.1");
         EXPECT_EQ(g.items.at(0).ipinfo.org, "Org");
         EXPECT_EQ(g.items.at(0).group_selected_outbound->tag, "x");
         EXPECT_EQ(g.items.at(0).group_selected_outbound->type, "vless");
       }},
      {"negative int32 values in ten bytes, wide varints cut to the field's width",
       list(member(Field(4, static_cast<uint64_t>(-5)) + Field(10, 0x1'0000'0007ull) +
                   Field(6, 2) + Field(5, Field(5, static_cast<uint64_t>(-7))))),
       [](const GroupListRows& rows) {
         // -5 is sent as its 64-bit two's complement, ten bytes long, and its low 32 bits are -5
         // again. The port 0x100000007 keeps its low 32 bits, 7. A bool is true for any value but
         // zero, so 2 reads as true.
         const OutboundRow& a = rows.items.at(0).items.at(0);
         EXPECT_EQ(a.url_test_delay, -5);
         EXPECT_EQ(a.port, 7u);
         EXPECT_TRUE(a.is_selected);
         EXPECT_EQ(a.ipinfo.asn, -7);
       }},
      {"members in the order given, groups in the order given, empty messages present",
       list(Field(1, "g1") + member(Field(1, "a")) + member("") + member(Field(1, "c"))) +
           list("") + list(Field(3, "")),
       [](const GroupListRows& rows) {
         // A message of length zero still counts: the empty member takes place 1, which puts "c"
         // at place 2, and an empty `selected` sets `has_selected`, unlike one left out.
         ASSERT_EQ(rows.items.size(), 3u);
         ASSERT_EQ(rows.items[0].items.size(), 3u);
         EXPECT_EQ(rows.items[0].items[2].tag, "c");
         EXPECT_FALSE(rows.items[1].has_selected);
         EXPECT_TRUE(rows.items[2].has_selected);
       }},
      {"a multi-byte key and an empty list", Key(1000, 0) + Varint(1), [](const GroupListRows& rows) {
         // The key of field 1000 is 1000 * 8 = 8000, above 127, so it takes two bytes.
         EXPECT_TRUE(rows.items.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks use `at` because these rows may be short after a failed read; it throws where
    // plain indexing would be undefined.
    const GroupListRows rows = Decode(c.bytes);
    EXPECT_EQ(rows, Reference(c.bytes));
    c.check(rows);
  }
}

// Each case breaks one rule and names a part of the message expected, so input refused for another
// reason than the one meant fails the test.
TEST(GroupListTest, RefusesMalformedInput) {
  auto in_member = [](const std::string& fields) { return Field(1, Field(6, fields)); };
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Some of the numbers: 0x8a promises another byte that never comes. The nested length 9 has only
  // 2 bytes left in its group. The huge length is 2^63 - 1, which would overflow if added to a
  // position, so it has to be compared with what is left. ED A0 80 encodes the surrogate U+D800,
  // F4 90 80 80 encodes U+110000, and C0 80 is a two-byte form of U+0000.
  const Case cases[] = {
      {"a truncated key", "\x8a", "truncated varint"},
      {"a truncated value", Key(1, 2) + "\x85", "truncated varint"},
      {"a truncated member value", in_member(Key(4, 0) + "\xff"), "truncated varint"},
      {"a varint of eleven bytes", in_member(Key(4, 0) + std::string(10, '\xff') + "\x01"),
       "varint too long"},
      {"a length past the end", Key(1, 2) + Varint(5) + "abc", "length past the end"},
      {"a nested length past its message", Field(1, Key(6, 2) + Varint(9) + "ab"),
       "length past the end"},
      {"a huge length", Key(1, 2) + Varint(~0ull >> 1), "length past the end"},
      {"a truncated double", in_member(Field(5, Key(7, 1) + "1234")), "truncated fixed64"},
      {"a truncated fixed32", Key(9, 5) + "12", "truncated fixed32"},
      {"field number 0", Key(0, 0) + Varint(1), "field number 0"},
      {"wire type 6", Key(3, 6), "bad wire type"},
      {"wire type 7 in a member", in_member(Key(3, 7)), "bad wire type"},
      {"a stray end of group", Key(9, 4), "unexpected end of group"},
      {"a group never closed", Key(9, 3) + Field(1, 1), "truncated group"},
      {"a group closed by another number", Key(9, 3) + Key(8, 4), "mismatched end of group"},
      {"a key above 32 bits", Varint(1ull << 35), "field key too large"},
      {"a lone continuation byte", in_member(Field(1, "a\x80")), "not UTF-8"},
      {"an overlong form", in_member(Field(2, "\xc0\x80")), "not UTF-8"},
      {"an overlong three-byte form", Field(1, Field(1, "\xe0\x80\x80")), "not UTF-8"},
      {"a surrogate", in_member(Field(5, Field(6, "ok \xed\xa0\x80"))), "not UTF-8"},
      {"above U+10FFFF", in_member(Field(12, "\xf4\x90\x80\x80")), "not UTF-8"},
      {"a sequence cut short", in_member(Field(11, "host\xe2\x82")), "not UTF-8"},
      {"bad text after eight ASCII bytes", Field(1, Field(2, "abcdefghij\xff")), "not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupListRows rows;
    const auto status = DecodeGroupList(c.bytes, rows);
    // The next line needs an error to read, so a case that is wrongly accepted stops the test
    // here.
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.error().message(), HasSubstr(c.error));
    // The reader must not be stricter than the format: what it refuses here, the generated decoder
    // refuses as well.
    qcore::OutboundGroupList list;
    EXPECT_FALSE(list.ParseFromString(c.bytes)) << "the generated decoder takes it";
  }
}

// Messages in messages up to the bound are read; one more is refused, and so are unknown
// groups nested as deep.
TEST(GroupListTest, NestingIsBounded) {
  // The list (depth 0), a group (1), a member (2), then choices of choices.
  auto chain = [](int depth) {
    std::string inner = Field(1, "leaf");
    // Built from the inside out, with depth - 2 wraps around the leaf. `chain(3)` is a member
    // tagged "c3" whose choice is the leaf at depth 3; `chain(100)` wraps 98 times and puts the
    // leaf at depth 100.
    for (int d = depth; d > 2; --d) inner = Field(1, "c" + std::to_string(d)) + Field(13, inner);
    return Field(1, Field(6, inner));
  };
  auto groups = [](int depth) {
    // All starts come first and then as many ends, each with the same field number, so the input
    // is well formed at any depth and only the bound can refuse it.
    std::string bytes;
    for (int d = 0; d < depth; ++d) bytes += Key(9, 3);
    for (int d = 0; d < depth; ++d) bytes += Key(9, 4);
    return bytes;
  };
  struct Case {
    std::string bytes;
    bool ok;
  };
  // Each shape is tried at the bound and one past it, which pins the limit exactly and shows that
  // messages and skipped groups count alike.
  const Case cases[] = {{chain(kMaxGroupListDepth), true},
                        {chain(kMaxGroupListDepth + 1), false},
                        {groups(kMaxGroupListDepth), true},
                        {groups(kMaxGroupListDepth + 1), false}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    GroupListRows rows;
    const auto status = DecodeGroupList(cases[i].bytes, rows);
    EXPECT_EQ(status.ok(), cases[i].ok) << i;
    if (!status.ok()) {
      EXPECT_THAT(status.error().message(), HasSubstr("nesting too deep")) << i;
    }
  }
  // Walks the choices down to the leaf, so a reader that accepted the deepest list but dropped its
  // inner levels would fail.
  GroupListRows rows = Decode(chain(kMaxGroupListDepth));
  const OutboundRow* row = &rows.items.at(0).items.at(0);
  int depth = 2;
  while (row->group_selected_outbound) {
    row = &*row->group_selected_outbound;
    ++depth;
  }
  EXPECT_EQ(depth, kMaxGroupListDepth);
  EXPECT_EQ(row->tag, "leaf");
}

// Rows read again keep nothing of the list before, whatever it held.
TEST(GroupListTest, ReusedRowsHoldOnlyTheNewList) {
  // A member with nothing but a tag, read over a full one: each flag, number, text or choice left
  // behind would differ from the reference.
  qcore::OutboundGroupList sparse;
  sparse.add_items()->add_items()->set_tag("only");
  qcore::OutboundGroupList longer = FullList();
  for (int i = 0; i < 40; ++i) {
    longer.mutable_items(0)->add_items()->set_tag("member-" + std::to_string(i));
  }
  // The order matters: the lists shrink, grow, shrink again, go empty and grow once more, so that
  // storage is both cut down and filled again. The longer list has 42 members in its first group
  // against 2 in the full one.
  const std::string lists[] = {FullList().SerializeAsString(), sparse.SerializeAsString(),
                               longer.SerializeAsString(), FullList().SerializeAsString(),
                               qcore::OutboundGroupList().SerializeAsString(),
                               longer.SerializeAsString()};
  // Declared outside the loop so that each list is read into the rows of the one before.
  GroupListRows rows;
  for (size_t i = 0; i < std::size(lists); ++i) {
    ASSERT_TRUE(DecodeGroupList(lists[i], rows).ok()) << i;
    EXPECT_EQ(rows, Reference(lists[i])) << i;
  }
  // A list that fails part way leaves rows that the next list still reads into cleanly.
  ASSERT_FALSE(DecodeGroupList(lists[2].substr(0, lists[2].size() - 3), rows).ok());
  // The cut of three bytes leaves the second group's length pointing past the end, so the rows
  // hold part of the long list when the sparse one is read into them.
  ASSERT_TRUE(DecodeGroupList(lists[1], rows).ok());
  EXPECT_EQ(rows, Reference(lists[1]));
}

// A message as the client receives it: in one slice or several, read alike; one that does not
// read is the stream's INTERNAL error.
TEST(GroupListTest, ReadsReceivedMessages) {
  const std::string bytes = FullList().SerializeAsString();
  // Half the bytes end inside the first group, by far the larger of the two, so its length runs
  // past the end.
  const std::string broken = bytes.substr(0, bytes.size() / 2);
  struct Case {
    std::vector<std::string> slices;
    bool ok;
  };
  // The cut after 7 bytes falls inside the first group's tag: one byte of key, two of length, two
  // for the tag's key and length, then "se" with "lect" in the next slice. Slices read one by one
  // would split that text. The broken message must fail the same way in either form.
  const Case cases[] = {{{bytes}, true},
                        {{bytes.substr(0, 7), bytes.substr(7, 100), bytes.substr(107)}, true},
                        {{broken}, false},
                        {{broken.substr(0, 3), broken.substr(3)}, false}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::vector<grpc::Slice> slices;
    for (const auto& s : cases[i].slices) slices.emplace_back(s);
    grpc::ByteBuffer buffer(slices.data(), slices.size());
    GroupListRows rows;
    const grpc::Status status =
        grpc::SerializationTraits<GroupListRows>::Deserialize(&buffer, &rows);
    // `Deserialize` has cleared the buffer by now, so the comparison below reads texts that the
    // rows themselves must keep alive.
    EXPECT_EQ(status.ok(), cases[i].ok) << i;
    if (cases[i].ok) {
      EXPECT_EQ(rows, Reference(bytes)) << i;
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << i;
      EXPECT_THAT(status.error_message(), HasSubstr("group list does not read")) << i;
    }
  }
}

}  // namespace
}  // namespace app::quarnvpncore
