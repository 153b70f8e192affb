/*
 * Checks the DNS message codec in both directions, along with the helpers that edit decoded
 * messages. Fixed hex messages are unpacked, compared field by field and packed again, while
 * messages built in code go through Pack and Unpack and must come back equal. Refusals are tested
 * from tables that pair an input with its exact error text, so rewording an error means changing a
 * table too. The last test corrupts the fixed messages with a seeded generator and requires that
 * whatever Pack accepts reads back unchanged. The tests share constants and small builders but no
 * mutable state, so their order does not matter.
 */
#include "tarvex/dns/message/message.h"
#include "tarvex/testing/bytes_test_support.h"

#include <gtest/gtest.h>

#include <random>

namespace tarvex::dns::message {
namespace {

using tarvex::testing::FromHex;
using tarvex::testing::ToHex;

// Dereferences the parse result unchecked, so pass only literals known to parse.
IPAddr Ip(std::string_view text) { return *ParseAddr(text); }

// Golden messages written by an independent encoder (testdata/golden.py).
constexpr std::string_view kQuery = "123401000001000000000000076578616d706c6503636f6d0000010001";
// The question name example.com. starts at offset 12, right after the header. The first owner is
// the label www plus the pointer c00c, and the CNAME target and both A owners are c00c alone.
constexpr std::string_view kCnameAnswer =
    "123481800001000300000000076578616d706c6503636f6d000001000103777777c00c000500010000012c0002c0"
    "0cc00c000100010000003c00045db8d822c00c000100010000003c00045db8d823";
// The option data is 7 bytes: family 0001, source length 0x18 (24), scope 0 and the three address
// bytes c00002. With the 4-byte option header that gives the record length 000b.
constexpr std::string_view kEcsQuery =
    "beef01000001000000000001076578616d706c6503636f6d00001c000100002904d000008000000b000800070001"
    "1800c00002";
constexpr std::string_view kMixedAnswer =
    "000785000001000600010001036d697804746573740000ff0001c00c001c000100000e10001020010db800000000"
    "0000000000000001c00c000f000100000e100009000a046d61696cc00cc00c0010000100000e1000130b763d7370"
    "6631202d616c6c067365636f6e64c00c0002000100000e100006036e7331c00c045f736970045f746370c00c0021"
    "000100000e10000c0001000213c403736970c00c0131013201300331393207696e2d61646472046172706100000c"
    "000100000e100002c00cc00c0006000100000384001ec0760561646d696ec00c78a3f17500001c2000000e100012"
    "75000000012cc00c0101000100000e10000e0005697373756563612e74657374";
// The adjacent literals join before FromHex reads them, so the lone last digit completes the final
// address byte. The mandatory list (key 0) holds keys 1 and 4, which the hint removal below
// depends on.
constexpr std::string_view kHttpsAnswer =
    "0101810000010001000000000373766304746573740000410001c00c004100010000012c00350001000000000400"
    "0100040001000602683202683300040008c0000201c00002020006001020010db800000000000000000000000"
    "1";

// Starts from a default message with a non-zero id and lets the callback edit it in place, so a
// case states only the fields it is about.
template <class Fill>
Message With(Fill fill) {
  Message m;
  m.id = 0xABCD;
  fill(m);
  return m;
}

// The lambda captures the parameter by reference and runs once before this returns, so moving out
// of it is sound.
Message Answer(Rdata data) {
  return With([&](Message& m) { m.answers.push_back({"a.test.", kClassIN, 1, std::move(data)}); });
}

// Uses EXPECT because the ASSERT macros need a function returning void. After a failure the caller
// goes on with an empty message, so callers should assert on section sizes before indexing.
Message MustUnpack(std::string_view hex) {
  auto m = Unpack(FromHex(hex));
  EXPECT_TRUE(m.ok()) << m.error().message();
  return m.ok() ? *m : Message{};
}

TEST(DnsMessageTest, GoldenQueryAndAnswer) {
  Message q = MustUnpack(kQuery);
  EXPECT_EQ(q.id, 0x1234);
  EXPECT_FALSE(q.qr);
  EXPECT_TRUE(q.rd);
  ASSERT_EQ(q.questions.size(), 1u);
  // Question lists type before class, while ResourceRecord lists class right after the name. Both
  // fields are uint16_t, so swapping them still compiles.
  EXPECT_EQ(q.questions[0], (Question{"example.com.", kTypeA, kClassIN}));
  EXPECT_EQ(ToHex(*Pack(q)), kQuery);

  Message a = MustUnpack(kCnameAnswer);
  EXPECT_TRUE(a.qr);
  EXPECT_TRUE(a.ra);
  EXPECT_EQ(a.rcode, kRcodeSuccess);
  ASSERT_EQ(a.answers.size(), 3u);
  EXPECT_EQ(a.answers[0],
            (ResourceRecord{"www.example.com.", kClassIN, 300, CNAME{"example.com."}}));
  EXPECT_EQ(a.answers[1], (ResourceRecord{"example.com.", kClassIN, 60, A{Ip("93.184.216.34")}}));
  // The CNAME at index 0 is skipped: three answers give two addresses, in record order.
  EXPECT_EQ(AnswerAddresses(a), (std::vector<IPAddr>{Ip("93.184.216.34"), Ip("93.184.216.35")}));
  // Same compression choices as the other encoder: byte-identical output.
  EXPECT_EQ(ToHex(*Pack(a)), kCnameAnswer);
}

TEST(DnsMessageTest, GoldenEdnsClientSubnetQuery) {
  Message q = MustUnpack(kEcsQuery);
  const ResourceRecord* opt = q.Opt();
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(opt->name, ".");
  // An OPT record reuses the ordinary fields: the class bytes 04d0 are 1232 and the TTL bytes
  // 00008000 are the flags.
  EXPECT_EQ(opt->dns_class, 1232);  // UDP payload size
  EXPECT_EQ(opt->ttl, 0x8000u);     // DO
  auto ecs = GetClientSubnet(q);
  ASSERT_TRUE(ecs.has_value());
  // Only three address bytes are on the wire for a 24-bit prefix; the fourth is read back as zero.
  EXPECT_EQ(ecs->source, *ParsePrefix("192.0.2.0/24"));
  EXPECT_EQ(ecs->scope_prefix, 0);
  EXPECT_EQ(ToHex(*Pack(q)), kEcsQuery);
}

TEST(DnsMessageTest, GoldenMixedAnswerTypedData) {
  Message m = MustUnpack(kMixedAnswer);
  EXPECT_TRUE(m.aa);
  ASSERT_EQ(m.answers.size(), 6u);
  // std::get throws when the variant holds another alternative, so these lines also check which
  // type the decoder chose.
  EXPECT_EQ(std::get<AAAA>(m.answers[0].data).addr, Ip("2001:db8::1"));
  EXPECT_EQ(std::get<MX>(m.answers[1].data), (MX{10, "mail.mix.test."}));
  EXPECT_EQ(std::get<TXT>(m.answers[2].data).strings,
            (std::vector<std::string>{"v=spf1 -all", "second"}));
  EXPECT_EQ(std::get<NS>(m.answers[3].data).host, "ns1.mix.test.");
  // The other encoder compressed the SRV target; it is read all the same.
  EXPECT_EQ(m.answers[4].name, "_sip._tcp.mix.test.");
  EXPECT_EQ(std::get<SRV>(m.answers[4].data), (SRV{1, 2, 5060, "sip.mix.test."}));
  EXPECT_EQ(std::get<PTR>(m.answers[5].data).target, "mix.test.");
  ASSERT_EQ(m.authorities.size(), 1u);
  // The primary name here is the pointer c076 to offset 118, inside the data of the NS record, so
  // this also covers pointers into earlier record data.
  EXPECT_EQ(std::get<SOA>(m.authorities[0].data),
            (SOA{"ns1.mix.test.", "admin.mix.test.", 2024010101, 7200, 3600, 1209600, 300}));
  // CAA has no typed form: kept byte for byte.
  ASSERT_EQ(m.additionals.size(), 1u);
  EXPECT_EQ(m.additionals[0].Type(), 257);
  // The data is a flags byte, a tag length byte, the 5-byte tag and the 7-byte value: 1 + 1 + 5 +
  // 7 = 14.
  EXPECT_EQ(std::get<RawRdata>(m.additionals[0].data).data.size(), 14u);
  // The SOA record's own TTL is 900 and the others are 3600. The 300 inside the SOA data is not a
  // record TTL and does not count.
  EXPECT_EQ(MinimumTTL(m), 900u);

  // The bytes are not compared with the input, because Pack writes the SRV target in full where
  // the input has a pointer. Equality of the decoded messages is the guarantee that holds.
  auto packed = Pack(m);
  ASSERT_TRUE(packed.ok()) << packed.error().message();
  EXPECT_EQ(MustUnpack(ToHex(*packed)), m);
}

TEST(DnsMessageTest, GoldenHttpsAnswerAndHintRemoval) {
  Message m = MustUnpack(kHttpsAnswer);
  ASSERT_EQ(m.answers.size(), 1u);
  const auto& https = std::get<HTTPS>(m.answers[0].data);
  EXPECT_EQ(https.priority, 1);
  EXPECT_EQ(https.target, ".");
  ASSERT_EQ(https.params.size(), 4u);
  EXPECT_EQ(https.params[0].key, kSvcMandatory);
  EXPECT_EQ(https.IPv4Hint(), (std::vector<IPAddr>{Ip("192.0.2.1"), Ip("192.0.2.2")}));
  EXPECT_EQ(https.IPv6Hint(), (std::vector<IPAddr>{Ip("2001:db8::1")}));
  EXPECT_EQ(ToHex(*Pack(m)), kHttpsAnswer);

  // Works on a copy, so the second removal below starts from the complete record again.
  Message v6only = m;
  RemoveHttpsHints(v6only, /*ipv4=*/true, /*ipv6=*/false);
  const auto& h6 = std::get<HTTPS>(v6only.answers[0].data);
  EXPECT_TRUE(h6.IPv4Hint().empty());
  EXPECT_EQ(h6.IPv6Hint().size(), 1u);
  // ipv4hint was listed as mandatory; the list now names alpn only.
  ASSERT_NE(h6.Find(kSvcMandatory), nullptr);
  // The list was 0001 0004; dropping key 4 leaves the two bytes of key 1. Leaving key 4 in would
  // name a parameter the record no longer has.
  EXPECT_EQ(h6.Find(kSvcMandatory)->value, (std::vector<uint8_t>{0, 1}));

  Message v4only = m;
  RemoveHttpsHints(v4only, /*ipv4=*/false, /*ipv6=*/true);
  const auto& h4 = std::get<HTTPS>(v4only.answers[0].data);
  EXPECT_EQ(h4.IPv4Hint().size(), 2u);
  EXPECT_EQ(h4.Find(kSvcIPv6Hint), nullptr);
  // Key 6 was not in the mandatory list, so that list stays and just one of the four parameters
  // goes.
  EXPECT_EQ(h4.params.size(), 3u);
  // Both survive a round trip.
  EXPECT_EQ(*Unpack(*Pack(v6only)), v6only);
  EXPECT_EQ(*Unpack(*Pack(v4only)), v4only);
}

// Equality is exact, so a case must use the spelling Unpack produces: names with a final dot, and
// OPT records whose upper eight TTL bits are 0.
TEST(DnsMessageTest, RoundTrips) {
  struct Case {
    const char* label;
    Message msg;
  } cases[] = {
      {"empty header", Message{}},
      {"every flag", With([](Message& m) {
         // The opcode and response code are non-zero too, so a flag written over a neighbouring
         // field would show up as a difference.
         m.qr = m.aa = m.tc = m.rd = m.ra = m.z = m.ad = m.cd = true;
         m.opcode = 5;
         m.rcode = kRcodeRefused;
       })},
      {"root question", With([](Message& m) {
         m.questions.push_back({".", kTypeNS, kClassIN});
       })},
      {"odd bytes in labels", With([](Message& m) {
         // Each doubled backslash is one backslash in the name. The labels contain an escaped dot,
         // an escaped backslash, a space written as decimal 032, and the bytes 0 and 255. Unpack
         // must choose the same escapes for the texts to match.
         m.questions.push_back({"a\\.b.\\\\c.sp\\032ace.\\000\\255.example.", kTypeTXT, kClassCH});
       })},
      {"extended rcode", With([](Message& m) {
         m.qr = true;
         // 16 is 0x010: the header's four bits carry 0 and the OPT record's TTL carries 1 in its
         // upper eight bits. A codec that lost the upper part would read back success.
         m.rcode = 16;  // BADVERS
         EnsureOpt(m, 4096);
       })},
      {"unknown and empty records", With([](Message& m) {
         m.answers.push_back({"x.test.", kClassIN, 5, RawRdata{99, {1, 2, 3}}});
         // An A record with no data cannot be held as an address, so it stays raw under type A and
         // must not come back as a typed record.
         m.answers.push_back({"x.test.", kClassANY, 0, RawRdata{kTypeA, {}}});
         m.authorities.push_back({"x.test.", kClassIN, 7, RawRdata{65280, {0xFF}}});
       })},
      {"all typed data", With([](Message& m) {
         m.answers.push_back({"a.test.", kClassIN, 1, A{Ip("192.0.2.9")}});
         m.answers.push_back({"a.test.", kClassIN, 2, AAAA{Ip("2001:db8::9")}});
         m.answers.push_back({"c.test.", kClassIN, 3, CNAME{"a.test."}});
         m.answers.push_back({"test.", kClassIN, 4, NS{"ns.test."}});
         m.answers.push_back({"9.test.", kClassIN, 5, PTR{"a.test."}});
         m.answers.push_back({"test.", kClassIN, 6, MX{5, "mx.test."}});
         // Covers the shortest and longest strings and one with a zero byte. The explicit length 2
         // matters: built from the pointer alone, the last string would end at the zero byte and
         // be empty.
         m.answers.push_back(
             {"test.", kClassIN, 7, TXT{{"", std::string(255, 'x'), std::string("\0\1", 2)}}});
         m.answers.push_back({"_x._udp.test.", kClassIN, 8, SRV{1, 2, 3, "a.test."}});
         m.answers.push_back({"test.", kClassIN, 9, SVCB{0, "alias.test.", {}}});
         m.authorities.push_back(
             {"test.", kClassIN, 10, SOA{"ns.test.", "h.test.", 1, 2, 3, 4, 5}});
         // Replaces the data of the record EnsureOpt just added, keeping its owner, class and TTL.
         // The second option has no data and must survive as an empty option.
         EnsureOpt(m).data = OPT{{{10, {1, 2, 3, 4, 5, 6, 7, 8}}, {12, {}}}};
       })},
      {"case kept", With([](Message& m) {
         // These names differ only in case. If Pack pointed one spelling at another, the name
         // would read back with the wrong letters, so compression has to match suffixes byte for
         // byte.
         m.questions.push_back({"Example.COM.", kTypeA, kClassIN});
         m.answers.push_back({"example.com.", kClassIN, 1, A{Ip("192.0.2.1")}});
         m.answers.push_back({"EXAMPLE.com.", kClassIN, 1, CNAME{"Example.COM."}});
       })},
  };
  for (const auto& c : cases) {
    auto packed = Pack(c.msg);
    ASSERT_TRUE(packed.ok()) << c.label << ": " << packed.error().message();
    auto back = Unpack(*packed);
    ASSERT_TRUE(back.ok()) << c.label << ": " << back.error().message();
    EXPECT_EQ(*back, c.msg) << c.label;
  }
}

TEST(DnsMessageTest, CompressionPointsAtEarlierSuffixes) {
  // NewQuery adds the final dot, so this name shares its text with the answer's owner below.
  Message m = NewQuery(1, "www.example.com", kTypeA);
  m.answers.push_back({"www.example.com.", kClassIN, 1, CNAME{"cdn.example.com."}});
  m.answers.push_back({"cdn.example.com.", kClassIN, 1, A{Ip("192.0.2.1")}});
  auto packed = Pack(m);
  ASSERT_TRUE(packed.ok());
  // The label www takes 4 bytes, so example.com. starts at 12 + 4 = 16 (0x10). The question ends
  // at 33, and a 2-byte owner plus 10 fixed bytes put the CNAME data at 45 (0x2d).
  EXPECT_EQ(ToHex(*packed),
            "000101000001000200000000"
            "03777777076578616d706c6503636f6d0000010001"  // question at offset 12
            "c00c000500010000000100060363646ec010"        // owner -> 12, cdn + pointer to 16
            "c02d000100010000000100"
            "04c0000201");  // owner -> cdn.example.com. at 45
  EXPECT_EQ(*Unpack(*packed), m);

  // SRV targets are written in full, and never pointed at.
  Message srv = NewQuery(3, "a.test", kTypeSRV);
  srv.answers.push_back({"a.test.", kClassIN, 1, SRV{1, 2, 3, "b.a.test."}});
  srv.answers.push_back({"b.a.test.", kClassIN, 1, A{Ip("192.0.2.1")}});
  auto srv_packed = Pack(srv);
  ASSERT_TRUE(srv_packed.ok());
  // The SRV data is 6 fixed bytes plus a 10-byte target, hence length 0010. The next owner,
  // b.a.test., is written as the label b and a pointer to the question (0162c00c), although the
  // whole name already stands in the SRV data.
  EXPECT_EQ(ToHex(*srv_packed),
            "000301000001000200000000"
            "01610474657374000021"
            "0001"
            "c00c0021000100000001001000010002000301620161047465737400"
            "0162c00c000100010000000100"
            "04c0000201");
  EXPECT_EQ(*Unpack(*srv_packed), srv);

  // Many records with one owner stay small: each repeat costs two bytes of name.
  Message big = NewQuery(2, "a-rather-long-label.example.com", kTypeA);
  for (int i = 0; i < 100; ++i) {
    big.answers.push_back(
        {"a-rather-long-label.example.com.", kClassIN, 1, A{IPAddr::V4(192, 0, 2, i)}});
  }
  auto big_packed = Pack(big);
  ASSERT_TRUE(big_packed.ok());
  // The header is 12 bytes. The question is 20 + 8 + 4 + 1 name bytes plus 4 for type and class,
  // 37 in all. A record is a 2-byte pointer, 10 fixed bytes and a 4-byte address.
  EXPECT_EQ(big_packed->size(), 12u + 37u + 100u * (2 + 10 + 4));
}

TEST(DnsMessageTest, MalformedInputsFailWithClearErrors) {
  const std::string header_q1 = "000100000001000000000000";  // one question, nothing else
  // The flags are 8000, with TC clear, so an answer that ends early is an error and not a
  // truncated reply.
  const std::string header_a1 = "000180000001000100000000";  // one question and one answer
  const std::string question = "01610000010001";             // a. A IN
  // The pointer cases start their name at offset 12. In the loop case the pointer sits at 14,
  // after a label, and targets 12. That is behind the pointer itself but is the start of the part
  // holding it, so it must be refused or the reader would go round forever.
  struct Case {
    const char* label;
    std::string hex;
    const char* error;
  } cases[] = {
      {"empty", "", "dns: message too short"},
      {"truncated header", "0001010000", "dns: message too short"},
      {"counts larger than data", "0001000000010001000100010000",
       "dns: record counts exceed message size"},
      {"truncated question name", header_q1 + "0561616161", "dns: message too short"},
      {"question without class", header_q1 + "0161000001", "dns: message too short"},
      {"pointer to itself", header_q1 + "c00c00010001", "dns: bad compression pointer"},
      {"forward pointer", header_q1 + "c00e0000010001", "dns: bad compression pointer"},
      {"pointer loop through a label", header_q1 + "0161c00c00010001",
       "dns: bad compression pointer"},
      {"truncated pointer", header_q1 + "03616161c0", "dns: message too short"},
      {"label of 64", header_q1 + "40" + std::string(128, '6') + "0000010001",
       "dns: label too long"},
      {"reserved label type", header_q1 + "8000010001", "dns: label too long"},
      {"name over 255 bytes",
       header_q1 +
           [] {
             std::string s;
             // 3f is a length of 63, the longest legal label, and 126 digits make its 63 bytes.
             // Four of them reach 256 bytes before the closing zero, so the name limit is what
             // fails, not the label limit.
             for (int i = 0; i < 4; ++i) s += "3f" + std::string(126, '6');  // 4 x 64 wire bytes
             return s;
           }() +
           "0000010001",
       "dns: name too long"},
      {"rdlength beyond end",
       header_a1 + question +
           "c00c000100010000000000ff"
           "c0000201",
       "dns: record data beyond end of message"},
      {"record header cut", header_a1 + question + "c00c00010001000000", "dns: message too short"},
      {"A of five bytes", header_a1 + question + "c00c00010001000000000005c000020100",
       "dns: bad A record data"},
      {"CNAME longer than its data",
       header_a1 + question +
           "c00c0005000100000000000101"
           "6100",
       "dns: bad CNAME record data"},
      {"CNAME with bytes after the name", header_a1 + question + "c00c000500010000000000030061ff",
       "dns: bad CNAME record data"},
      {"TXT string past data",
       header_a1 + question +
           "c00c0010000100000000000205"
           "61",
       "dns: bad TXT record data"},
      {"EDNS0 option past data",
       "000100000000000000000001"
       "00"
       "0029100000000000"
       "0006"
       "000800100000",
       "dns: bad EDNS0 option"},
      {"SvcParam past data", header_a1 + question + "c00c0041000100000000000700010000010009",
       "dns: bad SvcParam"},
      {"two OPT records",
       "000100000000000000000002"
       "0000291000000000000000"
       "0000291000000000000000",
       "dns: more than one OPT record"},
  };
  for (const auto& c : cases) {
    auto m = Unpack(FromHex(c.hex));
    ASSERT_FALSE(m.ok()) << c.label;
    // Comparing the text shows that the intended check refused the input, not some other one.
    EXPECT_EQ(m.error().message(), c.error) << c.label;
  }
}

TEST(DnsMessageTest, EveryCutOfAGoldenMessageFails) {
  for (auto hex : {kQuery, kCnameAnswer, kEcsQuery, kMixedAnswer, kHttpsAnswer}) {
    auto bytes = FromHex(hex);
    for (size_t n = 0; n < bytes.size(); ++n) {
      // These messages have TC clear, so even a cut exactly between two records fails. The loop
      // stops one byte short of the full length, which must succeed.
      EXPECT_FALSE(Unpack(std::span(bytes.data(), n)).ok()) << hex << " cut at " << n;
    }
    // Bytes after the message are ignored.
    bytes.push_back(0xFF);
    EXPECT_TRUE(Unpack(bytes).ok());
  }
}

TEST(DnsMessageTest, TruncatedAnswerKeepsWholeRecords) {
  // TC set, two answers announced, one present.
  std::string hex =
      "000182000001000200000000"
      "01610000010001"
      "c00c000100010000003c0004c0000201";
  // The flag byte 82 sets QR and TC, and the bytes end right after the first answer, the one kind
  // of early end that is accepted.
  auto m = Unpack(FromHex(hex));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE(m->tc);
  EXPECT_EQ(m->answers.size(), 1u);
  // Without TC the same bytes are refused.
  hex[5] = '0';
  // Digit 5 is the low half of the third byte, so 82 becomes 80: TC is cleared and QR stays.
  EXPECT_FALSE(Unpack(FromHex(hex)).ok());
  // Huge counts under TC reserve nothing beyond the bytes at hand.
  auto bytes = FromHex("00018200ffffffffffffffff");
  // The header announces 65535 entries in each section and nothing follows it. TC does not excuse
  // that.
  EXPECT_FALSE(Unpack(bytes).ok());
}

// Two records: the first holds, in opaque data, the root name followed by `links` pointers,
// each to the one before; the second's owner name points at the last of them. Reading that
// name takes links + 1 jumps, every one strictly backwards.
std::vector<uint8_t> PointerChain(int links) {
  // Type 0x63 (99) has no typed form, so the first record's data is skipped over as plain bytes
  // and its pointers are not followed until the second owner name needs them.
  std::vector<uint8_t> msg = FromHex(
      "000100000000000200000000"
      "0000630001"
      "00000000");
  // The data length is not known yet, so two zero bytes hold its place at offset 21 and are filled
  // in after the loop. The root name then sits at 23.
  size_t len_at = msg.size();
  msg.insert(msg.end(), {0, 0});
  size_t last = msg.size();
  msg.push_back(0);
  for (int i = 0; i < links; ++i) {
    size_t here = msg.size();
    // The shift binds tighter than the OR, so the first byte is the pointer mark plus the upper
    // offset bits. The first link is c017 (offset 23), and the 126th stands at 274, past what one
    // byte can hold. Offsets must stay below 0x4000.
    msg.insert(msg.end(), {static_cast<uint8_t>(0xC0 | last >> 8), static_cast<uint8_t>(last)});
    last = here;
  }
  // Must be computed before the second record is appended; the 2 leaves out the length field
  // itself. With 126 links it is 1 + 252 = 253.
  size_t rdlen = msg.size() - len_at - 2;
  msg[len_at] = static_cast<uint8_t>(rdlen >> 8);
  msg[len_at + 1] = static_cast<uint8_t>(rdlen);
  msg.insert(msg.end(), {static_cast<uint8_t>(0xC0 | last >> 8), static_cast<uint8_t>(last)});
  // Completes the second record: type 99, class 1, TTL 0 and no data.
  msg.insert(msg.end(), {0, 0x63, 0, 1, 0, 0, 0, 0, 0, 0});
  return msg;
}

TEST(DnsMessageTest, PointerChainsAreBounded) {
  // The owner's own pointer is one jump, so 126 links take exactly the 127 allowed and 127 links
  // take one too many. Changing the limit means changing both numbers.
  auto ok = Unpack(PointerChain(126));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->answers[1].name, ".");
  auto deep = Unpack(PointerChain(127));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "dns: too many compression pointers");
}

