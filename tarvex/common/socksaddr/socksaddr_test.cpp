/*
 * Checks the address codec from both sides: fixed wire bytes against Append, Write, Size, Decode
 * and Parse, and the coroutine Read against an in-memory source. WireCases supplies the valid
 * addresses for the round-trip test and, with the type bytes swapped, for the test of the second
 * format. ReadFrom drives Read to completion and reports the bytes consumed, which shows that
 * nothing behind an address is taken.
 */
#include "tarvex/common/socksaddr/socksaddr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex/common/binary.h"
#include "tarvex/common/socksaddr/read.h"

namespace tarvex::common::socksaddr {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

// The form of the UDP-over-TCP datagrams: other type bytes, addresses read as they stand.
constexpr Format kOwnForm{.ipv4 = 0, .fqdn = 2, .ipv6 = 1, .unmap = false};

// Reads `wire` through `Read`, with a source that hands out the bytes in order and fails with
// "unexpected EOF" once they are used up; also reports how many bytes were taken.
std::pair<Result<Destination>, size_t> ReadFrom(const Bytes& wire, const Format& format) {
  // Everything runs on this thread: co_spawn queues the coroutine, run() returns once it has
  // finished, and only then is the future read, so get() does not block. The lambda and its
  // counter are locals that outlive the coroutine, as Read requires of its source.
  asio::io_context io;
  size_t at = 0;
  auto read_full = [&](std::span<uint8_t> dst) -> asio::awaitable<Status> {
    // All or nothing: a request larger than the remainder consumes no bytes, so the counter stays
    // at the end of the last request that succeeded. It never passes wire.size(), which keeps the
    // subtraction from wrapping.
    if (wire.size() - at < dst.size()) co_return common::ErrUnexpectedEOF();
    std::memcpy(dst.data(), wire.data() + at, dst.size());
    at += dst.size();
    co_return Ok();
  };
  auto result = asio::co_spawn(io, Read(read_full, format), asio::use_future);
  io.run();
  return {result.get(), at};
}

struct WireCase {
  Destination dest;
  Bytes wire;  // in the SOCKS type bytes
};

// The second case is an IPv4-mapped address whose wire form is plain IPv4. Ports are big-endian:
// 443 is {1, 187}, as 1 * 256 + 187, and 8080 is {0x1f, 0x90}.
std::vector<WireCase> WireCases() {
  return {
      {Destination(IPAddr::V4(1, 2, 3, 4), 80), {1, 1, 2, 3, 4, 0, 80}},
      {Destination(ParseAddr("::ffff:1.2.3.4").value(), 443), {1, 1, 2, 3, 4, 1, 187}},
      {Destination(ParseAddr("2001:db8::1").value(), 53),
       {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}},
      {Destination("a.test", 8080), {3, 6, 'a', '.', 't', 'e', 's', 't', 0x1f, 0x90}},
  };
}

TEST(SocksAddressTest, RoundTripsEveryForm) {
  const auto cases = WireCases();
  for (const auto& c : cases) {
    Bytes out;
    ASSERT_TRUE(Append(out, c.dest).ok());
    EXPECT_EQ(out, c.wire) << c.dest.ToString();
    EXPECT_EQ(Size(c.dest), c.wire.size());
    auto parsed = Parse(c.wire);
    ASSERT_TRUE(parsed.ok());
    // The mapped case does not come back as it went in: it was written as IPv4, so the expectation
    // is unmapped as well.
    Destination expected = c.dest.IsIP() ? Destination(c.dest.addr.Unmap(), c.dest.port) : c.dest;
    EXPECT_EQ(parsed->first, expected);
    EXPECT_EQ(parsed->second, c.wire.size());
    // Every proper prefix asks for more.
    for (size_t n = 0; n < c.wire.size(); ++n) {
      auto short_parse = Parse(std::span(c.wire).first(n));
      EXPECT_EQ(short_parse.error().message(), "unexpected EOF") << n;
    }
  }
}

TEST(SocksAddressTest, RefusesBadAddresses) {
  Bytes out;
  // 256 is the first length that does not fit the length byte.
  EXPECT_EQ(Append(out, Destination(std::string(256, 'a'), 1)).error().message(),
            "domain name too long: 256");
  // Append has to undo its resize when Write fails.
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(Append(out, Destination()).error().message(), "invalid destination");
  // The type byte is judged before the length, so this is not reported as an unexpected EOF.
  EXPECT_EQ(Parse(Bytes{9, 0, 0}).error().message(), "unknown address type: 9");
  // A complete address of 4 bytes with port 1, so the empty name is the only thing left to refuse.
  EXPECT_EQ(Parse(Bytes{3, 0, 0, 1}).error().message(), "empty domain name");
}

TEST(SocksAddressTest, LongestDomainAndWhatFollowsTheAddress) {
  Destination longest(std::string(kMaxDomainLength, 'x'), 65535);
  Bytes out = {0xaa};
  ASSERT_TRUE(Append(out, longest).ok());
  // kMaxSize is 1 + 1 + 255 + 2 = 259, plus the byte that was there before.
  EXPECT_EQ(out.size(), 1 + kMaxSize);
  EXPECT_EQ(out[0], 0xaa);  // appended behind what was there
  out.push_back(0xbb);      // payload behind the address is not taken
  auto parsed = Parse(std::span(out).subspan(1));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->first, longest);
  EXPECT_EQ(parsed->second, kMaxSize);

