/*
 * Tests the geosite format from both sides: a database made by `Write` is read back and compiled
 * into rules, and hand-written byte arrays cover an item count stored outside the index and
 * several kinds of damage. All of it works on bytes in memory through `NewReader`.
 */
#include "tarvex/common/geosite/reader.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarvex::common::geosite {
namespace {

TEST(GeositeReaderTest, WriteReadAndCompile) {
  std::map<std::string, std::vector<Item>> codes = {
      {"cn", {{kItemDomain, "a.cn"}, {kItemDomainSuffix, "cn"}, {7, "ignored"}}},
      {"ads", {{kItemDomainKeyword, "ad"}, {kItemDomainRegex, "^ads?\\."}}},
  };
  auto bytes = Write(codes);
  // Hand-computed start: version 0, two codes, "ads" at offset 0 with 2 items.
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
            (std::vector<uint8_t>{0, 2, 3, 'a', 'd', 's', 0, 2}));
  auto opened = Reader::NewReader(bytes);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  // "ads" comes first although it is listed second above, because `Write` follows the map's sorted
  // order.
  EXPECT_EQ(opened->codes, (std::vector<std::string>{"ads", "cn"}));
  auto cn = opened->reader->Read("cn");
  ASSERT_TRUE(cn.ok());
  // `Read` returns the item of type 7 unchanged; it is `Compile` that leaves it out.
  EXPECT_EQ(*cn, codes["cn"]);
  auto rule = Compile(*cn);
  EXPECT_EQ(rule.domain.items(), std::vector<std::string>{"a.cn"});
  EXPECT_EQ(rule.domain_suffix.items(), std::vector<std::string>{"cn"});
  EXPECT_TRUE(rule.domain_keyword.empty());
  auto ads = Compile(*opened->reader->Read("ads"));
  EXPECT_EQ(ads.domain_keyword.items(), std::vector<std::string>{"ad"});
  EXPECT_EQ(ads.domain_regex.items(), std::vector<std::string>{"^ads?\\."});

  auto missing = opened->reader->Read("us");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "code us not exists!");
}

TEST(GeositeReaderTest, ItemCountAfterAZeroInTheIndex) {
  // One code "x" at offset 0 with count 0: the items area starts with the real count.
  std::vector<uint8_t> file = {0, 1, 1, 'x', 0, 0, /*items*/ 1, kItemDomain, 2, 'a', 'b'};
  auto opened = Reader::NewReader(file);
  ASSERT_TRUE(opened.ok());
  auto items = opened->reader->Read("x");
  ASSERT_TRUE(items.ok()) << items.error().message();
  EXPECT_EQ(*items, (std::vector<Item>{{kItemDomain, "ab"}}));
}

TEST(GeositeReaderTest, DamagedFiles) {
  struct Case {
    std::vector<uint8_t> file;
    std::string open_error;  // empty: opens, and reading "x" fails with read_error
    std::string read_error;
  };
  // In the third row the varint is 1 << 28 codes with no bytes behind it. In the sixth the index
  // takes all six bytes, so offset 50 exceeds an empty area. In the last, one item passes the
  // count check with three bytes left, then its text claims 5 bytes where one remains.
  std::vector<Case> cases = {
      {{1, 0}, "unknown version", ""},
      {{}, "read index: unexpected end of data", ""},
      {{0, 0x80, 0x80, 0x80, 0x80, 0x01}, "read index: slice length: ", ""},
      {{0, 1, 9, 'x', 0}, "read index: unexpected end of data", ""},
      {{0, 1, 1, 'x', 50, 1}, "", "read code x: bad offset"},
      {{0, 1, 1, 'x', 0, 0, 0xff, 0xff, 0x03}, "", "read code x: 65535 items exceed the data left"},
      {{0, 1, 1, 'x', 0, 1, 0, 5, 'a'}, "", "read code x: unexpected end of data"},
  };
  for (const auto& c : cases) {
    auto opened = Reader::NewReader(c.file);
    if (!c.open_error.empty()) {
      ASSERT_FALSE(opened.ok()) << c.open_error;
      // Compares only the beginning, since the slice length message goes on after the expected
      // part.
      EXPECT_EQ(opened.error().message().substr(0, c.open_error.size()), c.open_error);
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto items = opened->reader->Read("x");
    ASSERT_FALSE(items.ok()) << c.read_error;
    EXPECT_EQ(items.error().message(), c.read_error);
  }
}

}  // namespace
}  // namespace tarvex::common::geosite
