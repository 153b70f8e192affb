/*
 * Checks the text and JSON forms of the option value types. RoundTrip reads a JSON fragment as the
 * member "v" of a Holder, then writes the held value alone, and gives back one string whether that
 * worked or failed, so a table can hold values and error texts side by side. The duration and
 * range parsers are also called directly, with their messages compared in full. The tests share no
 * state and can run in any order.
 */
#include "tarvex/option/types.h"

#include <gtest/gtest.h>

#include <set>

namespace tarvex::option {
namespace {

// Reads `{"v": <json>}` into a T and gives the written value, or the error text.
template <class T>
struct Holder {
  T v{};
  template <class V>
  void Fields(V& visitor) {
    // The fixed key is the reason the expected read errors begin with "v: ", or with "v.x: " for a
    // fault in a nested member x.
    visitor("v", v, kAlwaysWrite);
  }
};

template <class T>
std::string RoundTrip(std::string_view json) {
  Holder<T> h;
  // The fragment goes in as it stands, so a string value must bring its own quotes: 30 reads as a
  // number, "30" in quotes as a string.
  Status s = ReadJsonText("{\"v\":" + std::string(json) + "}", h);
  if (!s.ok()) return "error: " + s.error().message();
  // Writes h.v and not h, so the result has no surrounding object. The separate prefix tells a
  // failed write from a failed read.
  auto text = WriteJsonText(h.v);
  return text.ok() ? *text : "write error: " + text.error().message();
}

// The good rows cover a sign, a missing digit on one side of the dot, and several units in a row.
// A day counts as 24 hours, so 1d12h is 36 hours. Both UTF-8 spellings of the micro sign are
// taken, and fraction digits finer than a nanosecond are dropped. The last three rows sit exactly
// on the int64 limits, where the negative side reaches one nanosecond further than the positive.
TEST(DurationTest, Grammar) {
  struct Case {
    const char* text;
    int64_t ns;
  } good[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1d12h", 36 * 3600 * 1000000000LL},
      {".5s", 500000000},
      {"1.s", 1000000000},
      {"-1.5h", -90 * 60 * 1000000000LL},
      {"1\xc2\xb5s", 1000},
      {"1\xce\xbcs", 1000},
      {"1us2ns", 1002},
      {"1.0000000000000000000001s", 1000000000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  // ASSERT leaves the test at the first failed parse, so the result is not dereferenced without a
  // value.
  for (const auto& c : good) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.ns) << c.text;
  }
  // A unit runs up to the next digit or dot, so the space in "1h 2m" becomes part of the unit "h
  // ". Overflow gives the same message as bad syntax: 106752 days are 9223372800 seconds, above
  // the limit of about 9223372036. The messages are raw literals, so \xff there is four
  // characters: the parser escapes such bytes when it quotes its input.
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {"5", R"(time: missing unit in duration "5")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1h 2m", R"(time: unknown unit "h " in duration "1h 2m")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"106752d", R"(time: invalid duration "106752d")"},
      {"3\xff", R"(time: unknown unit "\xff" in duration "3\xff")"},
      {"1\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"2\"\\", R"(time: unknown unit "\"\\" in duration "2\"\\")"},
  };
  for (const auto& c : bad) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().message(), c.message);
  }
}

// Hours are the largest unit written, so two days give 48h0m0s, and the smaller units stay even at
// zero. Below one second a single unit with a fraction is used: 1500 ns is 1.5 microseconds.
// INT64_MIN is a case of its own because its magnitude does not fit an int64_t.
TEST(DurationTest, StandardText) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {90 * 60 * 1000000000LL, "1h30m0s"},
      {48 * 3600 * 1000000000LL, "48h0m0s"},
      {1500000000, "1.5s"},
      {300000000, "300ms"},
      {1500, "1.5\xc2\xb5s"},
      {7, "7ns"},
      {-1500000000, "-1.5s"},
      {61 * 1000000000LL, "1m1s"},
      {1000000001, "1.000000001s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ns), c.text);
}

