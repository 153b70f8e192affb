/*
 * Checks the base64 functions on good and broken texts, then the JSON forms that Bytes takes.
 */
#include "tarvex/option/bytes.h"

#include <gtest/gtest.h>

namespace tarvex::option {
namespace {

TEST(Base64Test, DecodeAndEncode) {
  // A cut-off text fails at its end ("cGFzcw" at 6), text after the padding at its first byte (8),
  // and a bad or misplaced character at its own position: in "c===" the first "=" comes at 1,
  // where a second digit is needed.
  struct Case {
    const char* text;
    const char* decoded;  // null: refused with `error`
    const char* error;
  } cases[] = {
      {"", "", nullptr},
      {"cGFzcw==", "pass", nullptr},
      {"cGFzc3c=", "passw", nullptr},
      {"cGFzc3dk", "passwd", nullptr},
      {"cGFz\r\ncw==", "pass", nullptr},
      {"cGFzcw==\n", "pass", nullptr},
      {"cGFzcw", nullptr, "illegal base64 data at input byte 6"},
      {"cGFzcw=", nullptr, "illegal base64 data at input byte 7"},
      {"cGFzcw==cw==", nullptr, "illegal base64 data at input byte 8"},
      {"c===", nullptr, "illegal base64 data at input byte 1"},
      {"cG=z", nullptr, "illegal base64 data at input byte 3"},
      {"cG-z", nullptr, "illegal base64 data at input byte 2"},
      {"cGFzcw-_", nullptr, "illegal base64 data at input byte 6"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeBase64(c.text);
    if (c.decoded == nullptr) {
      ASSERT_FALSE(decoded.ok()) << c.text;
      EXPECT_EQ(decoded.error().message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error().message();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.decoded) << c.text;
  }
  // Lengths 0 to 4 cover each remainder of the three-byte groups; the last text has its length
  // given because it starts with a zero byte.
  for (const std::string& plain :
       std::vector<std::string>{"", "p", "pa", "pas", "pass", std::string("\0\xff\x10", 3)}) {
    std::vector<uint8_t> data(plain.begin(), plain.end());
    auto back = DecodeBase64(EncodeBase64(data));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, data);
  }
  // 16 bits fill two digits of 6 and leave 4, padded with zeros to 111000, which is "4"; one "="
  // completes the group.
  EXPECT_EQ(EncodeBase64({0xff, 0xfe}), "//4=");
}

TEST(BytesTest, JsonForms) {
  Bytes bytes;
  ASSERT_TRUE(ReadJsonText("[1,2,3]", bytes).ok());
  EXPECT_EQ(*WriteJsonText(bytes), R"("AQID")");
  ASSERT_TRUE(ReadJsonText(R"("AQID")", bytes).ok());
  EXPECT_EQ(bytes.data(), (std::vector<uint8_t>{1, 2, 3}));
  // Null must replace the three bytes read before, not leave them.
  ASSERT_TRUE(ReadJsonText("null", bytes).ok());
  EXPECT_TRUE(bytes.IsEmpty());
  Status refused = ReadJsonText("[-1]", bytes);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "[0]: json: cannot unmarshal number -1 into uint8");
  refused = ReadJsonText("{}", bytes);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "json: cannot unmarshal object into []uint8");
}

}  // namespace
}  // namespace tarvex::option