TEST(DnsMessageTest, PackRefusesWhatCannotBeWritten) {
  // Each message breaks one rule and is otherwise writable, so the expected error does not depend
  // on the order of Pack's checks. NewQuery returns a plain message, so bad names come to light
  // only in Pack.
  struct Case {
    const char* label;
    Message msg;
    const char* error;
  } cases[] = {
      {"A with IPv6", Answer(A{Ip("::1")}), "dns: A record needs an IPv4 address"},
      {"AAAA with IPv4", Answer(AAAA{Ip("1.2.3.4")}), "dns: AAAA record needs an IPv6 address"},
      {"invalid A", Answer(A{}), "dns: A record needs an IPv4 address"},
      {"long TXT string", Answer(TXT{{std::string(256, 'x')}}),
       "dns: TXT string longer than 255 bytes"},
      {"extended rcode without OPT", With([](Message& m) { m.rcode = 23; }),
       "dns: extended response code needs an OPT record"},
      {"rcode over 12 bits", With([](Message& m) { m.rcode = 0x1000; }),
       "dns: response code out of range"},
      {"opcode over 4 bits", With([](Message& m) { m.opcode = 16; }), "dns: opcode out of range"},
      {"empty label", NewQuery(1, "a..b.", kTypeA), "dns: empty label in name"},
      {"label of 64", NewQuery(1, std::string(64, 'a'), kTypeA), "dns: label too long"},
      {"two OPT", With([](Message& m) {
         // Added by hand because EnsureOpt would return the first record and not add a second.
         m.additionals.push_back({".", 512, 0, OPT{}});
         m.additionals.push_back({".", 512, 0, OPT{}});
       }),
       "dns: more than one OPT record"},
      {"over 65535 bytes", With([](Message& m) {
         // A record takes at least 2 + 10 + 256 = 268 bytes even with its owner compressed, so 300
         // of them need over 80000. Fewer than 245 would fit.
         for (int i = 0; i < 300; ++i) {
           m.answers.push_back({"a.", kClassIN, 1, TXT{{std::string(255, 'x')}}});
         }
       }),
       "dns: message too large"},
  };
  for (const auto& c : cases) {
    auto packed = Pack(c.msg);
    ASSERT_FALSE(packed.ok()) << c.label;
    EXPECT_EQ(packed.error().message(), c.error) << c.label;
  }
  // A mapped IPv4 address is written as IPv4.
  Message mapped = Answer(A{Ip("::ffff:192.0.2.1")});
  EXPECT_EQ(std::get<A>(Unpack(*Pack(mapped))->answers[0].data).addr, Ip("192.0.2.1"));
}

