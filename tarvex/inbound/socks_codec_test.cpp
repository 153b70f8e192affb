/*
 * Checks the SOCKS codec against messages spelled out byte by byte, in both directions. Stream
 * messages go through ExpectPrefixesNeedMore, which feeds a parser each shorter piece and then the
 * whole with bytes behind it; field values and refused input are checked separately. Datagrams
 * have their own test, since for them a short piece is invalid and not a reason to wait.
 */
#include "tarvex/inbound/socks_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvex::inbound {
namespace {

// The span points into the string, so a temporary may be passed only where the parse ends within
// the same full expression. Messages with NUL bytes need a string built with an explicit length,
// because a plain literal would end at the first NUL.
std::span<const uint8_t> B(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string S(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Every strict prefix of a whole message needs more bytes; the whole parses and takes exactly
// its own bytes, also with more behind it.
template <class Parse>
void ExpectPrefixesNeedMore(Parse parse, const std::string& message) {
  // Starts at length 0, so the empty input is covered as well.
  for (size_t n = 0; n < message.size(); ++n) {
    auto r = parse(B(message.substr(0, n)));
    EXPECT_EQ(r.status, ParseStatus::kNeedMore) << "prefix " << n;
  }
  auto whole = parse(B(message + "extra"));
  ASSERT_EQ(whole.status, ParseStatus::kDone) << whole.error.message();
  EXPECT_EQ(whole.consumed, message.size());
}

TEST(SocksCodecTest, Socks4Requests) {
  // 13 bytes: 8 fixed, 4 for "user" and its NUL. The port bytes 00 50 are 80.
  const std::string v4("\x04\x01\x00\x50\x7f\x00\x00\x01user\x00", 13);
  ExpectPrefixesNeedMore(ParseSocks4Request, v4);
  auto r = ParseSocks4Request(B(v4));
  EXPECT_EQ(r.value.command, kCommandConnect);
  EXPECT_EQ(r.value.destination.ToString(), "127.0.0.1:80");
  EXPECT_EQ(r.value.user_id, "user");

  const std::string v4a(std::string("\x04\x01\x01\xbb\x00\x00\x00\x07\x00", 9) + "example.com" +
                        std::string(1, '\0'));
  ExpectPrefixesNeedMore(ParseSocks4Request, v4a);
  r = ParseSocks4Request(B(v4a));
  EXPECT_EQ(r.value.destination.ToString(), "example.com:443");
  EXPECT_EQ(r.value.user_id, "");

  // A 4a host that is an address text becomes an address.
  r =
      ParseSocks4Request(B(std::string("\x04\x01\x00\x50\x00\x00\x00\x01\x00"
                                       "10.0.0.1\x00",
                                       18)));
  ASSERT_EQ(r.status, ParseStatus::kDone);
  EXPECT_TRUE(r.value.destination.IsIP());

  // The long texts hold 300 bytes and no NUL, so they must fail by length and not ask for more.
  // The blank host's literal is split after \x00, because the hex escape would otherwise take in
  // the letter "a".
  const std::vector<std::pair<const char*, std::string>> invalid = {
      {"version", std::string("\x05\x01\x00\x50\x7f\x00\x00\x01\x00", 9)},
      {"long user", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01", 8) + std::string(300, 'u')},
      {"long host", std::string("\x04\x01\x00\x50\x00\x00\x00\x01\x00", 9) + std::string(300, 'h')},
      {"empty host", std::string("\x04\x01\x00\x50\x00\x00\x00\x01\x00\x00", 10)},
      {"host with blank", std::string("\x04\x01\x00\x50\x00\x00\x00\x01\x00"
                                      "a b\x00",
                                      13)},
  };
  for (const auto& [name, bytes] : invalid) {
    EXPECT_EQ(ParseSocks4Request(B(bytes)).status, ParseStatus::kInvalid) << name;
  }
}

TEST(SocksCodecTest, Socks5Messages) {
  ExpectPrefixesNeedMore(ParseSocks5Greeting, std::string("\x05\x02\x00\x02", 4));
  EXPECT_EQ(ParseSocks5Greeting(B(std::string("\x05\x02\x00\x02", 4))).value.methods,
            (std::vector<uint8_t>{0, 2}));
  // A single wrong version byte must be refused at once, although the message is far from whole.
  EXPECT_EQ(ParseSocks5Greeting(B("\x04")).status, ParseStatus::kInvalid);

  // The name length is 4 and the password length 7, which makes 14 bytes in all.
  const std::string userpass = std::string("\x01\x04user\x07", 7) + "pw-7f3a";
  ExpectPrefixesNeedMore(ParseSocks5UserPass, userpass);
  auto up = ParseSocks5UserPass(B(userpass));
  EXPECT_EQ(up.value.username, "user");
  EXPECT_EQ(up.value.password, "pw-7f3a");
  EXPECT_EQ(ParseSocks5UserPass(B("\x02")).status, ParseStatus::kInvalid);

  struct Case {
    std::string bytes;
    std::string destination;
  };
  // The domain's length byte 0b is 11, for "example.com". In the third case 15 zero bytes and a 01
  // make ::1, followed by port 00 35, which is 53.
  const std::vector<Case> requests = {
      {std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x90", 10), "127.0.0.1:8080"},
      {std::string("\x05\x01\x00\x03\x0b", 5) + "example.com" + std::string("\x01\xbb", 2),
       "example.com:443"},
      {std::string("\x05\x03\x00\x04", 4) + std::string(15, '\0') + std::string("\x01\x00\x35", 3),
       "[::1]:53"},
      // IPv4-mapped IPv6 is taken as IPv4.
      {std::string("\x05\x01\x00\x04", 4) + std::string(10, '\0') +
           std::string("\xff\xff\x0a\x00\x00\x01\x00\x50", 8),
       "10.0.0.1:80"},
  };
  for (const auto& c : requests) {
    ExpectPrefixesNeedMore(ParseSocks5Request, c.bytes);
    EXPECT_EQ(ParseSocks5Request(B(c.bytes)).value.destination.ToString(), c.destination);
  }
  auto bad_type = ParseSocks5Request(B(std::string("\x05\x01\x00\x05\x00", 5)));
  ASSERT_EQ(bad_type.status, ParseStatus::kInvalid);
  // The error must still match after wrapping, since the server picks its reply code by it.
  EXPECT_TRUE(bad_type.error.Is(ErrAddressTypeNotSupported()));
  // The message is complete, with domain length 0 and port 80, so only the host check can refuse
  // it.
  EXPECT_EQ(ParseSocks5Request(B(std::string("\x05\x01\x00\x03\x00\x00\x50", 7))).status,
            ParseStatus::kInvalid);  // empty domain
}

TEST(SocksCodecTest, DatagramsAndReplies) {
  // The header takes 10 bytes: three leading ones, the type, four for the address and two for the
  // port. Every cut below 10 must therefore be invalid.
  std::string datagram = std::string("\x00\x00\x00\x01\x08\x08\x08\x08\x00\x35", 10) + "query";
  auto d = ParseSocks5Datagram(B(datagram));
  ASSERT_EQ(d.status, ParseStatus::kDone);
  EXPECT_EQ(d.value.destination.ToString(), "8.8.8.8:53");
  EXPECT_EQ(d.value.header_length, 10u);
  EXPECT_EQ(d.value.fragment, 0);
  for (size_t n = 0; n < 10; ++n) {
    EXPECT_EQ(ParseSocks5Datagram(B(datagram.substr(0, n))).status, ParseStatus::kInvalid) << n;
  }
  // The header we write reads back as written.
  auto header = Socks5DatagramHeader(Destination("dns.example", 53));
  auto back = ParseSocks5Datagram(header);
  ASSERT_EQ(back.status, ParseStatus::kDone);
  EXPECT_EQ(back.value.destination.ToString(), "dns.example:53");
  // 256 is the first length that does not fit the single length byte.
  EXPECT_TRUE(Socks5DatagramHeader(Destination(std::string(256, 'a'), 1)).empty());

  // Port 1080 is 04 38 in big-endian order.
  EXPECT_EQ(S(Socks5Reply(kReplySuccess, Destination(IPAddr::V4(127, 0, 0, 1), 1080))),
            std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10));
  EXPECT_EQ(S(Socks5Reply(kReplyCommandNotSupported, Destination())),
            std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  EXPECT_EQ(S(Socks4Reply(kSocks4Granted, Destination(IPAddr::V4(127, 0, 0, 1), 1080))),
            std::string("\x00\x5a\x04\x38\x7f\x00\x00\x01", 8));
  // The IPv6 address is written as zeros, but the port is kept.
  EXPECT_EQ(S(Socks4Reply(kSocks4Rejected, Destination(ParseAddr("::1").value(), 1))),
            std::string("\x00\x5b\x00\x01\x00\x00\x00\x00", 8));
}

}  // namespace
}  // namespace tarvex::inbound
