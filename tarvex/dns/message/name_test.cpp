/*
 * Checks the text-name helpers and the mnemonic and response-code helpers against fixed examples.
 * The name cases sit in tables whose inputs go through CanonicalName, so parsing to wire bytes and
 * writing back to text are tested together. The response-code cases make a failure, wrap it and
 * look the code up again, which shows that recognition goes by the failure's identity and not by
 * its text.
 */
#include "tarvex/dns/message/name.h"

#include <gtest/gtest.h>

#include "tarvex/dns/message/types.h"

namespace tarvex::dns::message {
namespace {

TEST(DnsNameTest, CanonicalForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"example.com", "example.com."},
      {"Example.COM.", "Example.COM."},
      {"\\065b.c", "Ab.c."},         // an escape of a plain byte is written plainly
      {"a\\.b.c.", "a\\.b.c."},      // an escaped dot stays inside its label
      {"a\\\\b.", "a\\\\b."},        // so does an escaped backslash
      {"sp\\ ace.", "sp\\032ace."},  // bytes outside 0x21-0x7E become \DDD
      {"\\000\\255\\127.", "\\000\\255\\127."},
      {"a\\(b\\).", "a\\(b\\)."},
      {"xn--bcher-kva.example", "xn--bcher-kva.example."},
      {"_sip._tcp.example", "_sip._tcp.example."},
  };
  for (const auto& c : cases) {
    auto got = CanonicalName(c.in);
    // ASSERT, not EXPECT: it ends the test before the next line reads a value that a failed result
    // does not hold.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.out) << c.in;
  }

  // 63-byte labels and 255 wire bytes are the limits.
  std::string label63(63, 'a');
  // On the wire this takes 3 * (1 + 63) + (1 + 61) + 1 = 255 bytes, exactly the limit. Dropping
  // the final dot changes nothing, because NameToWire adds the closing zero byte itself.
  std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b') + ".";
  EXPECT_TRUE(CanonicalName(longest).ok());
  EXPECT_TRUE(CanonicalName(longest.substr(0, longest.size() - 1)).ok());

  // Some inputs break more than one rule, and the table pins which failure is reported. The
  // 200000-byte text stops at its 64th byte, so the label limit is hit before the name limit.
  struct Bad {
    std::string in;
    const char* error;
  } bad[] = {
      {"a..b", "dns: empty label in name"},
      {".a", "dns: empty label in name"},
      {"a.b..", "dns: empty label in name"},
      {std::string(64, 'a'), "dns: label too long"},
      {std::string(70, 'a') + ".b", "dns: label too long"},
      {longest + "c", "dns: name too long"},
      {std::string(200000, 'a'), "dns: label too long"},
      {"a\\", "dns: bad escape in name"},
      {"a\\25", "dns: bad escape in name"},
      {"a\\256", "dns: bad escape in name"},
      {"a\\2x5", "dns: bad escape in name"},
  };
  for (const auto& c : bad) {
    auto got = CanonicalName(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message(), c.error) << c.in;
  }
}

TEST(DnsNameTest, FinalDot) {
  EXPECT_TRUE(IsFqdn("a."));
  EXPECT_TRUE(IsFqdn("."));
  EXPECT_TRUE(IsFqdn("a\\\\."));  // backslash, then a real final dot
  EXPECT_FALSE(IsFqdn("a\\."));   // the final dot is escaped
  EXPECT_FALSE(IsFqdn("a"));
  EXPECT_FALSE(IsFqdn(""));

  EXPECT_EQ(Fqdn("a.b"), "a.b.");
  EXPECT_EQ(Fqdn("a.b."), "a.b.");
  EXPECT_EQ(Fqdn(""), ".");
  // The dot already there belongs to the label, so a second, real one is added.
  EXPECT_EQ(Fqdn("a\\."), "a\\..");

  EXPECT_EQ(TrimFinalDot("example.com."), "example.com");
  EXPECT_EQ(TrimFinalDot("example.com"), "example.com");
  EXPECT_EQ(TrimFinalDot("."), "");
  EXPECT_EQ(TrimFinalDot("a\\."), "a\\.");
}

TEST(DnsTypesTest, Mnemonics) {
  EXPECT_EQ(TypeName(kTypeA), "A");
  EXPECT_EQ(TypeName(kTypeAAAA), "AAAA");
  EXPECT_EQ(TypeName(kTypeHTTPS), "HTTPS");
  EXPECT_EQ(TypeName(23), "NSAP-PTR");
  EXPECT_EQ(TypeName(32769), "DLV");
  // 65280 is not in the table: TypeName gives an empty view and TypeToString falls back to the
  // number.
  EXPECT_EQ(TypeName(65280), "");
  EXPECT_EQ(TypeToString(65280), "TYPE65280");
  EXPECT_EQ(TypeFromName("AAAA"), kTypeAAAA);
  EXPECT_EQ(TypeFromName("CAA"), 257);
  EXPECT_FALSE(TypeFromName("aaaa").has_value());
  // The numeric fallback is one-way: TypeFromName knows mnemonics only, so text such as "TYPE1" is
  // not read back.
  EXPECT_FALSE(TypeFromName("TYPE1").has_value());
  EXPECT_EQ(ClassToString(kClassIN), "IN");
  EXPECT_EQ(ClassToString(kClassCH), "CH");
  EXPECT_EQ(ClassToString(9), "CLASS9");
}

TEST(DnsTypesTest, RcodeErrorsAreRecognisable) {
  const char* texts[] = {"success",    "format error",    "server failure",
                         "name error", "not implemented", "refused"};
  // Code 0 is included: "success" made by RcodeError is a failure value like the others and maps
  // back to 0, not to none.
  for (uint16_t code = 0; code < 6; ++code) {
    EXPECT_EQ(RcodeText(code), texts[code]);
    Error err = RcodeError(code);
    EXPECT_EQ(err.message(), texts[code]);
    EXPECT_TRUE(Error::Wrap("lookup example.com", err).Is(RcodeError(code)));
    EXPECT_EQ(RcodeOfError(Error::Wrap("x", err)), code);
  }
  EXPECT_FALSE(RcodeError(kRcodeNameError).Is(RcodeError(kRcodeRefused)));
  EXPECT_EQ(RcodeText(16), "response code 16");
  EXPECT_FALSE(RcodeOfError(Error::New("name error")).has_value());  // same text, other failure
  // Codes above 5 get a fresh failure per call, so there is no shared one to match.
  EXPECT_FALSE(RcodeOfError(RcodeError(16)).has_value());
  EXPECT_FALSE(RcodeOfError(Error()).has_value());
}

}  // namespace
}  // namespace tarvex::dns::message
