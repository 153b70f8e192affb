/*
 * Pins the byte layout of two stored records and the behaviour of a few helpers on the inbound
 * context. The record tests compare encodings with literal bytes, then decode whole, cut,
 * oversized and out-of-range input and check either the fields or the error. The small helpers
 * below build addresses and join byte pieces, so that expected data can be written item by item.
 * The context tests fill in fields by hand, call one function and check both what changed and what
 * had to stay.
 */
#include <gtest/gtest.h>

#include "tarvex/adapter/cache_file.h"
#include "tarvex/adapter/fakeip.h"
#include "tarvex/adapter/inbound_context.h"
#include "tarvex/adapter/inbound_options.h"

namespace tarvex::adapter {
namespace {

using Bytes = std::vector<uint8_t>;

// The parse result is unwrapped without a check, here and in the prefix helper, so both are only
// for literals known to parse.
IPAddr Addr(std::string_view text) { return ParseAddr(text).value(); }
IPPrefix Prefix(std::string_view text) { return ParsePrefix(text).value(); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes V6Bytes(std::string_view text) {
  auto a = Addr(text).As16();
  return Bytes(a.begin(), a.end());
}

TEST(SavedRuleSetTest, EncodesTheDocumentedBytes) {
  SavedRuleSet saved;
  saved.last_updated = std::chrono::system_clock::time_point(std::chrono::seconds(10));
  // One version byte, a varint content length of 0, the seconds as eight big-endian bytes ending
  // in 0x0A, and an entity tag length of 0: 1 + 1 + 8 + 1 = 11 bytes.
  EXPECT_EQ(saved.MarshalBinary(), (Bytes{0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x00}));

  // Sub-second parts are dropped; a 300-byte content takes a two-byte length.
  saved.content.assign(300, 'x');
  saved.last_updated += std::chrono::milliseconds(999);
  saved.last_etag = "W/\"abc\"";
  Bytes encoded = saved.MarshalBinary();
  // Version, content length, content, seconds, tag length and the seven characters of the tag, in
  // that order.
  ASSERT_EQ(encoded.size(), 1 + 2 + 300 + 8 + 1 + 7);
  // A varint holds seven bits per byte, lowest first, with the top bit meaning that more follow.
  // 300 is 2 * 128 + 44, so the first byte is 44 + 0x80 = 0xAC and the second is 2.
  EXPECT_EQ(encoded[1], 0xAC);
  EXPECT_EQ(encoded[2], 0x02);

  SavedRuleSet decoded;
  ASSERT_TRUE(decoded.UnmarshalBinary(encoded).ok());
  EXPECT_EQ(decoded.content, saved.content);
  EXPECT_EQ(decoded.last_etag, saved.last_etag);
  // The 999 ms are gone after the round trip, so the decoded record differs from the saved one and
  // the fields are compared one by one.
  EXPECT_EQ(decoded.last_updated, std::chrono::system_clock::time_point(std::chrono::seconds(10)));
}

TEST(SavedRuleSetTest, ReadsAnyVersionIgnoresTrailingBytesFailsWhenCut) {
  // Version 7, a three-byte content, seconds 0x0100 = 256, a two-byte tag and one stray byte at
  // the end.
  Bytes data{0x07, 0x03, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x02, 'e', 't', 0xFF};
  SavedRuleSet saved;
  ASSERT_TRUE(saved.UnmarshalBinary(data).ok());
  EXPECT_EQ(saved.content, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(saved.last_updated.time_since_epoch(), std::chrono::seconds(256));
  EXPECT_EQ(saved.last_etag, "et");

  // Every cut before the end of the entity tag fails and leaves the record as it was.
  for (size_t cut = 0; cut < data.size() - 1; ++cut) {
    SavedRuleSet partial = saved;
    auto status = partial.UnmarshalBinary(std::span(data).first(cut));
    EXPECT_FALSE(status.ok()) << "cut at " << cut;
    EXPECT_EQ(partial, saved);
  }

  // A length far beyond the data fails without allocating it; so does an overlong varint.
  Bytes huge{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  // Nine varint bytes carry 63 bits, so this length is 2^63 - 1: a valid number with no content
  // behind it.
  EXPECT_EQ(saved.UnmarshalBinary(huge).error().message(), "unexpected EOF");
  // A tenth varint byte has room for just one more bit of a 64-bit value, and 0x7F sets seven.
  Bytes overlong{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  EXPECT_FALSE(saved.UnmarshalBinary(overlong).ok());
}

TEST(FakeIPMetadataTest, EncodesTheDocumentedBytesAndRoundTrips) {
  FakeIPMetadata m{Prefix("198.18.0.0/15"), Prefix("fc00::/18"), Addr("198.18.0.2"),
                   Addr("fc00::2")};
  // Each item starts with a two-byte big-endian length. A prefix is its address plus one byte of
  // prefix length, so 4 + 1 = 5 for IPv4 and 16 + 1 = 0x11 for IPv6; a plain address has no extra
  // byte. The total is 7 + 19 + 6 + 18 = 50.
  Bytes expected = Concat({{0x00, 0x05, 0xC6, 0x12, 0x00, 0x00, 0x0F},
                           {0x00, 0x11},
                           V6Bytes("fc00::"),
                           {0x12},
                           {0x00, 0x04, 0xC6, 0x12, 0x00, 0x02},
                           {0x00, 0x10},
                           V6Bytes("fc00::2")});
  ASSERT_EQ(expected.size(), 50u);
  EXPECT_EQ(m.MarshalBinary(), expected);

  FakeIPMetadata decoded;
  ASSERT_TRUE(decoded.UnmarshalBinary(expected).ok());
  EXPECT_EQ(decoded, m);
}

TEST(FakeIPMetadataTest, UnsetValuesAndZones) {
  FakeIPMetadata m{Prefix("198.18.0.0/15"), IPPrefix(), Addr("198.18.0.1"), Addr("fe80::1%eth0")};
  Bytes encoded = m.MarshalBinary();
  // The missing IPv6 range is 00 01 FF; the zone follows the 16 address bytes.
  EXPECT_EQ(Bytes(encoded.begin() + 7, encoded.begin() + 10), (Bytes{0x00, 0x01, 0xFF}));
  // IPv4 range, unset range, IPv4 address, then a length, 16 address bytes and the four characters
  // of "eth0".
  EXPECT_EQ(encoded.size(), 7u + 3 + 6 + 2 + 16 + 4);

  FakeIPMetadata decoded;
  ASSERT_TRUE(decoded.UnmarshalBinary(encoded).ok());
  EXPECT_FALSE(decoded.inet6_range.IsValid());
  EXPECT_EQ(decoded.inet6_current.Zone(), "eth0");
  EXPECT_EQ(decoded, m);
}

TEST(FakeIPMetadataTest, RefusesSizesTheValuesCannotHave) {
  Bytes good_prefix{0x00, 0x05, 0xC6, 0x12, 0x00, 0x00, 0x0F};
  Bytes unset{0x00, 0x01, 0xFF};
  // An address may have length 0, meaning not set, whereas an unset prefix still needs its one
  // byte.
  Bytes no_address{0x00, 0x00};
  struct Case {
    const char* name;
    Bytes data;
    const char* error;
  };
  // A record is two prefixes followed by two addresses. An item that is complete but of an
  // impossible size gives the size error; data that runs out first gives the EOF error.
  const Case cases[] = {
      {"address of 5 bytes", Concat({good_prefix, unset, {0x00, 0x05, 1, 2, 3, 4, 5}, no_address}),
       "unexpected slice size"},
      {"prefix of 0 bytes", Concat({{0x00, 0x00}, unset, no_address, no_address}),
       "unexpected slice size"},
      {"prefix address of 2 bytes", Concat({{0x00, 0x03, 1, 2, 8}, unset, no_address, no_address}),
       "unexpected slice size"},
      {"ends before a length", Concat({good_prefix, unset, no_address}), "unexpected EOF"},
      {"ends inside an item", Concat({good_prefix, {0x00, 0x11, 0xFC}}), "unexpected EOF"},
      {"half a length", Bytes{0x00}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    FakeIPMetadata m;
    auto status = m.UnmarshalBinary(c.data);
    // Stops at the first case that decodes, since the next line needs an error to read.
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().message(), c.error) << c.name;
  }
}

TEST(FakeIPMetadataTest, OutOfRangePrefixLengthReadsAsNotSet) {
  // The item sizes are right, but 33 exceeds the 32 bits of IPv4, as 129 below exceeds the 128 of
  // IPv6. Decoding therefore succeeds and only the ranges come out invalid.
  Bytes data{0x00, 0x05, 10, 0, 0, 0, 33, 0x00, 0x11};
  auto v6 = V6Bytes("fc00::");
  data.insert(data.end(), v6.begin(), v6.end());
  data.push_back(129);
  data.insert(data.end(), {0x00, 0x00, 0x00, 0x00});
  FakeIPMetadata m;
  ASSERT_TRUE(m.UnmarshalBinary(data).ok());
  EXPECT_FALSE(m.inet4_range.IsValid());
  EXPECT_FALSE(m.inet6_range.IsValid());
  EXPECT_FALSE(m.inet4_current.IsValid());
}

TEST(InboundContextTest, ResetRuleCacheClearsOnlyTheMatchCache) {
  InboundContext m;
  // Every flag starts true, so a reset that clears too much shows as clearly as one that clears
  // too little.
  m.fake_ip = true;
  m.ignore_destination_ip_cidr_match = true;
  m.ip_cidr_match_source = m.ip_cidr_accept_empty = true;
  m.source_address_match = m.source_port_match = true;
  m.destination_address_match = m.destination_port_match = m.did_match = true;
  ResetRuleCache(m);
  EXPECT_TRUE(m.fake_ip);
  EXPECT_TRUE(m.ignore_destination_ip_cidr_match);
  EXPECT_FALSE(m.ip_cidr_match_source || m.ip_cidr_accept_empty || m.source_address_match ||
               m.source_port_match || m.destination_address_match || m.destination_port_match ||
               m.did_match);
}

TEST(InboundContextTest, UpstreamAddressesReplaceOnlyWhenValid) {
  InboundContext m;
  m.inbound = "in";
  m.source = Destination(Addr("10.0.0.1"), 1000);
  m.destination = Destination(Addr("10.0.0.2"), 80);

  // An empty domain without an address keeps the source; a valid domain replaces the
  // destination with its port.
  ApplyUpstreamMetadata(
      m, {"socks", Destination(std::string(), 5555), Destination(std::string("example.com"), 443)});
  EXPECT_EQ(m.source, Destination(Addr("10.0.0.1"), 1000));
  EXPECT_EQ(m.destination, Destination(std::string("example.com"), 443));
  // An invalid domain keeps the destination.
  ApplyUpstreamMetadata(
      m, {"", Destination(Addr("10.9.9.9"), 7), Destination(std::string("bad..name"), 1)});
  EXPECT_EQ(m.source, Destination(Addr("10.9.9.9"), 7));
  // The port is kept along with the name: 443 stays and the 1 of the refused destination is not
  // taken.
  EXPECT_EQ(m.destination, Destination(std::string("example.com"), 443));
  EXPECT_EQ(m.inbound, "in");

  // Reading back gives the source set by the second call and the destination set by the first.
  auto up = UpstreamMetadata(m);
  EXPECT_EQ(up.protocol, "");
  EXPECT_EQ(up.source, m.source);
  EXPECT_EQ(up.destination, m.destination);
}

TEST(InboundContextTest, TakesTheInboundOptions) {
  option::InboundOptions o;
  o.sniff = true;
  o.sniff_timeout = option::Duration(std::chrono::milliseconds(300));
  o.domain_strategy = option::DomainStrategy::kIPv4Only;
  o.udp_disable_domain_unmapping = true;
  // The values are positional, so they depend on the field order: the second is the option left
  // unset above, and 3 is what the IPv4-only strategy must convert to.
  InboundOptions expected{true, false, std::chrono::milliseconds(300), 3, true};
  EXPECT_EQ(FromOptions(o), expected);
}

}  // namespace
}  // namespace tarvex::adapter