  uint8_t at[kMaxSize];
  auto written = Write(at, longest);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, kMaxSize);
  // Write into a buffer of exactly kMaxSize bytes must give the same bytes as Append, compared
  // past the leading 0xaa.
  EXPECT_TRUE(std::equal(at, at + kMaxSize, out.begin() + 1));
}

// One type byte settles the size of an IP address: 1 + 4 + 2 = 7 or 1 + 16 + 2 = 19. A domain
// needs its length byte as well, so {3} reports 0 and {3, 5, 'a'} reports 2 + 5 + 2 = 9. A
// zero-length domain is kDone here; refusing it is left to Parse.
TEST(SocksAddressTest, DecodeReportsSizeAsSoonAsKnown) {
  struct Case {
    Bytes data;
    Decoded::Status status;
    size_t size;
  } cases[] = {
      {{}, Decoded::Status::kNeedMore, 0},
      {{1}, Decoded::Status::kNeedMore, 7},
      {{4, 0}, Decoded::Status::kNeedMore, 19},
      {{3}, Decoded::Status::kNeedMore, 0},
      {{3, 5, 'a'}, Decoded::Status::kNeedMore, 9},
      {{3, 0, 0, 7}, Decoded::Status::kDone, 4},
      {{0}, Decoded::Status::kUnknownType, 0},
      {{2, 1, 2, 3, 4, 5, 6}, Decoded::Status::kUnknownType, 0},
  };
  for (const auto& c : cases) {
    Decoded d = Decode(c.data);
    EXPECT_EQ(d.status, c.status) << ::testing::PrintToString(c.data);
    EXPECT_EQ(d.size, c.size) << ::testing::PrintToString(c.data);
  }
  // The domain text and the address come as they stand on the wire.
  Bytes literal = {3, 7, '1', '.', '2', '.', '3', '.', '4', 0, 80};
  Decoded d = Decode(literal);
  // Text that looks like an IPv4 address stays a domain, because the family comes from the type
  // byte alone.
  EXPECT_EQ(d.family, Family::kFqdn);
  EXPECT_EQ(d.domain, "1.2.3.4");
  EXPECT_EQ(d.port, 80);
  Bytes mapped = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 9, 8, 7, 6, 0, 1};
  EXPECT_EQ(Decode(mapped).addr, ParseAddr("::ffff:9.8.7.6").value());
  // Same bytes as above, but the default format has unmap set, so Parse yields the IPv4 address.
  EXPECT_EQ(Parse(mapped)->first, Destination(IPAddr::V4(9, 8, 7, 6), 1));
}

