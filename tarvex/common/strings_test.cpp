#include "tarvex/common/strings.h"

#include <gtest/gtest.h>

namespace tarvex::common {
namespace {

TEST(EqualFoldTest, OnlyAsciiLettersFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"KEEP-alive", "keep-ALIVE", true},
      {"Host", "Hos", false},
      {"Host", "Hosts", false},
      {"Host", "Hust", false},
      // Bytes 0x20 apart that are not letters stay apart.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      {"1", "\x11", false},
      // Bytes outside ASCII are not folded (the Latin-1 "A grave" and "a grave").
      {"\xC0", "\xE0", false},
      {"\xC3\x80", "\xC3\xA0", false},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
      {std::string_view("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  static_assert(EqualFold("Upgrade", "upgrade"));
}

}  // namespace
}  // namespace tarvex::common
