/*
 * Checks encoding against known texts, then decoding through a table that holds either the decoded
 * bytes or the exact error message, byte position included.
 */
#include "tarvex/common/base64/base64.h"

#include <gtest/gtest.h>

namespace tarvex::common::base64 {
namespace {

TEST(Base64Test, EncodesInEachEncoding) {
  // The bytes fb ff 3f split into the 6-bit values 62, 63, 60 and 63, and 62 and 63 are where the
  // alphabets differ.
  const std::string data = "\xfb\xff?";  // uses both alphabet-specific symbols
  EXPECT_EQ(Encode(data, kStd), "+/8/");
  EXPECT_EQ(Encode(data, kUrl), "-_8_");
  EXPECT_EQ(Encode("ab", kStd), "YWI=");
  EXPECT_EQ(Encode("ab", kRawStd), "YWI");
  EXPECT_EQ(Encode("a", kUrl), "YQ==");
  EXPECT_EQ(Encode("a", kRawUrl), "YQ");
  EXPECT_EQ(Encode("", kStd), "");
}

TEST(Base64Test, DecodesOrNamesTheBadByte) {
  struct Case {
    std::string_view text;
    Encoding encoding;
    const char* want;  // decoded bytes, or the error text
    bool ok;
  };
  // A position equal to the text's length means the input ended too early, as for "YWI" with
  // padding required; "YWI=" without padding also names byte 3, but there it is the "=" itself.
  const Case cases[] = {
      {"YWI=", kStd, "ab", true},
      {"YW\r\nI=\n", kStd, "ab", true},
      {"YQ==", kStd, "a", true},
      {"YWI", kRawStd, "ab", true},
      {"-_8_", kUrl, "\xfb\xff?", true},
      {"YQ", kRawUrl, "a", true},
      {"", kStd, "", true},
      {"YWI", kStd, "illegal base64 data at input byte 3", false},
      {"YWI=", kRawStd, "illegal base64 data at input byte 3", false},
      {"Y===", kStd, "illegal base64 data at input byte 1", false},
      {"YQ==YQ==", kStd, "illegal base64 data at input byte 4", false},
      {"-_8_", kStd, "illegal base64 data at input byte 0", false},
      {"+/8/", kRawUrl, "illegal base64 data at input byte 0", false},
      {"YWJjZ", kRawStd, "illegal base64 data at input byte 5", false},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.text, c.encoding);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    // The assertion above has settled which side `got` holds, so only that one is read.
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tarvex::common::base64
