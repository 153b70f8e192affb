// The message-building and message-editing helpers.
#include "tarvex/dns/message/message.h"

#include <gtest/gtest.h>

namespace tarvex::dns::message {
namespace {

// This and Prefix dereference the parse result unchecked, so they take valid literals only.
IPAddr Ip(std::string_view text) { return *ParseAddr(text); }
IPPrefix Prefix(std::string_view text) { return *ParsePrefix(text); }

// Sets cd, which NewQuery leaves alone, so that a reply can be seen to copy it.
Message Query() {
  Message q = NewQuery(0x4242, "example.com", kTypeA);
  q.cd = true;
  return q;
}

TEST(DnsHelpersTest, QueriesAndReplies) {
  Message q = Query();
  EXPECT_TRUE(q.rd);
  EXPECT_FALSE(q.qr);
  ASSERT_NE(FirstQuestion(q), nullptr);
  EXPECT_EQ(*FirstQuestion(q), (Question{"example.com.", kTypeA, kClassIN}));
  EXPECT_EQ(QueryDomain(q), "example.com");
  EXPECT_EQ(FirstQuestion(q)->ToString(), "example.com.\tIN\tA");

  // One address of each kind: IPv4, IPv6, IPv4 mapped into IPv6, and invalid.
  std::vector<IPAddr> addrs = {Ip("192.0.2.1"), Ip("2001:db8::1"), Ip("::ffff:192.0.2.2"),
                               IPAddr()};
  Message r = AddressReply(q, addrs, 600);
  EXPECT_EQ(r.id, 0x4242);
  EXPECT_TRUE(r.qr);
  EXPECT_TRUE(r.ra);
  EXPECT_TRUE(r.rd);
  EXPECT_TRUE(r.cd);
  EXPECT_EQ(r.questions, q.questions);
  ASSERT_EQ(r.answers.size(), 3u);  // the invalid address gives no record
  EXPECT_EQ(r.answers[0], (ResourceRecord{"example.com.", kClassIN, 600, A{Ip("192.0.2.1")}}));
  EXPECT_EQ(r.answers[1], (ResourceRecord{"example.com.", kClassIN, 600, AAAA{Ip("2001:db8::1")}}));
  EXPECT_EQ(r.answers[2].Type(), kTypeA);
  EXPECT_EQ(AnswerAddresses(r),
            (std::vector<IPAddr>{Ip("192.0.2.1"), Ip("2001:db8::1"), Ip("192.0.2.2")}));
  auto packed = Pack(r);
  ASSERT_TRUE(packed.ok()) << packed.error().message();
  EXPECT_EQ(*Unpack(*packed), r);

  // Without a question there is no owner name for the records, so none are made.
  Message none = AddressReply(Message{}, addrs, 600);
  EXPECT_TRUE(none.answers.empty());
}

TEST(DnsHelpersTest, RcodeReplies) {
  Message q = Query();
  for (uint16_t code : {kRcodeFormatError, kRcodeServerFailure, kRcodeNameError, kRcodeRefused}) {
    Message r = RcodeReply(q, code);
    EXPECT_EQ(r.id, q.id);
    EXPECT_EQ(r.rcode, code);
    EXPECT_EQ(r.questions, q.questions);
    EXPECT_TRUE(r.answers.empty());
    // These codes fit into the header's four bits, so no OPT record is needed.
    EXPECT_EQ(r.Opt(), nullptr);
    auto back = Unpack(*Pack(r));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->rcode, code);
    auto addrs = ResponseAddresses(*back);
    ASSERT_FALSE(addrs.ok());
    // A failure code comes back as an error that can be compared with RcodeError, not as an empty
    // address list.
    EXPECT_TRUE(addrs.error().Is(RcodeError(code)));
  }
  // A message without question gets a format error carrying its id.
  Message empty;
  empty.id = 77;
  Message formerr = RcodeReply(empty, kRcodeFormatError);
  EXPECT_EQ(formerr.id, 77);
  EXPECT_TRUE(formerr.questions.empty());
  // Just the fixed DNS header, with nothing after it.
  EXPECT_EQ(Pack(formerr)->size(), 12u);

  // Extended codes travel in the OPT record.
  Message badvers = RcodeReply(q, 16);
  // 16 is 0x10: the low four bits are 0 and go into the header, while the upper part, 1, goes into
  // the OPT record's TTL field.
  ASSERT_NE(badvers.Opt(), nullptr);
  auto wire = *Pack(badvers);
  EXPECT_EQ(wire[3] & 0xF, 0);  // header holds the low bits only
  Message back = *Unpack(wire);
  EXPECT_EQ(back.rcode, 16);
  // Unpack has joined both parts in rcode and cleared the upper bits from the OPT TTL, so the code
  // is held in one place only.
  EXPECT_EQ(back.Opt()->ttl, 0u);
  back.rcode = kRcodeNameError;  // changing the code leaves no stale upper bits
  EXPECT_EQ(Unpack(*Pack(back))->rcode, kRcodeNameError);

