/*
 * Feeds hand-built bytes to each protocol sniffer and checks the record it fills in or the error
 * it returns. Small builders produce the TLS, DNS, STUN, uTP, tracker, DTLS and QUIC input, mostly
 * for tables of named cases. Most cases run through Sniff, which prefills the record with marker
 * values, so a test can tell a field the sniffer wrote from one it left alone. The last tests hand
 * packets to PeekPacket, where the order of the list and the joined errors matter. The QUIC
 * samples are read by relative path, so the tests must run from the directory that contains
 * quicinitial/testdata.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "tarvex/common/ja3/hello_builder.h"
#include "tarvex/common/sniff/quicinitial/quic_initial.h"
#include "tarvex/common/sniff/sniff.h"
#include "tarvex/dns/message/message.h"
#include "tarvex/testing/bytes_test_support.h"

namespace tarvex::common::sniff {
namespace {

using Bytes = std::vector<uint8_t>;
using adapter::InboundContext;

// A literal passed here ends at its first zero byte, because string_view measures it like a C
// string. Input with zero bytes inside has to come as a std::string with an explicit length or as
// a Bytes list.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Braces and parentheses mean different things in the parts: {19} is a single byte of value 19,
// while Bytes(8, 0) is eight zero bytes.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

using tarvex::testing::FromHex;

// The first bytes of `b`, all but `drop` of them.
Bytes DropLast(Bytes b, size_t drop) {
  // `drop` must not exceed the size, since the unsigned subtraction would wrap to a huge length.
  b.resize(b.size() - drop);
  return b;
}

// Tests the error's code instead of its text. The sniffers promise this code for TLS records that
// are not a ClientHello and for malformed HTTP heads.
bool IsInvalid(const Error& e) { return e.Is(std::make_error_code(std::errc::invalid_argument)); }

// Runs `sniffer` on a record that already carries values, so that a failure can be checked
// to leave them alone.
struct Outcome {
  Status status;
  // A copy of the record taken after the sniffer ran.
  InboundContext md;
  // Covers `protocol`, `domain` and `client` only; a change to `sniff_context` does not show here.
  bool unchanged = false;
};
template <class F>
Outcome Sniff(F sniffer, const Bytes& data) {
  InboundContext md;
  md.protocol = "before";
  md.domain = "before.test";
  md.client = "before-client";
  // Braced initialisation evaluates its elements from left to right, so the sniffer has finished
  // with `md` before `md` is copied into the outcome. A call with parentheses would not guarantee
  // that order.
  Outcome o{sniffer(Context(), md, data), md};
  o.unchanged =
      md.protocol == "before" && md.domain == "before.test" && md.client == "before-client";
  return o;
}

// A browser-like hello with or without a server name.
ja3::HelloBuilder Hello(const std::string& sni) {
  ja3::HelloBuilder b;
  // With an empty name ServerName is not called at all, which gives the hello whose expected
  // domain is empty.
  if (!sni.empty()) b.ServerName(sni);
  b.SupportedGroups({29, 23, 24})
      .PointFormats({0})
      .SignatureAlgorithms({0x0403, 0x0804, 0x0401})
      .SupportedVersions({0x0304, 0x0303})
      .Extension(51, Bytes(38, 7));
  // The builder itself is returned, so a caller can still add extensions and then choose the bare
  // message with Handshake() or the framed one with Record().
  return b;
}

// The handshake message of `hello` cut into records with fragments of the given sizes (the
// last one takes the rest).
Bytes Records(const Bytes& message, std::vector<size_t> sizes, uint8_t type = 22) {
  Bytes out;
  size_t pos = 0;
  // Runs until the message is used up, so an empty `sizes` gives one record with everything. Sizes
  // {2, 1, 30} give fragments of 2, 1 and 30 bytes and a fourth with the rest.
  for (size_t i = 0; pos < message.size(); ++i) {
    // The minimum keeps a size larger than what is left from reading past the end of the message.
    size_t n = i < sizes.size() ? std::min(sizes[i], message.size() - pos) : message.size() - pos;
    // Five-byte record header: type, version 3.1, then the fragment length with the high byte
    // first. A fragment of 16384 bytes is written as 40 00. A length above 65535 would lose its
    // upper bits.
    out.insert(out.end(),
               {type, 0x03, 0x01, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    out.insert(out.end(), message.begin() + pos, message.begin() + pos + n);
    pos += n;
  }
  return out;
}

// However the message is cut, the result must be the same as for one record. With sizes {2, 1, 30}
// even the four-byte handshake header is spread over three records, so the sniffer has to join
// fragments before it can read the message length.
TEST(TLSClientHelloTest, RecognisesHellosInOneOrSeveralRecords) {
  const Bytes message = Hello("sni.test").Handshake();
  // A hello too large for one record, as clients with post-quantum key shares send.
  const Bytes large = Hello("large.test").Extension(21, Bytes(20000, 0)).Handshake();
  struct Case {
    const char* name;
    Bytes data;
    const char* domain;
  } cases[] = {
      {"one record", Hello("sni.test").Record(), "sni.test"},
      {"no server name", Hello("").Record(), ""},
      {"header split across records", Records(message, {2, 1, 30}), "sni.test"},
      {"one byte per record", Records(message, std::vector<size_t>(message.size(), 1)), "sni.test"},
      {"larger than a record", Records(large, {16384}), "large.test"},
      {"bytes after the hello", Cat({Hello("sni.test").Record(), B("\x14\x03\x03\x00\x01\x01")}),
       "sni.test"},
  };
  for (const auto& c : cases) {
    Outcome o = Sniff(TLSClientHello, c.data);
    ASSERT_TRUE(o.status.ok()) << c.name << ": " << o.status.error().message();
    EXPECT_EQ(o.md.protocol, "tls") << c.name;
    EXPECT_EQ(o.md.domain, c.domain) << c.name;
    // The TLS sniffer does not write `client`, so the marker must survive a success.
    EXPECT_EQ(o.md.client, "before-client") << c.name;
  }
}

// Cuts fall inside a record header, inside a fragment and exactly between two records, and n = 0
// covers empty input. In the split version the first record holds 3 bytes, so the last byte of the
// four-byte handshake header sits in the second record.
TEST(TLSClientHelloTest, EveryPrefixOfAHelloAsksForMoreBytes) {
  const Bytes message = Hello("sni.test").Handshake();
  for (const Bytes& full : {Hello("sni.test").Record(), Records(message, {3, 50, 7})}) {
    for (size_t n = 0; n < full.size(); ++n) {
      Outcome o = Sniff(TLSClientHello, Bytes(full.begin(), full.begin() + n));
      ASSERT_FALSE(o.status.ok()) << n;
      EXPECT_TRUE(o.status.error().Is(ErrSniffEOF())) << n << ": " << o.status.error().message();
      EXPECT_TRUE(o.unchanged);
    }
  }
}

TEST(TLSClientHelloTest, RefusesWhatIsNotAClientHello) {
  const Bytes message = Hello("sni.test").Handshake();
  Bytes server_hello = message;
  // Byte 0 of a handshake message is its type; 2 is a ServerHello, where a ClientHello has 1.
  server_hello[0] = 2;
  Bytes second_not_handshake = Records(message, {10});
  // The first record takes 5 header bytes and 10 fragment bytes, so index 15 is the type byte of
  // the second record. 23 turns it into application data.
  second_not_handshake[5 + 10] = 23;
  Bytes bad_hello = message;
  // Offset 4 comes right after the one-byte type and the three-byte length.
  bad_hello[4] = 0x7f;  // client version
  struct Case {
    const char* name;
    Bytes data;
    const char* error;
  } cases[] = {
      {"http", B("GET / HTTP/1.1\r\n\r\n"), "tls: first record does not look like a TLS handshake"},
      {"alert record", Records(message, {}, 21),
       "tls: first record does not look like a TLS handshake"},
      {"version of another protocol", Cat({Bytes{22, 0x16, 0x03, 0x00, 0x10}, Bytes(16, 0)}),
       "tls: first record does not look like a TLS handshake"},
      {"oversized record", Cat({Bytes{22, 3, 1, 0x40, 0x01}, Bytes(0x4001, 0)}),
       "tls: oversized record"},
      {"empty record", Cat({Bytes{22, 3, 1, 0, 0}, Records(message, {})}),
       "tls: empty handshake record"},
      {"application data inside the hello", second_not_handshake,
       "tls: unexpected record type inside the ClientHello"},
      {"server hello", Records(server_hello, {}),
       "tls: first handshake message is not a ClientHello"},
      {"server hello in pieces", Records(server_hello, {4}),
       "tls: first handshake message is not a ClientHello"},
      {"bad client version", Records(bad_hello, {}),
       "tls: bad ClientHello: version check 2 failed"},
  };
  // The exact text is compared because it shows which check refused the input. A different refusal
  // would otherwise pass unnoticed.
  for (const auto& c : cases) {
    Outcome o = Sniff(TLSClientHello, c.data);
    ASSERT_FALSE(o.status.ok()) << c.name;
    EXPECT_EQ(o.status.error().message(), c.error) << c.name;
    EXPECT_TRUE(o.unchanged) << c.name;
  }
  // A handshake message that claims more than any ClientHello needs is refused before its bytes
  // arrive.
  Bytes huge = {1, 0x10, 0, 0};
  // The length field 10 00 00 claims 1,048,576 bytes while the record carries only the four header
  // bytes. Without a size limit this would look like an incomplete hello and ask for more bytes.
  Outcome o = Sniff(TLSClientHello, Records(huge, {}));
  EXPECT_EQ(o.status.error().message(), "tls: ClientHello too large");
  // The table compares texts only, so the error code is checked here once.
  EXPECT_TRUE(IsInvalid(Sniff(TLSClientHello, B("SSH-2.0-x\r\n")).status.error()));
}

// An absolute target or a CONNECT authority wins over the Host field, and the first Host field
// wins over later ones. "http:/relative" has no authority, so its host comes from the field.
TEST(HTTPHostTest, TakesTheHostWithoutItsPort) {
  const std::string long_cookie = "Cookie: " + std::string(6000, 'c') + "\r\n";
  // Addresses are rewritten in canonical form but names keep their case: "[2001:DB8::1]:80"
  // becomes "2001:db8::1", while "Mixed.Case.test" stays as it is. The unbracketed "2001:db8:0::1"
  // is taken as a whole address, not as a host with port 1. A head without any Host field still
  // succeeds, and the empty domain replaces the marker.
  struct Case {
    std::string head;
    const char* domain;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h.test:8080\r\n\r\n", "h.test"},
      {"GET / HTTP/1.1\r\nUser-Agent: x\r\nhost:\th.test \r\nHost: second.test\r\n\r\n", "h.test"},
      {"GET / HTTP/1.1\nHost: lf.test\n\n", "lf.test"},
      {"GET http://user:pw@abs.test:81/p?q HTTP/1.1\r\nHost: other.test\r\n\r\n", "abs.test"},
      {"GET http:/relative HTTP/1.1\r\nHost: field.test\r\n\r\n", "field.test"},
      {"CONNECT c.test:443 HTTP/1.1\r\nHost: other.test\r\n\r\n", "c.test"},
      {"OPTIONS * HTTP/1.1\r\nHost: star.test\r\n\r\n", "star.test"},
      {"GET / HTTP/1.1\r\nHost: [2001:DB8::1]:80\r\n\r\n", "2001:db8::1"},
      {"GET / HTTP/1.1\r\nHost: [::ffff:1.2.3.4]\r\n\r\n", "::ffff:1.2.3.4"},
      {"GET / HTTP/1.1\r\nHost: 2001:db8:0::1\r\n\r\n", "2001:db8::1"},
      {"GET / HTTP/1.1\r\nHost: 192.168.0.1:80\r\n\r\n", "192.168.0.1"},
      {"GET / HTTP/1.1\r\nHost: Mixed.Case.test\r\n\r\n", "Mixed.Case.test"},
      {"GET / HTTP/1.1\r\nHost:\r\n folded.test\r\n\r\n", "folded.test"},
      {"GET / HTTP/1.0\r\n\r\n", ""},
      {"POST /upload HTTP/1.1\r\nHost: body.test\r\nContent-Length: 5\r\n\r\nhello", "body.test"},
      // A head larger than one small read buffer.
      {"GET / HTTP/1.1\r\n" + long_cookie + "Host: big.test\r\n\r\n", "big.test"},
  };
  for (const auto& c : cases) {
    Outcome o = Sniff(HTTPHost, B(c.head));
    ASSERT_TRUE(o.status.ok()) << c.head << ": " << o.status.error().message();
    EXPECT_EQ(o.md.protocol, "http") << c.head;
    EXPECT_EQ(o.md.domain, c.domain) << c.head;
  }
}

TEST(HTTPHostTest, RefusesMalformedAndIncompleteHeads) {
  const std::string full = "GET / HTTP/1.1\r\nHost: h.test\r\n\r\n";
  // The empty line that ends the head is complete only with the last byte, so every shorter prefix
  // is undecided.
  for (size_t n = 0; n < full.size(); ++n) {
    Outcome o = Sniff(HTTPHost, B(full.substr(0, n)));
    ASSERT_FALSE(o.status.ok()) << n;
    EXPECT_TRUE(o.status.error().Is(ErrSniffEOF())) << n << ": " << o.status.error().message();
    EXPECT_TRUE(o.unchanged);
  }
  // Errors are reported as soon as a line is wrong, even before the head is complete: the SSH line
  // has no empty line after it and is still malformed, not ErrSniffEOF. The doubled space in the
  // first case leaves an empty target and "/ HTTP/1.1" as the version, hence the version error.
  struct Case {
    std::string head;
    const char* error;
  } cases[] = {
      {"GET  / HTTP/1.1\r\n\r\n", "http: malformed HTTP version"},
      {"GET /\r\n\r\n", "http: malformed request line"},
      {"GET / HTTP/2.0\r\n\r\n", "http: malformed HTTP version"},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "http: malformed HTTP version"},
      {"G(T / HTTP/1.1\r\n\r\n", "http: invalid method"},
      {"GET /a\x01 HTTP/1.1\r\n\r\n", "http: invalid request target"},
      {"GET example.test/ HTTP/1.1\r\n\r\n", "http: invalid request target"},
      {"GET / HTTP/1.1\r\n Host: h.test\r\n\r\n", "http: malformed first header line"},
      {"GET / HTTP/1.1\r\nHost : h.test\r\n\r\n", "http: malformed header line"},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", "http: malformed header line"},
      {"GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", "http: invalid character in header line"},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", "http: invalid host"},
      {"SSH-2.0-OpenSSH_9.2\r\n", "http: malformed request line"},
      {std::string("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00\n", 11),
       "http: malformed request line"},
  };
  for (const auto& c : cases) {
    Outcome o = Sniff(HTTPHost, B(c.head));
    ASSERT_FALSE(o.status.ok()) << c.head;
    EXPECT_EQ(o.status.error().message(), c.error) << c.head;
    EXPECT_TRUE(IsInvalid(o.status.error())) << c.head;
    EXPECT_TRUE(o.unchanged) << c.head;
  }
}

// Packs an address query with the fixed id 0x1234; the class can be changed to build queries that
// must be refused.
Bytes Query(const std::string& name, uint16_t dns_class = dns::message::kClassIN) {
  auto packed =
      dns::message::Pack(dns::message::NewQuery(0x1234, name, dns::message::kTypeA, dns_class));
  // The ASSERT macros cannot be used in a function that returns a value, so a packing failure is
  // only recorded here and the caller goes on with empty bytes.
  EXPECT_TRUE(packed.ok());
  return packed.value_or({});
}

// Puts the message size in front as two bytes, high byte first: 300 bytes get the prefix 01 2C.
// Messages must stay below 65536 bytes for the prefix to be right.
Bytes LengthPrefixed(const Bytes& msg) {
  return Cat({{static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())}, msg});
}

TEST(DomainNameQueryTest, RecognisesQueriesOfClassIN) {
  Outcome o = Sniff(DomainNameQuery, Query("example.com"));
  ASSERT_TRUE(o.status.ok()) << o.status.error().message();
  EXPECT_EQ(o.md.protocol, "dns");
  EXPECT_EQ(o.md.domain, "before.test");  // the query name is not taken

  // The root name has no labels but still counts as a valid domain name.
  EXPECT_TRUE(Sniff(DomainNameQuery, Query(".")).status.ok());

  dns::message::Message no_question =
      dns::message::NewQuery(1, "example.com", dns::message::kTypeA);
  // Removing the question after building the query leaves a message that packs and parses but
  // gives the sniffer no name to judge.
  no_question.questions.clear();
  const Bytes bad_label = Query("-bad.example");
  struct Case {
    const char* name;
    Bytes packet;
  } refused[] = {
      {"class CH", Query("version.bind", 3)},
      {"no question", dns::message::Pack(no_question).value()},
      {"label starting with a hyphen", bad_label},
      {"only digits", Query("123.456")},
  };
  for (const auto& c : refused) {
    Outcome r = Sniff(DomainNameQuery, c.packet);
    // Plain equality is used here: these messages parse, so the refusal must be the mismatch error
    // itself and not a codec error.
    EXPECT_TRUE(r.status.error() == ErrSniffMismatch())
        << c.name << ": " << r.status.error().message();
    EXPECT_TRUE(r.unchanged);
  }
  // The codec's own failure is passed on.
  Outcome cut = Sniff(DomainNameQuery, Bytes{0x12, 0x34, 0x01});
  EXPECT_FALSE(cut.status.ok());
  // Three bytes cannot hold the twelve-byte DNS header. rfind with position 0 tests whether the
  // text starts with "dns: ", leaving the rest of the codec's wording free.
  EXPECT_EQ(cut.status.error().message().rfind("dns: ", 0), 0u) << cut.status.error().message();
}

TEST(StreamDomainNameQueryTest, ReadsOneLengthPrefixedQuery) {
  const Bytes msg = LengthPrefixed(Query("example.com"));
  Outcome o = Sniff(StreamDomainNameQuery, msg);
  ASSERT_TRUE(o.status.ok()) << o.status.error().message();
  EXPECT_EQ(o.md.protocol, "dns");
  // A pipelined second query changes nothing.
  EXPECT_TRUE(Sniff(StreamDomainNameQuery, Cat({msg, msg})).status.ok());

  // Input too short for the two-byte length is a mismatch here, not ErrSniffEOF.
  EXPECT_TRUE(Sniff(StreamDomainNameQuery, Bytes{}).status.error() == ErrSniffMismatch());
  EXPECT_TRUE(Sniff(StreamDomainNameQuery, Bytes{0}).status.error() == ErrSniffMismatch());
  // A stated length of 0 is refused even though a valid query follows it.
  EXPECT_TRUE(Sniff(StreamDomainNameQuery, Cat({Bytes{0, 0}, Query("a.test")})).status.error() ==
              ErrSniffMismatch());
  // The prefix now states one byte more than is present, which is the case that asks for more
  // data.
  EXPECT_TRUE(Sniff(StreamDomainNameQuery, Bytes(msg.begin(), msg.end() - 1))
                  .status.error()
                  .Is(ErrSniffEOF()));
  // The framing is right here, so the refusal comes from the query's class.
  EXPECT_TRUE(
      Sniff(StreamDomainNameQuery, LengthPrefixed(Query("version.bind", 3))).status.error() ==
      ErrSniffMismatch());
}

TEST(SSHTest, TakesTheClientFromTheIdentificationLine) {
  // An empty client is a success, as "SSH-2.0-" shows, so refusal needs nullptr as its own mark.
  // "SSH-2.0" without the last hyphen is a mismatch and not ErrSniffEOF, and a banner line before
  // the identification is not skipped. "SSH-2.0-cr\r" loses its carriage return although no line
  // feed follows.
  struct Case {
    std::string data;
    const char* client;  // nullptr: not recognised
  } cases[] = {
      {"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n", "OpenSSH_9.2p1 Debian-2+deb12u3"},
      {"SSH-2.0-\r\n", ""},
      {"SSH-2.0-", ""},
      {"SSH-2.0-partial", "partial"},
      {"SSH-2.0-lf\nmore", "lf"},
      {"SSH-2.0-cr\r", "cr"},
      {"SSH-1.99-OpenSSH_3.0\r\n", nullptr},
      {"SSH-2.0", nullptr},
      {"banner\r\nSSH-2.0-x\r\n", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    Outcome o = Sniff(SSH, B(c.data));
    if (c.client == nullptr) {
      EXPECT_TRUE(o.status.error() == ErrSniffMismatch()) << c.data;
      EXPECT_TRUE(o.unchanged) << c.data;
      continue;
    }
    ASSERT_TRUE(o.status.ok()) << c.data;
    EXPECT_EQ(o.md.protocol, "ssh");
    EXPECT_EQ(o.md.client, c.client);
    EXPECT_EQ(o.md.domain, "before.test");
  }
}

TEST(BitTorrentTest, RecognisesThePeerHandshake) {
  // One length byte, 19 characters of text, 8 bytes and 40 bytes: 68 in all.
  const Bytes handshake = Cat({{19}, B("BitTorrent protocol"), Bytes(8, 0), Bytes(40, 0xab)});
  Outcome o = Sniff(BitTorrent, handshake);
  ASSERT_TRUE(o.status.ok());
  EXPECT_EQ(o.md.protocol, "bittorrent");
  // The length byte and the 19 characters are enough; nothing after the first 20 bytes is needed.
  EXPECT_TRUE(Sniff(BitTorrent, Bytes(handshake.begin(), handshake.begin() + 20)).status.ok());

  // Only empty input and a lone 19 are undecided. Once text follows, a name that is cut short
  // counts as a mismatch.
  EXPECT_TRUE(Sniff(BitTorrent, Bytes{}).status.error() == ErrSniffEOF());
  EXPECT_TRUE(Sniff(BitTorrent, Bytes{19}).status.error() == ErrSniffEOF());
  EXPECT_TRUE(Sniff(BitTorrent, Cat({{19}, B("BitTorrent")})).status.error() == ErrSniffMismatch());
  // The comparison respects case, so a capital P is enough to refuse.
  EXPECT_TRUE(Sniff(BitTorrent, Cat({{19}, B("BitTorrent Protocol")})).status.error() ==
              ErrSniffMismatch());
  EXPECT_TRUE(Sniff(BitTorrent, Cat({{18}, B("BitTorrent protocol")})).status.error() ==
              ErrSniffMismatch());
  EXPECT_TRUE(Sniff(BitTorrent, Bytes{19}).unchanged);
}

// A STUN binding request with `attributes` bytes of attributes and a stated length.
Bytes Stun(uint16_t stated, size_t attributes, uint32_t cookie = 0x2112A442) {
  // The stated length is written independently of the attributes, so the two can disagree. Stun(8,
  // 4) has 24 bytes while its header calls for 28 and is refused; Stun(0, 4) has four bytes to
  // spare and is accepted.
  Bytes b = {0x00,
             0x01,
             static_cast<uint8_t>(stated >> 8),
             static_cast<uint8_t>(stated),
             static_cast<uint8_t>(cookie >> 24),
             static_cast<uint8_t>(cookie >> 16),
             static_cast<uint8_t>(cookie >> 8),
             static_cast<uint8_t>(cookie)};
  b.insert(b.end(), 12, 0x5c);  // transaction id
  b.insert(b.end(), attributes, 0);
  return b;
}

// A uTP header: type and version in byte 0, the first extension type in byte 1, the connection
// id in bytes 2 and 3.
Bytes Utp(uint8_t type_version, uint8_t extension, uint16_t connection_id, Bytes rest = {}) {
  // The high half of byte 0 is the type and the low half the version: 0x41 is type 4, version 1.
  Bytes b = {type_version, extension, static_cast<uint8_t>(connection_id >> 8),
             static_cast<uint8_t>(connection_id)};
  // Fills the header up to 20 bytes, so `rest` starts where the first extension would be. Each
  // extension begins with the type of the next one and its own length: {2, 1, 9, 0, 0} is one data
  // byte 9, then an empty extension whose next type 0 ends the chain.
  b.insert(b.end(), 16, 0x33);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// Eight bytes of protocol id, then action and transaction with the high byte first, 16 bytes in
// all. Transaction 0xdeadbeef is written as de ad be ef.
Bytes Tracker(uint32_t action, uint32_t transaction) {
  Bytes b = {0x00, 0x00, 0x04, 0x17, 0x27, 0x10, 0x19, 0x80};
  for (uint32_t v : {action, transaction}) {
    b.insert(b.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                       static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  }
  return b;
}

// The default of 13 bytes is exactly one DTLS record header, so 12 gives a header cut short.
// Everything after the version is zero.
Bytes Dtls(uint8_t type, uint8_t major, uint8_t minor, size_t size = 13) {
  Bytes b = {type, major, minor};
  b.resize(size, 0);
  return b;
}

// A WireGuard handshake initiation: type 1, three reserved zero bytes, sender index, then the
// ephemeral key, static key, timestamp and two MACs.
Bytes WireGuardInitiation(size_t size = 148) {
  // Read as uTP, the first bytes say type 0, version 1, no extension and connection id 0, so the
  // header alone looks like a data packet.
  Bytes b = {0x01, 0x00, 0x00, 0x00, 0xde, 0xad, 0xbe, 0xef};
  b.resize(size, 0x9a);
  return b;
}

TEST(PacketSniffersTest, RecogniseTheirHeaders) {
  using Sniffer = Status (*)(const Context&, InboundContext&, std::span<const uint8_t>);
  // Three uTP rows pin the WireGuard exception down from both sides: 148 bytes starting 01 00 00
  // 00 are refused, the same size with connection id 0x4242 (20 + 128 bytes) is accepted, and so
  // is the same start with 149 bytes. For DTLS, types 20 to 23 and 25 pass while 24 does not, and
  // version fe fe lies between two accepted ones.
  struct Case {
    const char* name;
    Sniffer sniffer;
    Bytes packet;
    const char* protocol;  // nullptr: ErrSniffMismatch(); "EOF": ErrSniffEOF()
  } cases[] = {
      {"stun binding request", STUNMessage, Stun(0, 0), "stun"},
      {"stun with attributes", STUNMessage, Stun(8, 8), "stun"},
      {"stun with extra bytes", STUNMessage, Stun(0, 4), "stun"},
      {"stun shorter than stated", STUNMessage, Stun(8, 4), nullptr},
      {"stun without cookie (RFC 3489)", STUNMessage, Stun(0, 0, 0x12345678), nullptr},
      {"stun header cut short", STUNMessage, DropLast(Stun(0, 0), 1), nullptr},

      {"utp syn", UTP, Utp(0x41, 0, 0x1234), "bittorrent"},
      {"utp state", UTP, Utp(0x21, 0, 0x1234), "bittorrent"},
      {"utp data with payload", UTP, Utp(0x01, 0, 0x1234, Bytes(100, 1)), "bittorrent"},
      {"utp selective ack extension", UTP, Utp(0x21, 1, 7, {0, 4, 1, 2, 3, 4}), "bittorrent"},
      {"utp two extensions", UTP, Utp(0x21, 1, 7, {2, 1, 9, 0, 0}), "bittorrent"},
      {"utp extension skipped past the end", UTP, Utp(0x21, 1, 7, {0, 200}), "bittorrent"},
      {"utp extension header cut short", UTP, Utp(0x21, 1, 7, {0}), "EOF"},
      {"utp extension chain without end", UTP, Utp(0x21, 1, 7), "EOF"},
      {"utp type 5", UTP, Utp(0x51, 0, 7), nullptr},
      {"utp version 0", UTP, Utp(0x40, 0, 7), nullptr},
      {"utp short", UTP, DropLast(Utp(0x41, 0, 7), 1), nullptr},
      {"wireguard handshake initiation", UTP, WireGuardInitiation(), nullptr},
      {"utp data of the same size with a connection id", UTP,
       Utp(0x01, 0, 0x4242, Bytes(128, 0x9a)), "bittorrent"},
      {"one byte longer than the initiation", UTP, WireGuardInitiation(149), "bittorrent"},

      {"udp tracker connect", UDPTracker, Tracker(0, 0xdeadbeef), "bittorrent"},
      {"udp tracker connect, zero transaction", UDPTracker, Tracker(0, 0), "bittorrent"},
      {"udp tracker announce", UDPTracker, Tracker(1, 5), nullptr},
      {"udp tracker short", UDPTracker, DropLast(Tracker(0, 0), 1), nullptr},
      {"udp tracker wrong protocol id", UDPTracker,
       Cat({Bytes{0, 0, 4, 0x17, 0x27, 0x10, 0x19, 0x81}, Bytes(8, 0)}), nullptr},

      {"dtls 1.2 handshake", DTLSRecord, Dtls(22, 0xfe, 0xfd), "dtls"},
      {"dtls 1.0 alert", DTLSRecord, Dtls(21, 0xfe, 0xff), "dtls"},
      {"dtls connection id record", DTLSRecord, Dtls(25, 0xfe, 0xfd, 40), "dtls"},
      {"dtls change cipher spec", DTLSRecord, Dtls(20, 0xfe, 0xfd), "dtls"},
      {"dtls application data", DTLSRecord, Dtls(23, 0xfe, 0xfd), "dtls"},
      {"dtls version fe fe", DTLSRecord, Dtls(22, 0xfe, 0xfe), nullptr},
      {"tls version", DTLSRecord, Dtls(22, 0x03, 0x03), nullptr},
      {"dtls content type 24", DTLSRecord, Dtls(24, 0xfe, 0xfd), nullptr},
      {"dtls header cut short", DTLSRecord, Dtls(22, 0xfe, 0xfd, 12), nullptr},
  };
  for (const auto& c : cases) {
    Outcome o = Sniff(c.sniffer, c.packet);
    // The null test must come first, since building a string_view from a null pointer is
    // undefined.
    if (c.protocol == nullptr) {
      EXPECT_TRUE(o.status.error() == ErrSniffMismatch()) << c.name;
      EXPECT_TRUE(o.unchanged) << c.name;
    } else if (std::string_view(c.protocol) == "EOF") {
      EXPECT_TRUE(o.status.error() == ErrSniffEOF()) << c.name;
      EXPECT_TRUE(o.unchanged) << c.name;
    } else {
      ASSERT_TRUE(o.status.ok()) << c.name;
      EXPECT_EQ(o.md.protocol, c.protocol) << c.name;
      // None of the sniffers in this table learns a host name, so the marker stays.
      EXPECT_EQ(o.md.domain, "before.test") << c.name;
    }
  }
}

Bytes ReadHexFile(const char* path) {
  std::ifstream in(path);
  // A file that cannot be opened is reported here with its path, but the function still goes on to
  // decode what it read.
  EXPECT_TRUE(in) << path;
  return FromHex(
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

// QUIC variable-length integer in its one-byte and two-byte forms. 63 is 3F; 100 becomes 40 64,
// where the top bits 01 mark two bytes. Values must stay below 16384, or their upper bits would
// run into that mark.
Bytes Varint(uint64_t v) {
  if (v < 64) return {static_cast<uint8_t>(v)};
  return {static_cast<uint8_t>(0x40 | v >> 8), static_cast<uint8_t>(v)};
}

// Encrypts `frames` as a client Initial. The connection id is fixed, so packets made here with
// different numbers belong to the same flow.
Bytes SealedInitial(const Bytes& frames, uint64_t pn) {
  quicinitial::InitialSpec spec;
  spec.dcid = FromHex("8394c8f03e515708");
  spec.packet_number = pn;
  spec.payload = frames;
  // Zero bytes are QUIC PADDING frames, so filling up to 1162 bytes does not alter the content.
  // The maximum keeps longer input from being cut.
  spec.payload.resize(std::max<size_t>(frames.size(), 1162), 0);
  return quicinitial::SealInitial(spec).value();
}

TEST(QUICClientHelloTest, FillsTheRecordFromInitials) {
  Outcome o =
      Sniff(QUICClientHello, ReadHexFile("quicinitial/testdata/rfc9001_client_initial.hex"));
  ASSERT_TRUE(o.status.ok()) << o.status.error().message();
  EXPECT_EQ(o.md.protocol, "quic");
  EXPECT_EQ(o.md.domain, "example.com");
  // A value left by an earlier sniffer is kept as the QUIC sniffer's own state would be.
  EXPECT_EQ(o.md.client, "before-client");

  // Starts from an empty record, because a client name already present is kept and would hide the
  // sniffer's own guess.
  InboundContext fresh;
  ASSERT_TRUE(QUICClientHello(Context(), fresh,
                              ReadHexFile("quicinitial/testdata/rfc9369_client_initial.hex"))
                  .ok());
  EXPECT_EQ(fresh.domain, "example.com");
  EXPECT_FALSE(fresh.client.empty());

  // Failures other than the fragmented hello leave the record alone.
  Outcome dns = Sniff(QUICClientHello, Query("example.com"));
  EXPECT_FALSE(dns.status.ok());
  EXPECT_TRUE(dns.unchanged);
}

TEST(QUICClientHelloTest, JoinsAHelloSplitOverTwoPackets) {
  const Bytes hello = Hello("two.test").Handshake();
  // Rounds down for an odd size, and the second packet takes the rest: 201 bytes split into 100
  // and 101.
  const size_t half = hello.size() / 2;
  // A CRYPTO frame is type, offset, length and data. The first frame has offset 0 and covers only
  // half of the hello, so the sniffer knows the total length from the handshake header but cannot
  // finish.
  const Bytes first = SealedInitial(Cat({{quicinitial::kFrameCrypto, 0},
                                         Varint(half),
                                         Bytes(hello.begin(), hello.begin() + half)}),
                                    0);
  // The offset equals the length of the first part, so the two frames meet without overlap.
  const Bytes second = SealedInitial(Cat({{quicinitial::kFrameCrypto},
                                          Varint(half),
                                          Varint(hello.size() - half),
                                          Bytes(hello.begin() + half, hello.end())}),
                                     1);
  InboundContext md;
  Status s = QUICClientHello(Context(), md, first);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ErrNeedMorePacket()));
  EXPECT_EQ(s.error().message(), "need more packet for chromium QUIC connection");
  EXPECT_EQ(md.protocol, "quic");
  EXPECT_EQ(md.client, "chromium");
  // The first part of the hello is kept here for the next call; a record without it could not
  // complete the join.
  ASSERT_NE(md.sniff_context, nullptr);

  // The router copies the record between the two calls; the state travels with the copy.
  InboundContext copy = md;
  const PacketSniffer quic_only[] = {QUICClientHello};
  ASSERT_TRUE(PeekPacket(Context(), copy, second, quic_only).ok());
  EXPECT_EQ(copy.domain, "two.test");
  EXPECT_EQ(copy.client, "chromium");
  // Success clears the stored state, so a later packet does not continue a finished hello.
  EXPECT_EQ(copy.sniff_context, nullptr);
}

// Six sniffers in the order they are tried. A packet of a later protocol gets its right name only
// if all sniffers before it refuse it.
const PacketSniffer kPacketSniffers[] = {DomainNameQuery, QUICClientHello, STUNMessage, UTP,
                                         UDPTracker,      DTLSRecord};

TEST(PeekPacketTest, FirstSuccessWinsAndFailuresJoin) {
  struct Case {
    const char* name;
    Bytes packet;
    const char* protocol;
  } cases[] = {
      {"dns", Query("example.com"), "dns"},
      {"quic", ReadHexFile("quicinitial/testdata/rfc9001_client_initial.hex"), "quic"},
      {"stun", Stun(0, 0), "stun"},
      {"utp", Utp(0x41, 0, 0x1234), "bittorrent"},
      {"tracker", Tracker(0, 77), "bittorrent"},
      {"dtls", Dtls(22, 0xfe, 0xfd, 100), "dtls"},
  };
  for (const auto& c : cases) {
    // A new record for each case, so the protocol found can only come from this packet.
    InboundContext md;
    Status s = PeekPacket(Context(), md, c.packet, kPacketSniffers);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message();
    EXPECT_EQ(md.protocol, c.protocol) << c.name;
  }

  // Later sniffers do not run after a success.
  int calls = 0;
  // The second entry would succeed if it were reached, so the counter is what proves that the loop
  // stopped after STUN.
  const PacketSniffer counting[] = {
      STUNMessage, [&](const Context&, InboundContext&, std::span<const uint8_t>) -> Status {
        ++calls;
        return Ok();
      }};
  InboundContext md;
  ASSERT_TRUE(PeekPacket(Context(), md, Stun(0, 0), counting).ok());
  EXPECT_EQ(calls, 0);

  // Uses the record that the STUN packet has just filled, so the last check can show that six
  // failures leave its protocol alone.
  Status none = PeekPacket(Context(), md, WireGuardInitiation(), kPacketSniffers);
  ASSERT_FALSE(none.ok());
  // Repeated texts are dropped; every failure is still reachable.
  std::vector<Error> members = none.error().Members();
  // A lower bound is enough: how many distinct texts remain depends on the wording of the parsers'
  // errors.
  ASSERT_GE(members.size(), 2u) << none.error().message();
  EXPECT_TRUE(none.error().Is(ErrSniffMismatch()));
  std::string expected;
  // Rebuilds the joined text from the members with " | " between them but not in front: members
  // "a" and "b" give "a | b".
  for (size_t i = 0; i < members.size(); ++i) {
    expected += (i ? " | " : "") + members[i].message();
  }
  EXPECT_EQ(none.error().message(), expected);
  EXPECT_NE(none.error().message().find("Invalid argument"), std::string::npos);
  EXPECT_EQ(md.protocol, "stun");
}

}  // namespace
}  // namespace tarvex::common::sniff
