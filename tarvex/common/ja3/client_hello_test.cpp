/*
 * Feeds records to the parser and pins the parsed fields, the exact text of each failure and the
 * comparison rules. Hellos with sound framing come from a builder, while small helpers wrap
 * hand-written bodies in correct outer lengths. Those outer layers must be right because parsing
 * stops at the first failed check, so a faulty input has to pass the earlier checks to reach the
 * one it is meant for. Results are compared as message strings, with an empty string standing for
 * success.
 */
#include "tarvex/common/ja3/client_hello.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tarvex/common/ja3/hello_builder.h"

namespace tarvex::common::ja3 {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Bytes = std::vector<uint8_t>;

// Relies on a successful Status carrying an empty message, which lets one string comparison cover
// both outcomes.
std::string Parse(const Bytes& record, ClientHello* hello) {
  return Compute(record, hello).error().message();
}

// A handshake message around `body` with a correct 24-bit length, in a record.
Bytes RecordOfBody(const Bytes& body) {
  // The record length also counts the 4-byte handshake header, so a 30-byte body gives 34 there
  // and 30 in the inner length. The top byte of the inner length is fixed at 0, so the body may be
  // at most 65531 bytes before the record length overflows.
  Bytes out = {22,
               0x03,
               0x01,
               static_cast<uint8_t>((body.size() + 4) >> 8),
               static_cast<uint8_t>(body.size() + 4),
               1,
               0,
               static_cast<uint8_t>(body.size() >> 8),
               static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Version and random, then `rest` (session ID onwards).
Bytes Body(const Bytes& rest) {
  // These 34 bytes plus the 4-byte handshake header put rest[0] at message offset 38, where the
  // parser looks for the session ID length.
  Bytes body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x22);
  body.insert(body.end(), rest.begin(), rest.end());
  return body;
}

// Session ID empty, one suite 0x1301, compression {0}, then `block` as the extension block.
Bytes RecordWithExtensionBlock(const Bytes& block) {
  Bytes rest = {0, 0x00, 0x02, 0x13, 0x01, 0x01, 0x00};
  rest.insert(rest.end(), block.begin(), block.end());
  return RecordOfBody(Body(rest));
}

TEST(ClientHelloTest, ParsesOpenSSLClientHello) {
  // The path is relative, so the result depends on the directory the test is run from.
  std::ifstream in("testdata/openssl_client_hello.bin", std::ios::binary);
  ASSERT_TRUE(in) << "fixture missing";
  // The extra parentheses around the first iterator stop this from being read as a function
  // declaration.
  Bytes record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ClientHello hello;
  ASSERT_EQ(Parse(record, &hello), "");
  EXPECT_EQ(hello.legacy_version, 0x0303);
  ASSERT_EQ(hello.cipher_suites.size(), 31u);
  EXPECT_THAT(std::vector<uint16_t>(hello.cipher_suites.begin(), hello.cipher_suites.begin() + 4),
              ElementsAre(0x1302, 0x1303, 0x1301, 0xc02c));
  EXPECT_EQ(hello.cipher_suites.back(), 0x00ff);
  // Type 11 comes before 10 here, which shows that the list keeps wire order and is not sorted.
  EXPECT_THAT(hello.extension_types, ElementsAre(0, 11, 10, 35, 16, 22, 23, 13, 43, 45, 51));
  EXPECT_EQ(hello.server_name, "www.example.org");
  EXPECT_THAT(hello.point_formats, ElementsAre(0, 1, 2));
  EXPECT_THAT(hello.supported_groups, ElementsAre(0x001d, 0x0017, 0x001e, 0x0019, 0x0018, 0x0100,
                                                  0x0101, 0x0102, 0x0103, 0x0104));
  EXPECT_THAT(hello.supported_versions, ElementsAre(0x0304, 0x0303, 0x0302, 0x0301));
  ASSERT_EQ(hello.signature_schemes.size(), 20u);
  EXPECT_EQ(hello.signature_schemes.front(), 0x0403);
  EXPECT_EQ(hello.signature_schemes.back(), 0x0602);

  // Bytes after the record are ignored; a record cut short fails the record length check.
  Bytes longer = record;
  longer.insert(longer.end(), {0x17, 0x03, 0x03});
  ClientHello again;
  EXPECT_EQ(Parse(longer, &again), "");
  EXPECT_EQ(again.server_name, "www.example.org");
  // One byte less makes n - 5 smaller than the declared record length by exactly one. Reusing the
  // same object is fine because Compute assigns a fresh value first.
  Bytes shorter(record.begin(), record.end() - 1);
  EXPECT_EQ(Parse(shorter, &again), "length check 2 failed");
}

TEST(ClientHelloTest, RecordAndHandshakeFailures) {
  Bytes good = HelloBuilder().ServerName("a.example").Record();
  // Returns a copy of the good record with one byte changed. Bytes 0 to 4 are the record header, 5
  // is the handshake type, 6 to 8 the message length and 9 to 10 the client version, so offsets
  // within the parser's message are 5 lower.
  auto with = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  // The cases follow the parser's order of checks. For the session ID case the message has 4 + 34
  // + 3 = 41 bytes, but an ID of 5 needs 44. In the cipher suites case 4 bytes remain after the
  // empty ID where 4 + 3 = 7 are needed, and in the compression case 6 remain where 2 + 2 + 3 = 7
  // are needed.
  struct Case {
    const char* name;
    Bytes record;
    const char* error;
  } cases[] = {
      {"four bytes", Bytes(good.begin(), good.begin() + 4), "length check 1 failed"},
      {"application data", with(0, 23), "content type not matching"},
      {"record version 0x0200", with(1, 0x02), "version check 1 failed"},
      {"record version 0x0305", with(2, 0x05), "version check 1 failed"},
      {"handshake under 39 bytes", RecordOfBody(Bytes(30, 0)), "length check 3 failed"},
      {"server hello", with(5, 2), "handshake type not matching"},
      {"24-bit length off by one", with(8, static_cast<uint8_t>(good[8] + 1)),
       "length check 4 failed"},
      {"client version 0x0305", with(10, 0x05), "version check 2 failed"},
      {"session ID past the end", RecordOfBody(Body({5, 0, 0})), "length check 5 failed"},
      {"no cipher suite length", RecordOfBody(Body({0, 0})), "length check 6 failed"},
      {"cipher suites past the end", RecordOfBody(Body({0, 0, 4, 0x13, 0x01})),
       "length check 7 failed"},
      {"compression methods past the end", RecordOfBody(Body({0, 0, 2, 0x13, 0x01, 2, 0})),
       "length check 8 failed"},
  };
  for (const auto& c : cases) {
    ClientHello hello;
    EXPECT_EQ(Parse(c.record, &hello), c.error) << c.name;
  }

  // Every record version from SSL 3.0 to TLS 1.3 is accepted.
  for (uint8_t minor = 0; minor <= 4; ++minor) {
    ClientHello hello;
    EXPECT_EQ(Parse(with(2, minor), &hello), "") << int(minor);
  }
}

TEST(ClientHelloTest, FailureKeepsVersionAndSuitesButNoExtensionField) {
  ClientHello hello;
  // After the session ID length 8 bytes remain. The suites need 4 + 3 = 7, so they are stored; two
  // compression methods need 9, so the next check fails.
  EXPECT_EQ(Parse(RecordOfBody(Body({0, 0, 4, 0x13, 0x01, 0x13, 0x02, 2, 0})), &hello),
            "length check 8 failed");
  EXPECT_EQ(hello.legacy_version, 0x0303);
  EXPECT_THAT(hello.cipher_suites, ElementsAre(0x1301, 0x1302));

  // A failing extension late in the block leaves every earlier extension field unset.
  Bytes record = HelloBuilder()
                     .ServerName("a.example")
                     .SupportedGroups({29})
                     .SignatureAlgorithms({0x0403})
                     .SupportedVersions({0x0304})
                     .Extension(11)
                     .Record();
  ClientHello partial;
  // Extension 11 has no data and so lacks even its count byte. Being last, it fails when the other
  // extensions have already been read into the parser's locals, which are then dropped.
  EXPECT_EQ(Parse(record, &partial), "length check 17 failed");
  EXPECT_EQ(partial.legacy_version, 0x0303);
  EXPECT_THAT(partial.cipher_suites, ElementsAre(0x1301, 0x1302, 0x1303));
  EXPECT_THAT(partial.extension_types, IsEmpty());
  EXPECT_THAT(partial.supported_groups, IsEmpty());
  EXPECT_THAT(partial.signature_schemes, IsEmpty());
  EXPECT_THAT(partial.supported_versions, IsEmpty());
  EXPECT_EQ(partial.server_name, "");
}

TEST(ClientHelloTest, ExtensionFailures) {
  // The builder derives the outer extension length from the real data size, so these records get
  // past check 12 and fail inside the extension's own data.
  auto hello_with = [](uint16_t type, Bytes data) {
    return HelloBuilder().Extension(type, std::move(data)).Record();
  };
  // Checks 19 and 20 appear twice because each covers both a missing length field and a value past
  // the end. For the latter, {4, 0x03, 0x04} yields one value at offset 1, then needs bytes 3 and
  // 4 of a 3-byte extension. The name mismatch declares 2 bytes where 6 - 5 = 1 is left.
  struct Case {
    const char* name;
    Bytes record;
    const char* error;
  } cases[] = {
      {"one-byte block", RecordWithExtensionBlock({0}), "length check 9 failed"},
      {"total beyond the block", RecordWithExtensionBlock({0, 5, 0, 0, 0, 0}),
       "length check 10 failed"},
      {"three bytes of extension header", RecordWithExtensionBlock({0, 0, 0, 0, 0}),
       "length check 11 failed"},
      {"extension data past the end", RecordWithExtensionBlock({0, 0, 0, 10, 0, 4, 1, 2}),
       "length check 12 failed"},
      {"server name under 5 bytes", hello_with(0, {0, 2, 0, 0}), "length check 13 failed"},
      {"server name length mismatch", hello_with(0, {0, 4, 0, 0, 2, 'a'}),
       "length check 14 failed"},
      {"server name type 1", HelloBuilder().ServerName("a.example", 1).Record(),
       "SNI type not supported"},
      {"groups under 2 bytes", hello_with(10, {0}), "length check 15 failed"},
      {"groups length mismatch", hello_with(10, {0, 4, 0, 29}), "length check 16 failed"},
      {"point formats empty", hello_with(11, {}), "length check 17 failed"},
      {"point formats count mismatch", hello_with(11, {2, 0}), "length check 18 failed"},
      {"supported versions empty", hello_with(43, {}), "length check 19 failed"},
      {"supported versions past the end", hello_with(43, {4, 0x03, 0x04}),
       "length check 19 failed"},
      {"signature algorithms under 2 bytes", hello_with(13, {0}), "length check 20 failed"},
      {"signature algorithms past the end", hello_with(13, {0, 6, 0x04, 0x03, 0x08, 0x04}),
       "length check 20 failed"},
  };
  for (const auto& c : cases) {
    ClientHello hello;
    EXPECT_EQ(Parse(c.record, &hello), c.error) << c.name;
  }
}

TEST(ClientHelloTest, ExtensionEdgeCases) {
  // No extension block at all: success with empty fields.
  HelloBuilder bare;
  // Drops the two-byte total as well, so the parser receives an empty block. An empty extension
  // list without this flag would still write a total of 0.
  bare.omit_extensions = true;
  ClientHello hello;
  ASSERT_EQ(Parse(bare.Record(), &hello), "");
  EXPECT_THAT(hello.cipher_suites, ElementsAre(0x1301, 0x1302, 0x1303));
  EXPECT_THAT(hello.extension_types, IsEmpty());
  EXPECT_EQ(hello.server_name, "");

  // Odd declared lengths read ceil(n/2) values; unknown types are listed and skipped;
  // GREASE stays; repeats: last wins for name, groups and formats, the rest accumulate.
  Bytes record = HelloBuilder()
                     .Extension(0x0a0a)
                     .ServerName("first.example")
                     .SupportedGroups({0x1a1a, 29})
                     .PointFormats({0})
                     .Extension(13, {0, 3, 0x04, 0x03, 0x08, 0x04})
                     .Extension(43, {3, 0x7a, 0x7a, 0x03, 0x04})
                     .ServerName("second.example")
                     .SupportedGroups({23})
                     .PointFormats({1, 2})
                     .SignatureAlgorithms({0x0401})
                     .SupportedVersions({0x0303})
                     .Extension(0xff01, {0})
                     .Record();
  ClientHello many;
  ASSERT_EQ(Parse(record, &many), "");
  // A repeated type is listed once per occurrence, even where its later data replaced the earlier.
  EXPECT_THAT(many.extension_types,
              ElementsAre(0x0a0a, 0, 10, 11, 13, 43, 0, 10, 11, 13, 43, 0xff01));
  EXPECT_EQ(many.server_name, "second.example");
  EXPECT_THAT(many.supported_groups, ElementsAre(23));
  EXPECT_THAT(many.point_formats, ElementsAre(1, 2));
  // The first extension 13 declares 3 bytes and gives two values, read at offsets 2 and 4; the
  // second adds 0x0401.
  EXPECT_THAT(many.signature_schemes, ElementsAre(0x0403, 0x0804, 0x0401));
  // Here the values start at offset 1, so the declared 3 bytes are read at 1 and 3 and end exactly
  // at the 5-byte data size.
  EXPECT_THAT(many.supported_versions, ElementsAre(0x7a7a, 0x0304, 0x0303));

  // The declared extension total only has to fit: every byte after it is still parsed.
  Bytes block = {0, 0, 0, 23, 0, 0, 0, 43, 0, 3, 2, 0x03, 0x04};
  ClientHello under;
  ASSERT_EQ(Parse(RecordWithExtensionBlock(block), &under), "");
  EXPECT_THAT(under.extension_types, ElementsAre(23, 43));
  EXPECT_THAT(under.supported_versions, ElementsAre(0x0304));
}

TEST(ClientHelloTest, Equals) {
  auto base = [](const std::string& name = "a.example") {
    return HelloBuilder()
        .ServerName(name)
        .SupportedGroups({29, 23})
        .PointFormats({0})
        .SignatureAlgorithms({0x0403, 0x0804})
        .SupportedVersions({0x0304});
  };
  auto parse = [](const HelloBuilder& b) {
    ClientHello h;
    // A fatal ASSERT cannot be used here because the lambda returns a value.
    EXPECT_TRUE(Compute(b.Record(), &h).ok());
    return h;
  };
  const ClientHello reference = parse(base());  // extension order 0, 10, 11, 13, 43

  HelloBuilder reordered = base();
  // Swaps whole pairs, so the data moves with its type and the wire order becomes 43, 10, 11, 13,
  // 0. The extension contents stay equal, leaving order as the sole difference.
  std::swap(reordered.extensions[0], reordered.extensions[4]);
  const ClientHello shuffled = parse(reordered);
  EXPECT_FALSE(reference.Equals(shuffled, false));
  EXPECT_TRUE(reference.Equals(shuffled, true));
  // Only the other list is sorted: an unsorted receiver does not match.
  EXPECT_FALSE(shuffled.Equals(reference, true));
  EXPECT_THAT(shuffled.SortedExtensions(), ElementsAre(0, 10, 11, 13, 43));

  HelloBuilder other_versions = base();
  // Index 4 is extension 43, as base adds its five extensions in a fixed order. The type stays and
  // its contents alone change, so the type lists still match.
  other_versions.extensions[4] = {43, {2, 0x03, 0x03}};
  EXPECT_TRUE(reference.Equals(parse(base("b.example")), false));
  EXPECT_TRUE(reference.Equals(parse(other_versions), false));

  struct Case {
    const char* name;
    HelloBuilder builder;
  };
  // Each entry starts from base and alters one compared field, so a mismatch can be traced to that
  // field. Indexes 1, 2 and 3 below are extensions 10, 11 and 13.
  std::vector<Case> differing;
  differing.push_back({"legacy version", base()});
  differing.back().builder.legacy_version = 0x0301;
  differing.push_back({"cipher suite order", base()});
  // The same three suites in another order: suite order counts in both modes.
  differing.back().builder.cipher_suites = {0x1302, 0x1301, 0x1303};
  differing.push_back({"extra extension", base()});
  // Six types can never equal the reference's five, sorted or not.
  differing.back().builder.Extension(16);
  differing.push_back({"groups", base()});
  differing.back().builder.extensions[1] = {10, {0, 2, 0, 29}};
  differing.push_back({"point formats", base()});
  differing.back().builder.extensions[2] = {11, {1, 1}};
  differing.push_back({"signature schemes", base()});
  differing.back().builder.extensions[3] = {13, {0, 2, 0x04, 0x03}};
  for (const auto& c : differing) {
    ClientHello h = parse(c.builder);
    EXPECT_FALSE(reference.Equals(h, false)) << c.name;
    // The flag relaxes extension order alone, so the other differences must still be seen.
    EXPECT_FALSE(reference.Equals(h, true)) << c.name;
  }
}

}  // namespace
}  // namespace tarvex::common::ja3