TEST(DurationTest, JsonForms) {
  // Days are understood on reading but not written back, so the text changes while the length
  // stays the same.
  EXPECT_EQ(RoundTrip<Duration>(R"("1d12h")"), R"("36h0m0s")");
  EXPECT_EQ(RoundTrip<Duration>("30"), "error: v: json: cannot unmarshal number into string");
  EXPECT_EQ(RoundTrip<Duration>(R"("1x")"), R"(error: v: time: unknown unit "x" in duration "1x")");
  // Durations are spans: a negative one is refused, with where it is.
  EXPECT_EQ(RoundTrip<Duration>(R"("-5s")"), R"(error: v: negative duration "-5s")");
  // The refusal goes by the parsed value and not by the sign, so a negative zero passes.
  EXPECT_EQ(RoundTrip<Duration>(R"("-0s")"), R"("0s")");
  // UDPTimeoutCompat also takes a whole number of seconds. A refused number appears bare in the
  // message, a refused string in quotes.
  EXPECT_EQ(RoundTrip<UDPTimeoutCompat>("-30"), "error: v: negative duration -30");
  EXPECT_EQ(RoundTrip<UDPTimeoutCompat>(R"("-1m")"), R"(error: v: negative duration "-1m")");
  EXPECT_EQ(RoundTrip<UDPTimeoutCompat>("30"), R"("30s")");
  EXPECT_EQ(RoundTrip<UDPTimeoutCompat>(R"("1m")"), R"("1m0s")");
  EXPECT_EQ(RoundTrip<UDPTimeoutCompat>("1.5"),
            "error: v: json: cannot unmarshal number into string");
  // This number fits an int64_t as seconds but not once multiplied into nanoseconds, and it ends
  // in the same error as a fraction.
  EXPECT_EQ(RoundTrip<UDPTimeoutCompat>("9223372036854775807"),
            "error: v: json: cannot unmarshal number into string");
}

