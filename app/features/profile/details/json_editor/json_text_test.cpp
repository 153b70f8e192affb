/*
 * Checks the text functions against literal texts and values, with no fixtures or shared state, so
 * the tests can run in any order. Value input and text form run through tables of cases, the
 * layout and copy tests pin exact blanks and line breaks, and decoding is tried with refused
 * texts, integer kinds and nesting limits.
 */
#include "app/features/profile/details/json_editor/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace app::features::profile::details::json_editor {
namespace {

TEST(JsonEditorValueInput, NumbersAreReadAndAllElseStaysText) {
  struct Case {
    std::string input;
    Json expected;
  };
  // The two overflows differ: 0xffffffffffffffff exceeds the signed range and stays text, while
  // the decimal 9223372036854775808 becomes a real.
  const Case cases[] = {
      {"0x10", 16},
      {"1.50", 1.5},
      {"443", 443},
      {"-12", -12},
      {"+7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 9223372036854775808.0},  // beyond 64 bits: a real
      {"1e3", 1000.0},
      {".5", 0.5},
      {"-2.5E-3", -0.0025},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"", ""},
      {"NaN", "NaN"},
      {"-Infinity", "-Infinity"},
      {"Infinity", "Infinity"},
      {"1e400", "1e400"},
      {"0x", "0x"},
      {"0xZZ", "0xZZ"},
      {"0x-10", "0x-10"},
      {"0xffffffffffffffff", "0xffffffffffffffff"},
      {"12px", "12px"},
      {"1.2.3", "1.2.3"},
      {"--1", "--1"},
      {"1e", "1e"},
  };
  for (const auto& c : cases) {
    const Json value = ReadValueInput(c.input);
    EXPECT_EQ(value, c.expected) << c.input;
    // Json compares numbers by value across kinds, so 1000 equals 1000.0; the type check is what
    // proves that "1e3" became a real.
    EXPECT_EQ(value.type(), c.expected.type()) << c.input;
  }
}

TEST(JsonEditorValueInput, TrimsWhiteSpace) {
  EXPECT_EQ(Trim("  443\t\n"), "443");
  EXPECT_EQ(ReadValueInput(Trim(" 443 ")), 443);
  EXPECT_EQ(Trim("   "), "");
}

TEST(JsonEditorTextForm, ScalarsAndOneLineForms) {
  struct Case {
    Json value;
    std::string expected;
  };
  // 1e20 and 1e21, like 1e-6 and 1e-7, sit on either side of the switch between fixed and exponent
  // form.
  const Case cases[] = {
      {"plain \"text\"", "plain \"text\""},
      {42, "42"},
      {-7, "-7"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1e20, "100000000000000000000.0"},
      {1e21, "1e+21"},
      {1.5e22, "1.5e+22"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {0.0, "0.0"},
      {true, "true"},
      {false, "false"},
      {nullptr, "null"},
      {Json::parse(R"({"level":"warn","output":"box.log"})"), "{level: warn, output: box.log}"},
      {Json::parse(R"([1,"a",[true,null],{}])"), "[1, a, [true, null], {}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextForm(c.value), c.expected) << c.value.dump();
}

TEST(JsonEditorLayout, SevenLineExample) {
  const Json document = Json::parse(R"({"log":{"level":"warn"},"outbounds":[]})");
  // Three blanks follow the colon of "log" because the member adds one and the object at depth 1
  // writes its own two.
  EXPECT_EQ(StringifyData(document),
            "{\n"
            "  \"log\":   {\n"
            "    \"level\": \"warn\"\n"
            "  },\n"
            "  \"outbounds\":   [\n"
            "  ]\n"
            "}");
}

TEST(JsonEditorLayout, ArraysNestedValuesAndEscapes) {
  const Json document = Json::parse(
      R"({"a":[1,{"b":2.0},[],"q\"\\ é"],"n":{"m":{}},"x":null})");
  // At depth 2 the object under "m" brings four blanks of its own, so five follow the colon, while
  // a scalar such as 2.0 gets one.
  EXPECT_EQ(StringifyData(document),
            "{\n"
            "  \"a\":   [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": 2.0\n"
            "    },\n"
            "    [\n"
            "    ],\n"
            "    \"q\\\"\\\\ é\"\n"
            "  ],\n"
            "  \"n\":   {\n"
            "    \"m\":     {\n"
            "    }\n"
            "  },\n"
            "  \"x\": null\n"
            "}");
  EXPECT_EQ(StringifyData(Json("t")), "\"t\"");
  EXPECT_EQ(StringifyData(Json::array()), "[\n]");
}

TEST(JsonEditorLayout, ParsesBackEqual) {
  // Covers control characters, backslashes, non-ASCII text, the smallest signed integer and reals
  // written in both fixed and exponent form.
  const Json document = Json::parse(
      R"({"q":"say \"hi\"","b":"C:\\path\\x","u":"Grüße, 日本, 🙂","c":"\u0001\t","big":-9223372036854775808,"r":[1e-7,1.5e300,0.1],"e":{},"l":[[[]]]})");
  auto back = DecodeStrict(StringifyData(document));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, document);
  EXPECT_EQ(back->dump(), document.dump());  // member order too
}

TEST(JsonEditorCopy, OneBlankIndentAndEmptyContainers) {
  const Json document = Json::parse(R"({"a":{},"b":[],"c":[1,{"d":"é"}]})");
  // Empty containers stay on one line here, unlike in StringifyData, and a colon is followed by a
  // single blank.
  EXPECT_EQ(CopyText(document),
            "{\n \"a\": {},\n \"b\": [],\n \"c\": [\n  1,\n  {\n   \"d\": \"é\"\n  }\n ]\n}");
}

TEST(JsonEditorDecode, StrictAndBounded) {
  const char* refused[] = {
      "{\"a\":1,}",       "[1,2,]",         "{// c\n}", "/* c */ {}", "{\"a\" 1}", "{",
      "NaN",              "[Infinity]",     "1e400",    "\"\xff\"",   "",           "{} {}",
  };
  for (const char* text : refused) EXPECT_FALSE(DecodeStrict(text).ok()) << text;

  auto value = DecodeStrict(R"({"z":1,"a":2,"big":18446744073709551615,"n":-1})");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->begin().key(), "z");
  EXPECT_TRUE((*value)["a"].is_number_integer());
  // is_number_integer is also true for unsigned values, so this second check is needed to show
  // that 2 was made signed.
  EXPECT_FALSE((*value)["a"].is_number_unsigned());
  EXPECT_TRUE((*value)["big"].is_number_float());

  // The innermost array sits at depth 511, the last one accepted; one more pair of brackets
  // reaches 512.
  const std::string deep_ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(DecodeStrict(deep_ok).ok());
  EXPECT_FALSE(DecodeStrict("[" + deep_ok + "]").ok());
  const std::string too_deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(DecodeStrict(too_deep).ok());
}

}  // namespace
}  // namespace app::features::profile::details::json_editor
