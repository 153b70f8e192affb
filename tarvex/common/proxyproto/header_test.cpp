/*
 * Checks Parse and Format on byte strings held in memory, with no connection involved. One test
 * runs a table of inputs through Parse, one cuts valid headers at each length to check when Parse
 * asks for more, and one sends what Format writes back through Parse. Version 2 inputs come from
 * V2, which fills in the signature and length, so a case states only the two bytes after the
 * signature and the block.
 */
#include "tarvex/common/proxyproto/header.h"
#include "tarvex/testing/bytes_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex::common::proxyproto {
namespace {

using tarvex::testing::Bytes;

// The explicit length is needed: the bytes contain a zero, at which a plain C string would end.
const std::string kSig("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);

// The length field is always the block's real size, so a block that is too small makes a complete
// header that Parse must refuse, not one it should wait for.
std::string V2(uint8_t ver_cmd, uint8_t fam, const std::string& block) {
  std::string out = kSig;
  out.push_back(static_cast<char>(ver_cmd));
  out.push_back(static_cast<char>(fam));
  out.push_back(static_cast<char>(block.size() >> 8));
  out.push_back(static_cast<char>(block.size() & 0xFF));
  return out + block;
}

const std::string kV4Block("\x0A\x00\x00\x01\xC0\xA8\x01\x02\x30\x39\x01\xBB", 12);

struct Case {
  // The defaults let a case that expects no usable header stop after the status; the loop compares
  // length, local and the addresses only for kHeader.
  Case(const char* n, std::string in, ParseStatus st, std::string src = "", std::string dst = "",
       size_t len = 0, bool loc = false)
      : name(n),
        input(std::move(in)),
        status(st),
        source(std::move(src)),
        destination(std::move(dst)),
        length(len),
        local(loc) {}
  const char* name;
  std::string input;
  ParseStatus status;
  std::string source;       // for kHeader
  std::string destination;  // for kHeader
  size_t length;            // for kHeader
  bool local;
};

TEST(ProxyProtoHeaderTest, ParsesWholeInputs) {
  // Source in bytes 0 to 15, destination in 16 to 31, ports in 32 to 35. Each port's high byte
  // stays zero, so bytes 33 and 35 alone give 80 and 81.
  std::string v6_block(36, '\0');
  v6_block[15] = 1;            // ::1
  v6_block[16 + 10] = '\xff';  // ::ffff:10.0.0.2 (mapped)
  v6_block[16 + 11] = '\xff';
  v6_block[16 + 12] = 10;
  v6_block[16 + 15] = 2;
  v6_block[33] = 80;
  v6_block[35] = 81;
  // Lengths count the header only, not what follows it: 16 + 12 + 5 = 33 with TLVs, 16 + 216 = 232
  // for UNIX, while the "GET" after the first line is left out of the 43. The double space is
  // refused because it makes seven fields.
  const std::vector<Case> cases = {
      {"v1 tcp4", "PROXY TCP4 10.0.0.1 192.168.1.2 12345 443\r\nGET", ParseStatus::kHeader,
       "10.0.0.1:12345", "192.168.1.2:443", 43},
      {"v1 tcp6", "PROXY TCP6 ::1 2001:db8::2 1 65535\r\n", ParseStatus::kHeader, "[::1]:1",
       "[2001:db8::2]:65535", 36},
      {"v1 tcp6 mapped", "PROXY TCP6 ::ffff:1.2.3.4 ::1 5 6\r\n", ParseStatus::kHeader, "1.2.3.4:5",
       "[::1]:6", 35},
      {"v1 unknown", "PROXY UNKNOWN ignored stuff\r\n", ParseStatus::kHeader, "", "", 29, true},
      {"v1 family mismatch", "PROXY TCP4 ::1 ::1 1 2\r\n", ParseStatus::kInvalid},
      {"v1 bad port", "PROXY TCP4 1.1.1.1 2.2.2.2 65536 1\r\n", ParseStatus::kInvalid},
      {"v1 leading zero", "PROXY TCP4 1.1.1.1 2.2.2.2 01 1\r\n", ParseStatus::kInvalid},
      {"v1 missing field", "PROXY TCP4 1.1.1.1 2.2.2.2 1\r\n", ParseStatus::kInvalid},
      {"v1 extra field", "PROXY TCP4 1.1.1.1 2.2.2.2 1 2 3\r\n", ParseStatus::kInvalid},
      {"v1 double space", "PROXY TCP4  1.1.1.1 2.2.2.2 1 2\r\n", ParseStatus::kInvalid},
      {"v1 zone", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n", ParseStatus::kInvalid},
      {"v1 bare LF", "PROXY TCP4 1.1.1.1 2.2.2.2 1 2\n", ParseStatus::kInvalid},
      {"v1 unknown proto", "PROXY UDP4 1.1.1.1 2.2.2.2 1 2\r\n", ParseStatus::kInvalid},
      {"v1 control byte", std::string("PROXY TCP4 \x01", 12), ParseStatus::kInvalid},
      {"v1 too long", "PROXY UNKNOWN " + std::string(120, 'a') + "\r\n", ParseStatus::kInvalid},
      {"not a header", "GET / HTTP/1.1\r\n", ParseStatus::kNoHeader},
      {"PROXY without space", "PROXYX", ParseStatus::kNoHeader},
      {"socks5", "\x05\x01\x00", ParseStatus::kNoHeader},
      {"CR but no signature", "\r\nGET", ParseStatus::kNoHeader},
      {"v2 tcp4", V2(0x21, 0x11, kV4Block) + "data", ParseStatus::kHeader, "10.0.0.1:12345",
       "192.168.1.2:443", 28},
      {"v2 udp4", V2(0x21, 0x12, kV4Block), ParseStatus::kHeader, "10.0.0.1:12345",
       "192.168.1.2:443", 28},
      {"v2 tcp6 mapped", V2(0x21, 0x21, v6_block), ParseStatus::kHeader, "[::1]:80", "10.0.0.2:81",
       52},
      {"v2 with TLVs", V2(0x21, 0x11, kV4Block + std::string("\x04\x00\x02hi", 5)),
       ParseStatus::kHeader, "10.0.0.1:12345", "192.168.1.2:443", 33},
      {"v2 local", V2(0x20, 0x00, ""), ParseStatus::kHeader, "", "", 16, true},
      {"v2 local with block", V2(0x20, 0x11, kV4Block), ParseStatus::kHeader, "", "", 28, true},
      {"v2 unix", V2(0x21, 0x31, std::string(216, 'x')), ParseStatus::kHeader, "", "", 232, true},
      {"v2 short unix", V2(0x21, 0x31, std::string(10, 'x')), ParseStatus::kInvalid},
      {"v2 unspec", V2(0x21, 0x00, ""), ParseStatus::kHeader, "", "", 16, true},
      {"v2 short block", V2(0x21, 0x11, kV4Block.substr(0, 11)), ParseStatus::kInvalid},
      {"v2 version 1", V2(0x11, 0x11, kV4Block), ParseStatus::kInvalid},
      {"v2 command 2", V2(0x22, 0x11, kV4Block), ParseStatus::kInvalid},
      {"v2 family 4", V2(0x21, 0x41, kV4Block), ParseStatus::kInvalid},
      {"v2 transport 3", V2(0x21, 0x13, kV4Block), ParseStatus::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(Bytes(c.input));
    ASSERT_EQ(r.status, c.status) << r.error.message();
    if (c.status == ParseStatus::kInvalid) {
      // rfind with position 0 can only match at the start, so a result of 0 means the message
      // begins with the prefix.
      EXPECT_EQ(r.error.message().rfind("proxy protocol: ", 0), 0u) << r.error.message();
    }
    if (c.status != ParseStatus::kHeader) continue;
    EXPECT_EQ(r.header.length, c.length);
    EXPECT_EQ(r.header.local, c.local);
    if (!c.local) {
      EXPECT_EQ(r.header.source.ToString(), c.source);
      EXPECT_EQ(r.header.destination.ToString(), c.destination);
      EXPECT_TRUE(r.header.source.addr.Is4() || !r.header.source.addr.Is4In6());
    }
  }
}

// Every strict prefix of a header asks for more bytes, and the whole parses the same however
// the bytes arrived.
TEST(ProxyProtoHeaderTest, PrefixesNeedMore) {
  // The version 2 header with a TLV declares 12 + 4 = 16 block bytes, so its 28-byte prefix, which
  // already holds both addresses and ports, must still give kNeedMore.
  const std::vector<std::string> headers = {
      "PROXY TCP4 10.0.0.1 192.168.1.2 12345 443\r\n",
      "PROXY UNKNOWN\r\n",
      V2(0x21, 0x11, kV4Block + std::string("\x04\x00\x01z", 4)),
      V2(0x20, 0x00, ""),
  };
  for (const auto& h : headers) {
    // Starts at 0 because a reader may call Parse before it has any bytes, as ReadHeader does.
    for (size_t n = 0; n < h.size(); ++n) {
      auto r = Parse(Bytes(h.substr(0, n)));
      EXPECT_EQ(r.status, ParseStatus::kNeedMore) << "prefix " << n << " of " << h.size();
    }
    auto whole = Parse(Bytes(h));
    ASSERT_EQ(whole.status, ParseStatus::kHeader);
    EXPECT_EQ(whole.header.length, h.size());
  }
}

TEST(ProxyProtoHeaderTest, FormatRoundTrips) {
  Header h;
  h.network = "tcp";
  h.source = Destination(IPAddr::V4(10, 0, 0, 1), 1234);
  h.destination = Destination(IPAddr::V4(127, 0, 0, 1), 80);
  for (int version : {1, 2}) {
    h.version = version;
    auto bytes = Format(h);
    ASSERT_TRUE(bytes.ok());
    auto r = Parse(*bytes);
    ASSERT_EQ(r.status, ParseStatus::kHeader);
    EXPECT_EQ(r.header.version, version);
    EXPECT_EQ(r.header.source, h.source);
    EXPECT_EQ(r.header.destination, h.destination);
    EXPECT_EQ(r.header.length, bytes->size());
  }
  Header local;
  local.version = 1;
  local.local = true;
  auto unknown = Format(local).value();
  EXPECT_EQ(std::string(unknown.begin(), unknown.end()), "PROXY UNKNOWN\r\n");
  // Mixed families go out as IPv6 and read back as they were.
  h.version = 1;
  // The source is still IPv4 from above, so this makes the pair mixed.
  h.destination = Destination(ParseAddr("::1").value(), 80);
  auto mixed = Format(h).value();
  EXPECT_EQ(std::string(mixed.begin(), mixed.end()), "PROXY TCP6 ::ffff:10.0.0.1 ::1 1234 80\r\n");
  EXPECT_EQ(Parse(mixed).header.source, h.source);
  // A host name is not an IP address, so Format has nothing to write and must return an error.
  h.destination = Destination("example.com", 80);
  EXPECT_FALSE(Format(h).ok());
}

}  // namespace
}  // namespace tarvex::common::proxyproto
