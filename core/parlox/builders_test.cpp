/*
 * Checks how the parameters of a link turn into option blocks, from two sides. The table test
 * converts whole links with One and reads a single key of the outbound through Str, so the
 * builders run as the scheme parsers call them. The other tests call the functions directly on
 * hand-made maps, which also shows what a builder writes back: GetTransportOptions has to run
 * before GetTLSOptions, because it may replace the alpn entry that the TLS block is then built
 * from.
 */
#include "core/parlox/builders.h"

#include <gtest/gtest.h>

#include <string>

#include "core/parlox/internal/convert_test_support.h"

namespace core::parlox {
namespace {

using testing::One;
using testing::Str;

// Each case converts one link and looks at one key of its outbound.
TEST(OptionBuildersTest, BlocksFromLinkParameters) {
  struct Case {
    std::string link;
    // Only a view of a backing array, which lives as long as the braced cases table itself. A Case
    // copied into something that outlives the table would be left with a dangling path.
    std::initializer_list<const char*> path;
    std::string value;  // a text, the JSON of another value, or "<absent>"
  };
  // In the queries %2F, %3F, %3D and %26 are the escaped forms of /, ?, = and &. The first path
  // therefore reads p?ed=2048: it gains a leading slash and loses ed, whose number shows up as
  // max_early_data. From /p?x=1&ed=9&a=2 the expected path is /p?a=2&x=1, with ed gone and the
  // remaining keys sorted. When ed is not a number, as in ed=abc, it stays in the path and no
  // early data is set.
  const Case cases[] = {
      // Transport.
      {"vless://u@h:1?type=ws&path=p%3Fed%3D2048", {"transport", "path"}, "/p"},
      {"vless://u@h:1?type=ws&path=%2Fp%3Fed%3D2048", {"transport", "max_early_data"}, "2048"},
      {"vless://u@h:1?type=ws&path=%2Fp%3Fed%3D2048",
       {"transport", "early_data_header_name"},
       "Sec-WebSocket-Protocol"},
      {"vless://u@h:1?type=ws&path=%2Fp%3Fx%3D1%26ed%3D9%26a%3D2",
       {"transport", "path"},
       "/p?a=2&x=1"},
      {"vless://u@h:1?type=ws&path=%2Fp%3Fed%3Dabc", {"transport", "path"}, "/p?ed=abc"},
      {"vless://u@h:1?type=ws&path=%2Fp%3Fed%3Dabc", {"transport", "max_early_data"}, "<absent>"},
      {"vless://u@h:1?type=ws&host=cdn.example", {"transport", "headers", "Host"}, "cdn.example"},
      {"vless://u@h:1?type=grpc&serviceName=svc", {"transport", "service_name"}, "svc"},
      {"vless://u@h:1?type=grpc&serviceName=svc", {"transport", "idle_timeout"}, "15s"},
      {"vless://u@h:1?type=grpc&serviceName=svc", {"transport", "ping_timeout"}, "15s"},
      {"vless://u@h:1?type=raw", {"transport"}, "<absent>"},
      {"vless://u@h:1?headerType=http&host=a.example&path=%2Fx", {"transport", "method"}, "GET"},
      {"vless://u@h:1?headerType=http&host=a.example&path=%2Fx",
       {"transport", "host"},
       "a.example"},
      {"vless://u@h:1?headerType=http&security=tls", {"transport", "method"}, "<absent>"},
      {"vless://u@h:1?headerType=http&security=tls", {"transport", "path"}, "/"},
      {"vless://u@h:1?type=httpupgrade&host=a&path=up", {"transport", "path"}, "/up"},
      {"vless://u@h:1?type=httpupgrade&host=a&path=up", {"transport", "headers", "Host"}, "a"},
      // TLS.
      {"vless://u@h:1?security=reality&sni=a.example", {"tls", "utls", "fingerprint"}, "chrome"},
      {"vless://u@h:1?security=reality&sni=a.example&pbk=K&sid=S",
       {"tls", "reality"},
       R"({"enabled":true,"public_key":"K","short_id":"S"})"},
      {"vless://u@h:1?security=none", {"tls"}, "<absent>"},
      {"vless://u@h:1?security=tls", {"tls", "disable_sni"}, "true"},
      {"vless://u@h:1?security=tls", {"tls", "utls"}, "<absent>"},
      {"vless://u@h:1?security=tls&allow_insecure=1", {"tls", "insecure"}, "true"},
      {"vless://u@h:1?security=tls&insecure=&allowInsecure=1", {"tls", "insecure"}, "<absent>"},
      {"vless://u@h:1?security=tls&ech=0", {"tls", "ech"}, "<absent>"},
      {"vless://u@h:1?security=tls&ech=", {"tls", "ech", "enabled"}, "true"},
      {"vless://u@h:1?security=tls&alpn=h2&alpn=http%2F1.1",
       {"tls", "alpn"},
       R"(["h2","http/1.1"])"},
      {"vless://u@h:1?security=tls&type=ws&alpn=h2", {"tls", "alpn"}, "<absent>"},
      {"vless://u@h:1?security=tls&type=quic&alpn=h2", {"tls", "alpn"}, "h3"},
      {"vless://u@h:1?security=tls&mc=1&padsize=10-20",
       {"tls", "tls_tricks"},
       R"({"mixedcase_sni":true,"padding_size":"10-20"})"},
      // Multiplexing.
      {"vless://u@h:1?muxtype=h2mux&mux=4&muxpad=true",
       {"multiplex"},
       R"({"enabled":true,"protocol":"h2mux","min_streams":4,"padding":true})"},
      {"vless://u@h:1?muxtype=h2mux&muxup=10", {"multiplex", "brutal"}, "<absent>"},
      {"vless://u@h:1?muxtype=smux&muxup=10&muxdown=20",
       {"multiplex", "brutal"},
       R"({"enabled":true,"up_mbps":10,"down_mbps":20})"},
      {"vless://u@h:1", {"multiplex"}, "<absent>"},
      // Fragmentation.
      {"vless://u@h:1?fragment=tlshello,10-20,5-9",
       {"tls_fragment"},
       R"({"enabled":true,"size":"10-20","sleep":"5-9"})"},
      {"vless://u@h:1?fragment=10-20,5-9,x",
       {"tls_fragment"},
       R"({"enabled":true,"size":"10-20","sleep":"5-9"})"},
      {"vless://u@h:1?fragment=10-20,5-9", {"tls_fragment", "enabled"}, "<absent>"},
      {"vless://u@h:1?fgsize=1-3", {"tls_fragment"}, R"({"enabled":true,"size":"1-3"})"},
      // Ports.
      {"vless://u@h:70000", {"server_port"}, "443"},
  };
  for (const auto& c : cases) {
    // A failed conversion cannot pass for "<absent>": One then yields an empty object, but
    // Outbounds has already recorded a test failure.
    EXPECT_EQ(Str(One(c.link), c.path), c.value) << c.link;
  }
}

TEST(OptionBuildersTest, TransportFixesTheAlpnThatTlsThenSees) {
  // The map is changed in place: the h2 given here is overwritten, since a ws transport fixes its
  // own ALPN.
  Params ws = {{"type", "ws"}, {"alpn", "h2"}, {"security", "tls"}};
  ASSERT_TRUE(GetTransportOptions(ws).ok());
  EXPECT_EQ(ws["alpn"], "http/1.1");
  // The TLS block leaves the ALPN out for type ws, although the map now holds http/1.1.
  EXPECT_FALSE(GetTLSOptions(ws)->alpn.present());
  // vmess maps name their network `net` and carry the header type in `type`: the TLS builder
  // then takes "none" for the transport and keeps the ALPN the transport wrote.
  Params vmess = {{"net", "ws"}, {"type", "none"}, {"tls", "tls"}};
  ASSERT_TRUE(GetTransportOptions(vmess).ok());
  EXPECT_EQ(GetTLSOptions(vmess)->alpn.items(), std::vector<std::string>{"http/1.1"});

  // An unknown network is an error that quotes its name; it does not fall back to plain TCP, which
  // is what an empty result would mean.
  Params kcp = {{"type", "kcp"}};
  auto bad = GetTransportOptions(kcp);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unknown transport type: kcp");
}

TEST(OptionBuildersTest, SmallHelpers) {
  EXPECT_TRUE(IsIPOnly("10.1.2.3"));
  EXPECT_TRUE(IsIPOnly("::1"));
  EXPECT_TRUE(IsIPOnly("::ffff:1.2.3.4"));
  EXPECT_FALSE(IsIPOnly("example.com"));
  EXPECT_FALSE(IsIPOnly(""));
  EXPECT_FALSE(IsIPOnly("[::1]"));
  // Presence decides, not content: b is there but empty, so the search ends at it and never
  // reaches the 3 under c. The fallback "x" tells that empty success apart from an error.
  Params p = {{"b", ""}, {"c", "3"}};
  EXPECT_EQ(GetOneOf(p, {"a", "b", "c"}).value_or("x"), "");
  EXPECT_EQ(GetOneOf(p, {"a"}).error().message(), "not found");
}

}  // namespace
}  // namespace core::parlox
