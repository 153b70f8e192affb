#include "core/parlox/parsers.h"

#include <gtest/gtest.h>

#include <string>

#include "core/parlox/internal/convert_test_support.h"
#include "tarvex/common/base64/base64.h"
#include "tarvex/option/outbound_records.h"

namespace core::parlox {
namespace {

using tarvex::common::base64::Encode;
using testing::Convert;
using testing::One;
using testing::Str;

std::string Vmess(const std::string& json) { return "vmess://" + Encode(json); }

TEST(SchemeParsersTest, Outbounds) {
  struct Case {
    std::string link;
    std::initializer_list<const char*> path;
    std::string value;
  };
  const std::string vmess_ws = R"({"v":"2","ps":"VM","add":"v.example","port":"8443","id":"ID",)"
                               R"("aid":"0","net":"ws","type":"none","host":"cdn","path":"/w",)"
                               R"("tls":"tls","sni":"s.example"})";
  const Case cases[] = {
      // ss: a base64 "method:password" user part, or a plain password.
      {"ss://" + Encode("aes-128-gcm:pass", {}) + "@1.2.3.4:8388#S", {"method"}, "aes-128-gcm"},
      {"ss://" + Encode("aes-128-gcm:pass", {}) + "@1.2.3.4:8388#S", {"password"}, "pass"},
      {"ss://plainpw@1.2.3.4:8388", {"method"}, "none"},
      {"ss://plainpw@1.2.3.4:8388", {"password"}, "plainpw"},
      {"ss://m:p@1.2.3.4?plugin=obfs-local&plugin_opts=obfs%3Dhttp", {"plugin_opts"}, "obfs=http"},
      // vless.
      {"vless://u@h", {"server_port"}, "443"},
      {"vless://u@h", {"packet_encoding"}, "xudp"},
      {"vless://u@h?flow=xtls-rprx-vision", {"flow"}, "xtls-rprx-vision"},
      // vmess: the port as a string or a number; the tag from `ps`.
      {Vmess(vmess_ws), {"server_port"}, "8443"},
      {Vmess(R"({"add":"h","port":8443,"id":"ID"})"), {"server_port"}, "8443"},
      {Vmess(R"({"add":"h","port":"x","id":"ID"})"), {"server_port"}, "443"},
      {Vmess(R"({"add":"h","port":8443.9,"id":"ID","aid":2})"), {"alter_id"}, "2"},
      {Vmess(vmess_ws), {"tag"}, "VM \u00a7 0"},
      {Vmess(vmess_ws), {"security"}, "auto"},
      {Vmess(vmess_ws), {"tls", "alpn"}, "http/1.1"},
      {Vmess(vmess_ws), {"tls", "server_name"}, "s.example"},
      {Vmess(vmess_ws), {"authenticated_length"}, "true"},
      {"s" + Vmess(vmess_ws), {"transport", "headers", "Host"}, "cdn"},
      // trojan.
      {"trojan://pw@t.example:443?security=tls&sni=t.example", {"password"}, "pw"},
      // tuic: a fixed ALPN list and heartbeat.
      {"tuic://uuid:pw@h:443?alpn=h2&congestion_control=bbr",
       {"tls", "alpn"},
       R"(["h3","spdy/3.1"])"},
      {"tuic://uuid:pw@h:443?allowInsecure=1", {"tls", "insecure"}, "true"},
      {"tuic://uuid:pw@h:443", {"heartbeat"}, "10s"},
      {"tuic://uuid:pw@h:443?relay=turn%3A%2F%2Fu%3Ap%40t.example%3A3478%3Frealm%3Dr",
       {"turn_relay"},
       R"({"server":"t.example","server_port":3478,"username":"u","password":"p","realm":"r"})"},
      // hysteria: only "1" turns checks off.
      {"hysteria://h:443?insecure=true&peer=p.example", {"tls", "insecure"}, "<absent>"},
      {"hysteria://h:443?insecure=1&peer=1.2.3.4&upmbps=10&downmbps=x",
       {"tls"},
       R"({"enabled":true,"disable_sni":true,"server_name":"1.2.3.4","insecure":true})"},
      {"hysteria://h:443?upmbps=10&downmbps=x", {"down_mbps"}, "<absent>"},
      // hysteria2.
      {"hy2://user:pw@h:443?obfs=salamander&sni=1.2.3.4", {"password"}, "user:pw"},
      {"hysteria2://pw@h:443?obfs=salamander", {"obfs"}, R"({"type":"salamander"})"},
      {"hysteria2://pw@h:443?sni=1.2.3.4", {"tls", "disable_sni"}, "true"},
      // ssh.
      {"ssh://root:pw@h", {"server_port"}, "22"},
      {"ssh://root:pw@h?pk=AAA,BBB",
       {"private_key"},
       R"(["-----BEGIN OPENSSH PRIVATE KEY-----\nAAA\n-----END OPENSSH PRIVATE KEY-----\n",)"
       R"("-----BEGIN OPENSSH PRIVATE KEY-----\nBBB\n-----END OPENSSH PRIVATE KEY-----\n"])"},
      {"ssh://root:pw@h", {"host_key"}, "<absent>"},
      // wireguard.
      {"wg://h:51820?pk=PRIV&pub=PUB&ifp=5-10&ifps=40-100&ifpd=1-2&address=10.0.0.2&reserved=1,2,3",
       {"local_address"},
       "10.0.0.2/24"},
      {"wg://h:51820?pk=PRIV&pub=PUB&ifp=5-10&ifps=40-100&ifpd=1-2&reserved=1,2,3",
       {"reserved"},
       "AQID"},
      {"wg://h:51820?pk=PRIV&ifp=5&ifps=4&ifpd=1&wnoise=quic", {"fake_packets_mode"}, "m4"},
      {"wg://key@h:51820?ifp=5&ifps=4&ifpd=1#W",
       {"warp"},
       R"({"detour":"","fake_packets":"5","fake_packets_delay":"1","fake_packets_mode":"",)"
       R"("fake_packets_size":"4","host":"h","key":"key","port":51820})"},
      // socks, http, https, direct.
      {"socks://u:p@h:1080?ver=5", {"version"}, "5"},
      {"socks://h", {"server_port"}, "0"},
      {"http://u:p@h:8080", {"tls"}, "<absent>"},
      {"http://u:p@h:8080?insecure=false", {"tls", "insecure"}, "<absent>"},
      {"http://u:p@h:8080?insecure=0", {"tls", "insecure"}, "<absent>"},
      {"http://u:p@h:8080?insecure=1&sni=s",
       {"tls"},
       R"({"enabled":true,"server_name":"s","insecure":true})"},
      {"https://h:8443?path=%2Fp", {"tls"}, R"({"enabled":true})"},
      {"phttps://h:8443?path=%2Fp", {"path"}, "/p"},
      {"direct://?fgsize=1-2&fgsleep=3-4#D",
       {"tls_fragment"},
       R"({"enabled":true,"size":"1-2","sleep":"3-4"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Str(One(c.link), c.path), c.value) << c.link;
  }
}

TEST(SchemeParsersTest, Failures) {
  struct Case {
    std::string link;
    std::string message;
  };
  const Case cases[] = {
      {"wg://h:1?pk=PRIV&ifps=1&ifpd=1", "not found"},
      {"wg://h:1?pk=PRIV&ifp=1&ifps=1&ifpd=1&reserved=1,2,300", "reserved"},
      {"wg://h:1?pk=PRIV&ifp=1&ifps=1&ifpd=1&address=10.0.0.300", "10.0.0.300"},
      {"tuic://u:p@h:1?relay=stun%3A%2F%2Fh%3A1", "Invalid URL scheme:stun"},
      {"hysteria://h:1?relay=turn%3A%2F%2Fh", "Invalid host:port format"},
      {"hy2://p@h:1?relay=turn%3A%2F%2Fh%3A99999", "Invalid server port:65535"},
      {"hy2://p@h:1?relay=turn%3A%2F%2Fh%3A99999999999999999999999", "Invalid server port:65535"},
      {"hy2://p@h:1?relay=turn%3A%2F%2Fh%3A-1", "invalid port"},
      {"vless://u@h:1?type=kcp", "unknown transport type: kcp"},
      {"vmess://bm90IGpzb24", "parse error"},
      {"trojan://p@h:1?type=ws&path=%2F%25zz", "invalid URL escape"},
  };
  for (const auto& c : cases) {
    auto r = Convert(c.link);
    EXPECT_FALSE(r.json.ok()) << c.link;
    EXPECT_NE(r.stderr_text.find(c.message), std::string::npos) << c.link << "\n" << r.stderr_text;
  }
}

TEST(SchemeParsersTest, DeepAndHugeInputsFailPerLink) {
  std::string deep(100000, '[');
  std::string huge_port = "vless://u@h:" + std::string(5000, '9') + "?type=ws#P";
  std::string huge_query = "vless://u@h:1?" + std::string(200000, '&') + "a=%zz&type=ws#Q";
  auto c = Convert(Vmess(deep) + "\n" + huge_port + "\n" + huge_query);
  EXPECT_EQ(testing::Tags(testing::Outbounds(c)),
            (std::vector<std::string>{"P \u00a7 0", "Q \u00a7 1"}));
  EXPECT_NE(c.stderr_text.find("Error in"), std::string::npos);
}

TEST(SSConfAnswerTest, JsonOrLink) {
  auto json = ParseSSConfAnswer(
      R"({"server":"1.2.3.4","server_port":"8388","password":"pw","method":"aes-256-gcm","prefix":"x"})",
      "Frag");
  ASSERT_TRUE(json.ok());
  auto* ss = json->Get<tarvex::option::ShadowsocksOutboundOptions>();
  ASSERT_NE(ss, nullptr);
  EXPECT_EQ(json->tag, "Frag");
  EXPECT_EQ(ss->server.server_port, 8388);
  EXPECT_EQ(ss->method, "aes-256-gcm");

  // A numeric port is not the settings form: the body is then read as an ss link, and fails.
  EXPECT_FALSE(ParseSSConfAnswer(R"({"server":"h","server_port":8388})", "").ok());
  auto link = ParseSSConfAnswer(
      "\n ss://" + Encode("chacha20-ietf-poly1305:pw", {}) + "@5.6.7.8:9000#L \n", "");
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->tag, "L");
  EXPECT_EQ(link->Get<tarvex::option::ShadowsocksOutboundOptions>()->server.server_port, 9000);
}

}  // namespace
}  // namespace core::parlox