TEST(ValueTypesTest, JsonForms) {
  struct Case {
    // Each instance of RoundTrip has this same signature, so a plain function pointer lets one
    // table mix value types.
    std::string (*round_trip)(std::string_view);
    const char* in;
    const char* out;
  } cases[] = {
      {RoundTrip<DomainStrategy>, R"("as_is")", R"("")"},
      {RoundTrip<DomainStrategy>, R"("ipv6_only")", R"("ipv6_only")"},
      {RoundTrip<DomainStrategy>, R"("IPv4_only")", "error: v: unknown domain strategy: IPv4_only"},
      {RoundTrip<NetworkList>, R"("tcp")", R"("tcp")"},
      {RoundTrip<NetworkList>, R"(["tcp","udp"])", R"(["tcp","udp"])"},
      {RoundTrip<NetworkList>, R"(["udp"])", R"("udp")"},
      {RoundTrip<NetworkList>, R"("TCP")", "error: v: unknown network: TCP"},
      {RoundTrip<ListenAddress>, R"("::ffff:1.2.3.4")", R"("::ffff:1.2.3.4")"},
      {RoundTrip<ListenAddress>, R"("2001:0db8:0:0::1")", R"("2001:db8::1")"},
      {RoundTrip<AddrPrefix>, R"("10.0.0.1")", R"("10.0.0.1")"},
      {RoundTrip<AddrPrefix>, R"("10.0.0.1/8")", R"("10.0.0.1/8")"},
      {RoundTrip<AddrPrefix>, R"("10.0.0.1/32")", R"("10.0.0.1")"},
      {RoundTrip<AddrPrefix>, R"("fe80::1%eth0")", R"("fe80::1")"},
      {RoundTrip<AddrPrefix>, R"("2001:db8::/32")", R"("2001:db8::/32")"},
      {RoundTrip<IPPrefix>, R"("10.0.0.1/8")", R"("10.0.0.1/8")"},
      {RoundTrip<FwMark>, R"("0x10")", R"("0x10")"},
      {RoundTrip<FwMark>, R"("16")", R"("0x10")"},
      {RoundTrip<FwMark>, "16", R"("0x10")"},
      {RoundTrip<FwMark>, R"("020")", R"("0x10")"},
      {RoundTrip<FwMark>, R"("0B1_0000")", R"("0x10")"},
      {RoundTrip<FwMark>, R"("0o20")", R"("0x10")"},
      {RoundTrip<FwMark>, R"("0")", R"("0x0")"},
      {RoundTrip<FwMark>, R"("0xffffffff")", R"("0xffffffff")"},
      {RoundTrip<FwMark>, R"("0x100000000")",
       R"(error: v: strconv.ParseUint: parsing "0x100000000": value out of range)"},
      {RoundTrip<FwMark>, R"("1__0")",
       R"(error: v: strconv.ParseUint: parsing "1__0": invalid syntax)"},
      {RoundTrip<FwMark>, R"("0x")",
       R"(error: v: strconv.ParseUint: parsing "0x": invalid syntax)"},
      {RoundTrip<FwMark>, "true",
       "error: v: invalid number or string mark: json: cannot unmarshal bool into string"},
      {RoundTrip<FwMark>, "-1",
       "error: v: invalid number or string mark: json: cannot unmarshal number into string"},
      {RoundTrip<MemoryBytes>, "1536", R"("1.5 kB")"},
      {RoundTrip<MemoryBytes>, R"("1 kb")", R"("1.0 kB")"},
      {RoundTrip<MemoryBytes>, R"("9")", R"("9 B")"},
      {RoundTrip<MemoryBytes>, R"("5 MBps")", "error: v: unhandled size name: mbps"},
      {RoundTrip<DNSQueryType>, "28", R"("AAAA")"},
      {RoundTrip<DNSQueryType>, "65280", "65280"},
      {RoundTrip<DNSQueryType>, R"("HTTPS")", R"("HTTPS")"},
      {RoundTrip<DNSQueryType>, R"("aaaa")", R"(error: v: unknown DNS query type: "aaaa")"},
      {RoundTrip<DNSQueryType>, "70000", "error: v: unknown DNS query type: 70000"},
      {RoundTrip<DNSQueryType>, "[1]", "error: v: unknown DNS query type: [1]"},
      {RoundTrip<UDPOverTCPOptions>, "true", "true"},
      {RoundTrip<UDPOverTCPOptions>, R"({"enabled":true,"version":2})", "true"},
      {RoundTrip<UDPOverTCPOptions>, R"({"enabled":true,"version":1})",
       R"({"enabled":true,"version":1})"},
      {RoundTrip<UDPOverTCPOptions>, R"({"enabled":true,"x":1})",
       R"(error: v.x: json: unknown field "x")"},
      {RoundTrip<HTTPHeader>, R"({"b":"1","a":["x","y"]})", R"({"a":["x","y"],"b":"1"})"},
      {RoundTrip<Listable<DNSQueryType>>, R"(["A",28])", R"(["A","AAAA"])"},
      {RoundTrip<Listable<IPPrefix>>, R"("10.0.0.0/8")", R"("10.0.0.0/8")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.round_trip(c.in), c.out) << c.in;

  // The text form of MemoryBytes reads back to the same count only where it is exact.
  EXPECT_EQ(RoundTrip<MemoryBytes>(R"("1.5 kB")"), R"("1.5 kB")");
  // Reading refuses unknown names, so a value with an unknown code is made directly to reach the
  // error on the writing side.
  auto bad_strategy = WriteJsonText(DomainStrategy::FromCode(7));
  ASSERT_FALSE(bad_strategy.ok());
  EXPECT_EQ(bad_strategy.error().message(), "unknown domain strategy: 7");
}

TEST(ValueTypesTest, Builds) {
  EXPECT_EQ(Build(std::optional<ListenAddress>()).ToString(), "127.0.0.1");
  // An empty list stands for both networks. The next line shows that the stored text separates
  // names by newlines and that Build keeps their order.
  EXPECT_EQ(NetworkList().Build(), (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(NetworkList("udp\ntcp").Build(), (std::vector<std::string>{"udp", "tcp"}));

  HTTPHeader h;
  // Two spellings of one header name, to show that Build merges their values instead of letting
  // one replace the other.
  h.values["content-TYPE"] = Listable<std::string>{"a"};
  h.values["Content-Type"] = Listable<std::string>{"b", "c"};
  h.values["x"] = Listable<std::string>{"d"};
  auto built = h.Build();
  EXPECT_EQ(built.size(), 2u);
  // The values b and c come first although they were inserted second. This agrees with the byte
  // order of the keys, where a capital C sorts before a small one.
  EXPECT_EQ(built["Content-Type"], (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(built["X"], (std::vector<std::string>{"d"}));
  EXPECT_EQ(CanonicalHeaderName("x-forwarded-FOR"), "X-Forwarded-For");
}

TEST(IntRangeTest, Parsing) {
  EXPECT_EQ(*Parse2IntRange("1-1"), (IntRange{1, 1}));
  EXPECT_EQ(*Parse2IntRange("7"), (IntRange{7, 7}));
  // A third part is no error: the first number alone is then used for both bounds.
  EXPECT_EQ(*Parse2IntRange("1-2-3"), (IntRange{1, 1}));
  EXPECT_EQ(*Parse2IntRange("10-18446744073709551615"), (IntRange{10, UINT64_MAX}));
  // The input is split at the hyphen before the numbers are read. For "-5" the lower part is
  // therefore empty, and the message quotes "" rather than "-5".
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {"5-3",
       "invalid range: upper bound value (3) must be greater than or equal to lower bound value "
       "(5)"},
      {"", R"(error parsing string to integer: strconv.ParseUint: parsing "": invalid syntax)"},
      {"a-1", R"(error parsing string to integer: strconv.ParseUint: parsing "a": invalid syntax)"},
      {"1-b", R"(error parsing string to integer: strconv.ParseUint: parsing "b": invalid syntax)"},
      {"-5", R"(error parsing string to integer: strconv.ParseUint: parsing "": invalid syntax)"},
      {"18446744073709551616",
       "error parsing string to integer: strconv.ParseUint: parsing \"18446744073709551616\": "
       "value out of range"},
  };
  for (const auto& c : bad) {
    auto r = Parse2IntRange(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }

  // This parser works on signed 32-bit values, so its errors name ParseInt and a leading plus is
  // accepted. Empty input has its own message here.
  EXPECT_EQ(*ParseIntRange("3-9"), (std::array<int32_t, 2>{3, 9}));
  EXPECT_EQ(*ParseIntRange("+4"), (std::array<int32_t, 2>{4, 4}));
  EXPECT_EQ(ParseIntRange("").error().message(), "Empty input");
  EXPECT_EQ(ParseIntRange("9-2").error().message(),
            "invalid range: upper bound value (2) must be greater than or equal to lower bound "
            "value (9)");
  EXPECT_EQ(ParseIntRange("2147483648").error().message(),
            "error parsing string to integer: strconv.ParseInt: parsing \"2147483648\": value out "
            "of range");
}

TEST(IntRangeTest, UniformRand) {
  // An upper bound of zero gives 0 whatever the lower bound is, even where the lower one is
  // greater. The signed function below does the same.
  EXPECT_EQ(UniformRand({5, 0}), 0u);
  EXPECT_EQ(UniformRand({4, 4}), 4u);
  EXPECT_EQ(GetRandomIntFromRange(-3, 0), 0);
  // With 400 draws from four values, a miss of any one of them is practically impossible, so the
  // count of four shows that both bounds can be drawn.
  std::set<uint64_t> seen;
  for (int i = 0; i < 400; ++i) {
    uint64_t v = UniformRand({10, 13});
    ASSERT_GE(v, 10u);
    ASSERT_LE(v, 13u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 4u);
  for (int i = 0; i < 100; ++i) {
    int64_t v = GetRandomIntFromRange(-2, 2);
    ASSERT_GE(v, -2);
    ASSERT_LE(v, 2);
  }
  // This range holds 2^64 values, a count that wraps to 0 in a uint64_t. No result is compared,
  // since each value is valid; the call just has to return.
  UniformRand({0, UINT64_MAX});  // the whole range: no overflow
}

}  // namespace
}  // namespace tarvex::option