  Message ok = AddressReply(q, std::vector<IPAddr>{Ip("192.0.2.1")}, 1);
  EXPECT_EQ(*ResponseAddresses(ok), (std::vector<IPAddr>{Ip("192.0.2.1")}));
}

TEST(DnsHelpersTest, TTLs) {
  // The TTLs built up here are 300, 0 and 120, then 0x8000 in the OPT record and 30 in the last
  // one.
  Message m = AddressReply(Query(), std::vector<IPAddr>{Ip("192.0.2.1"), Ip("192.0.2.2")}, 300);
  m.answers[1].ttl = 0;
  m.authorities.push_back({"example.com.", kClassIN, 120, SOA{"ns.", "h.", 1, 2, 3, 4, 5}});
  // The reference is used up before the next push_back, which may move the records of additionals.
  ResourceRecord& opt = EnsureOpt(m);
  opt.ttl = 0x8000;  // DO
  m.additionals.push_back({"ns.", kClassIN, 30, A{Ip("192.0.2.53")}});
  EXPECT_EQ(MinimumTTL(m), 30u);  // zero TTLs and OPT do not count

  SetTTL(m, 5);
  for (const auto* section : {&m.answers, &m.authorities}) {
    for (const auto& rr : *section) EXPECT_EQ(rr.ttl, 5u);
  }
  EXPECT_EQ(m.Opt()->ttl, 0x8000u);  // EDNS flags untouched
  // The record after the OPT one is changed as well: skipping OPT does not end the walk.
  EXPECT_EQ(m.additionals.back().ttl, 5u);
  EXPECT_EQ(MinimumTTL(m), 5u);
  // With no TTL to count, the result is 0.
  EXPECT_EQ(MinimumTTL(Message{}), 0u);
}

TEST(DnsHelpersTest, ClientSubnet) {
  // Added to a query without EDNS: an OPT record appears.
  Message q = Query();
  EXPECT_FALSE(GetClientSubnet(q).has_value());
  ASSERT_TRUE(SetClientSubnet(q, Prefix("198.51.100.77/24")).ok());
  ASSERT_NE(q.Opt(), nullptr);
  EXPECT_EQ(q.Opt()->dns_class, kDefaultEdnsUdpSize);
  const auto& option = std::get<OPT>(q.Opt()->data).options.at(0);
  EXPECT_EQ(option.code, kEdnsClientSubnet);
  // Family 1 (IPv4) in two bytes, prefix length 24, scope 0, then the three bytes that 24 bits
  // need; the 77 is gone.
  EXPECT_EQ(option.data, (std::vector<uint8_t>{0, 1, 24, 0, 198, 51, 100}));  // host bits cut
  auto ecs = GetClientSubnet(*Unpack(*Pack(q)));
  ASSERT_TRUE(ecs.has_value());
  EXPECT_EQ(ecs->source, Prefix("198.51.100.0/24"));

  // Replaces an existing option in place, keeps other options, drops duplicates.
  Message r = Query();
  // Two client subnet options, at positions 1 and 3, with a different option before each of them.
  EnsureOpt(r, 4096).data = OPT{{{10, {1, 2, 3, 4, 5, 6, 7, 8}},
                                 {kEdnsClientSubnet, {0xFF}},
                                 {12, {0, 0}},
                                 {kEdnsClientSubnet, {0, 1, 8, 0, 10}}}};
  // Presence and validity are separate questions: the option is there, yet its single byte cannot
  // be parsed.
  EXPECT_TRUE(HasClientSubnetOption(r));
  EXPECT_FALSE(GetClientSubnet(r).has_value());  // the first one is malformed
  ASSERT_TRUE(SetClientSubnet(r, Prefix("2001:db8:abcd::/56")).ok());
  const auto& opts = std::get<OPT>(r.Opt()->data).options;
  ASSERT_EQ(opts.size(), 3u);
  EXPECT_EQ(opts[0].code, 10);
  // Family 2 (IPv6) and prefix length 56, so seven address bytes follow, the last of them zero.
  EXPECT_EQ(opts[1].data,
            (std::vector<uint8_t>{0, 2, 56, 0, 0x20, 0x01, 0x0d, 0xb8, 0xab, 0xcd, 0}));
  EXPECT_EQ(opts[2].code, 12);
  // The OPT record was already there, so its UDP size is kept rather than set to the default.
  EXPECT_EQ(r.Opt()->dns_class, 4096);
  EXPECT_EQ(GetClientSubnet(r)->source, Prefix("2001:db8:abcd::/56"));

  // An invalid prefix is refused instead of being written as an option with family 0.
  EXPECT_FALSE(SetClientSubnet(r, IPPrefix()).ok());

  // A /0 carries no address bytes.
  ClientSubnet zero{Prefix("0.0.0.0/0"), 0};
  EXPECT_EQ(zero.ToOption().data, (std::vector<uint8_t>{0, 1, 0, 0}));
  EXPECT_EQ(ClientSubnet::FromOption(zero.ToOption())->source, Prefix("0.0.0.0/0"));
}

// Each case breaks one rule of the layout: two bytes of family, one of prefix length, one of
// scope, then exactly as many address bytes as the prefix needs. For "bits past the prefix", a /23
// leaves the lowest bit of the third byte unused, and 3 has it set.
TEST(DnsHelpersTest, ClientSubnetOptionChecks) {
  struct Case {
    const char* label;
    std::vector<uint8_t> data;
  } bad[] = {
      {"short", {0, 1, 24}},
      {"family 0", {0, 0, 0, 0}},
      {"family 3", {0, 3, 8, 0, 1}},
      {"IPv4 prefix 33", {0, 1, 33, 0, 1, 2, 3, 4, 5}},
      {"IPv4 scope 33", {0, 1, 32, 33, 1, 2, 3, 4}},
      {"too few address bytes", {0, 1, 24, 0, 192, 0}},
      {"too many address bytes", {0, 1, 16, 0, 192, 0, 2}},
      {"bits past the prefix", {0, 1, 23, 0, 192, 0, 3}},
      {"IPv6 prefix 129", {0, 2, 129, 0}},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(ClientSubnet::FromOption({kEdnsClientSubnet, c.data}).ok()) << c.label;
  }
  // The data is well formed, so it is the option code 10 that gets this refused.
  EXPECT_FALSE(ClientSubnet::FromOption({10, {0, 1, 0, 0}}).ok());
  // The near twin of the failing /23 case: a third byte of 2 has its lowest bit clear. The scope
  // of 20 must survive the way back into an option.
  auto good = ClientSubnet::FromOption({kEdnsClientSubnet, {0, 1, 23, 20, 192, 0, 2}});
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->source, Prefix("192.0.2.0/23"));
  EXPECT_EQ(good->scope_prefix, 20);
  EXPECT_EQ(good->ToOption().data, (std::vector<uint8_t>{0, 1, 23, 20, 192, 0, 2}));
}