TEST(DnsMessageTest, MutatedMessagesNeverBreakTheRoundTrip) {
  // The fixed seed makes each run produce the same mutations, so a failure can be repeated.
  std::mt19937 rng(12345);
  std::vector<std::vector<uint8_t>> seeds;
  for (auto hex : {kQuery, kCnameAnswer, kEcsQuery, kMixedAnswer, kHttpsAnswer}) {
    seeds.push_back(FromHex(hex));
  }
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    // Copies the seed, so changes do not pile up over iterations; the five seeds take turns, 4000
    // rounds each.
    auto bytes = seeds[i % seeds.size()];
    int flips = 1 + static_cast<int>(rng() % 4);
    // Positions may repeat and the new byte may equal the old one, so some rounds change less than
    // planned or nothing at all.
    for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
    auto first = Unpack(bytes);
    // Refusing a damaged message is a valid outcome. Only messages that Unpack accepts go on.
    if (!first.ok()) continue;
    ++parsed;
    auto packed = Pack(*first);
    // Pack may refuse too; the rule tested is that it either fails or writes bytes that read back
    // to the same message.
    if (!packed.ok()) continue;
    auto second = Unpack(*packed);
    ASSERT_TRUE(second.ok()) << ToHex(bytes) << ": " << second.error().message();
    ASSERT_EQ(*second, *first) << ToHex(bytes);
  }
  // Keeps the test from passing emptily: if nearly all mutations were refused, the comparison
  // above would hardly run.
  EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace tarvex::dns::message