TEST(SocksAddressTest, OtherTypeBytes) {
  // The same addresses with the other form's type byte in front.
  for (auto c : WireCases()) {
    // Maps the SOCKS type bytes to those of kOwnForm: 1 to 0 (IPv4), 4 to 1 (IPv6) and 3 to 2
    // (domain).
    c.wire[0] = c.wire[0] == 1 ? 0 : c.wire[0] == 4 ? 1 : 2;
    Bytes out;
    ASSERT_TRUE(Append(out, c.dest, kOwnForm).ok());
    EXPECT_EQ(out, c.wire) << c.dest.ToString();
    // Still unmapped although kOwnForm has unmap off: Append wrote the mapped address as IPv4, so
    // there is nothing mapped left to read.
    Destination expected = c.dest.IsIP() ? Destination(c.dest.addr.Unmap(), c.dest.port) : c.dest;
    EXPECT_EQ(Parse(c.wire, kOwnForm)->first, expected);
    EXPECT_EQ(SizeFromPrefix(c.wire, kOwnForm), c.wire.size());
  }
  // 3 and 4 are valid in kSocks5 but belong to no family here, so the format passed in must be the
  // one consulted.
  EXPECT_EQ(Parse(Bytes{3, 0, 0, 1}, kOwnForm).error().message(), "unknown address type: 3");
  EXPECT_EQ(SizeFromPrefix(Bytes{4}, kOwnForm), 0u);
  // Without unmapping an IPv4-mapped address reads as it came.
  Bytes mapped = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 9, 8, 7, 6, 0, 1};
  EXPECT_EQ(Parse(mapped, kOwnForm)->first.addr, ParseAddr("::ffff:9.8.7.6").value());
}

TEST(SocksAddressTest, ReadTakesExactlyTheAddress) {
  struct Case {
    Bytes wire;
    Format format;
    std::string result;  // the destination, or the error
    // Bytes consumed by the requests that succeeded. For {1, 1, 2, 3, 4, 0} that is 1: after the
    // type byte Read asks for the remaining 6 bytes at once, only 5 are left, and the source gives
    // none. For {3, 4, 'a', 'b'} it is 2, the type and length bytes.
    size_t taken;
  } cases[] = {
      {{1, 1, 2, 3, 4, 0, 80, 0xee}, kSocks5, "1.2.3.4:80", 7},
      {{3, 6, 'a', '.', 't', 'e', 's', 't', 0x1f, 0x90, 0xee}, kSocks5, "a.test:8080", 10},
      {{4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53},
       kSocks5,
       "[2001:db8::1]:53",
       19},
      {{2, 1, 'h', 0, 1}, kOwnForm, "h:1", 5},
      // Failures stop the read where they are found.
      {{9, 1, 2, 3}, kSocks5, "unknown address type: 9", 1},
      {{3, 0, 0, 80}, kSocks5, "empty domain name", 2},
      {{}, kSocks5, "unexpected EOF", 0},
      {{3}, kSocks5, "unexpected EOF", 1},
      {{3, 4, 'a', 'b'}, kSocks5, "unexpected EOF", 2},
      {{1, 1, 2, 3, 4, 0}, kSocks5, "unexpected EOF", 1},
  };
  for (const auto& c : cases) {
    auto [result, taken] = ReadFrom(c.wire, c.format);
    // Successes and failures share one text column, so a wrong outcome shows up as a differing
    // string.
    EXPECT_EQ(result.ok() ? result->ToString() : result.error().message(), c.result)
        << ::testing::PrintToString(c.wire);
    EXPECT_EQ(taken, c.taken) << ::testing::PrintToString(c.wire);
  }
  // Read and Parse agree on every address Append writes.
  for (const auto& dest : {Destination(ParseAddr("::ffff:1.2.3.4").value(), 1),
                           Destination(std::string(kMaxDomainLength, 'd'), 2)}) {
    Bytes wire;
    ASSERT_TRUE(Append(wire, dest).ok());
    auto [read, taken] = ReadFrom(wire, kSocks5);
    ASSERT_TRUE(read.ok());
    // The 255-byte name fills Read's fixed buffer to its last byte, and the mapped address checks
    // that both readers return the same IPv4 destination.
    EXPECT_EQ(*read, Parse(wire)->first);
    EXPECT_EQ(taken, wire.size());
  }
}

}  // namespace
}  // namespace tarvex::common::socksaddr