TEST(DnsHelpersTest, SvcParamRemoval) {
  // The mandatory list names keys 4 and 6, the two address hints, as two-byte numbers.
  SVCB svcb{1,
            ".",
            {{kSvcMandatory, {0, 4, 0, 6}},
             {kSvcAlpn, {2, 'h', '2'}},
             {kSvcIPv4Hint, {192, 0, 2, 1}},
             {kSvcIPv6Hint, std::vector<uint8_t>(16, 1)}}};
  SVCB only4 = svcb;
  EXPECT_TRUE(only4.RemoveParam(kSvcIPv6Hint));
  // Taking out a parameter also takes its key off the mandatory list, which would otherwise name
  // something absent.
  EXPECT_EQ(only4.Find(kSvcMandatory)->value, (std::vector<uint8_t>{0, 4}));
  EXPECT_TRUE(only4.RemoveParam(kSvcIPv4Hint));
  EXPECT_EQ(only4.Find(kSvcMandatory), nullptr);  // an empty mandatory list goes too
  EXPECT_EQ(only4.params.size(), 1u);
  // Already removed above, so the call reports that nothing changed.
  EXPECT_FALSE(only4.RemoveParam(kSvcIPv4Hint));

  // Malformed hints read as none.
  SVCB odd{1, ".", {{kSvcIPv4Hint, {1, 2, 3}}}};
  // Three bytes are not a whole number of IPv4 addresses.
  EXPECT_TRUE(odd.IPv4Hint().empty());

  // SVCB records are left alone by the HTTPS hint removal.
  Message m;
  // Both records carry the same parameters, so any difference afterwards comes from the record
  // type.
  m.answers.push_back({"a.", kClassIN, 1, svcb});
  m.answers.push_back({"a.", kClassIN, 1, HTTPS{svcb}});
  RemoveHttpsHints(m, true, true);
  EXPECT_EQ(std::get<SVCB>(m.answers[0].data), svcb);
  const auto& https = std::get<HTTPS>(m.answers[1].data);
  EXPECT_TRUE(https.IPv4Hint().empty());
  EXPECT_TRUE(https.IPv6Hint().empty());
  // Only the ALPN parameter is left: the mandatory list went once both keys it named were removed.
  EXPECT_EQ(https.params.size(), 1u);
}

}  // namespace
}  // namespace tarvex::dns::message
