/*
 * Checks the Xray builders at two levels. The first two tests convert whole links and look at
 * chosen places in the resulting JSON, one through a table of cases and one for the two-outbound
 * form that "fragment" produces. The last test calls the builders directly, so that it sees their
 * empty objects and the change they make to the caller's parameters.
 */
#include "core/parlox/xray.h"

#include <gtest/gtest.h>

#include <string>

#include "core/parlox/internal/convert_test_support.h"
#include "tarvex/common/base64/base64.h"
#include "tarvex/option/outbound_records.h"

namespace core::parlox {
namespace {

using tarvex::option::Json;
using testing::One;
using testing::Str;

TEST(XrayBuildersTest, Outbounds) {
  struct Case {
    std::string link;
    // The keys to follow from `xconfig` down to the value. The expected text for an object lists
    // its keys in alphabetical order, and "<absent>" stands for a path that must not exist.
    std::initializer_list<const char*> path;  // under `xconfig`
    std::string value;
  };
  // Has no "scy", so the expected user below carries the security "auto".
  const std::string vmess =
      "xvmess://" +
      tarvex::common::base64::Encode(R"({"add":"v.example","port":50000,"id":"ID","net":"grpc",)"
                                     R"("servicename":"svc","ps":"VM","mux":"8"})");
  // Several links appear more than once, each time with another path, to check different parts of
  // one result. The alpn cases show the transport's influence: tcp yields only "http/1.1", xhttp
  // falls back to h2, and xhttp with "h3,h2" keeps both.
  const Case cases[] = {
      {"xvless://u@h:1?type=tcp&security=tls&sni=a.example#N",
       {"streamSettings", "network"},
       "raw"},
      {"xvless://u@h:1?type=tcp&security=tls&sni=a.example#N",
       {"streamSettings", "tlsSettings"},
       R"({"allowInsecure":false,"alpn":["http/1.1"],"fingerprint":"","rejectUnknownSni":false,)"
       R"("serverName":"a.example"})"},
      {"xvless://u@h:1?type=splithttp", {"streamSettings", "network"}, "xhttp"},
      {"xvless://u@h:1?type=xhttp&security=tls&mode=auto",
       {"streamSettings", "tlsSettings", "alpn"},
       R"(["h2"])"},
      {"xvless://u@h:1?type=xhttp&security=tls&alpn=h3,h2",
       {"streamSettings", "tlsSettings", "alpn"},
       R"(["h3","h2"])"},
      {"xvless://u@h:1?type=xhttp&extra=%7B%22a%22%3A1%7D",
       {"streamSettings", "xhttpSettings"},
       R"({"extra":{"a":1},"host":"","path":"/"})"},
      {"xvless://u@h:1?type=ws&security=reality&pbk=K&sid=S&sni=r.example",
       {"streamSettings", "security"},
       "reality"},
      {"xvless://u@h:1?type=ws&security=reality&pbk=K&sid=S&sni=r.example",
       {"streamSettings", "tlsSettings"},
       "<absent>"},
      {"xvless://u@h:1?type=ws&security=reality&pbk=K&sid=S&sni=r.example",
       {"streamSettings", "realitySettings"},
       R"({"fingerprint":"","publicKey":"K","serverName":"r.example","shortId":"S","spiderX":""})"},
      {"xvless://u@h:1?type=ws&tls=tls&security=reality",
       {"streamSettings", "tlsSettings", "serverName"},
       ""},
      {"xvless://u@h:1?type=ws&flow=xtls-rprx-vision",
       {"settings", "vnext"},
       R"([{"address":"h","port":1,"users":[{"encryption":"none","flow":"xtls-rprx-vision","id":"u"}]}])"},
      {"xtrojan://pw@h:2?type=grpc&serviceName=s&mux=8",
       {"mux"},
       R"({"concurrency":8,"enabled":true})"},
      {"xtrojan://pw@h:2?type=grpc", {"mux"}, "<absent>"},
      {"xtrojan://pw@h:2?type=grpc",
       {"settings", "servers"},
       R"([{"address":"h","password":"pw","port":2}])"},
      {vmess,
       {"settings", "vnext"},
       R"([{"address":"v.example","port":50000,"users":[{"id":"ID","security":"auto"}]}])"},
      {vmess, {"streamSettings", "grpcSettings", "serviceName"}, "svc"},
      {"xdirect://h?frg=tlshello,10-20,5-9#D",
       {"settings", "fragment"},
       R"({"interval":"5-9","length":"10-20","packets":"tlshello"})"},
      {"xdirect://h#D", {"streamSettings", "sockopt", "tcpKeepAliveIdle"}, "100"},
      {"xdirect://h#D", {"domainStrategy"}, "AsIs"},
  };
  for (const auto& c : cases) {
    Json out = One(c.link);
    // The default makes a missing type fail the comparison with the link printed, instead of
    // throwing.
    EXPECT_EQ(out.value("type", ""), "xray") << c.link;
    EXPECT_EQ(Str(out["xconfig"], c.path), c.value) << c.link;
  }
}

TEST(XrayBuildersTest, FragmentGoesThroughTheInternalHop) {
  Json out = One("xvless://u@h:443?type=ws&security=tls&sni=a.example&fragment=1,2,3#F");
  // The builder itself sets the plain tag "F"; the rest of the expected text is added later in the
  // conversion.
  EXPECT_EQ(out["tag"], "F \u00a7 0");
  EXPECT_EQ(out["udp_over_tcp"], false);
  const Json& list = out["xconfig"]["outbounds"];
  // Has to be an ASSERT: the lines below index both entries, and reading past the end of a const
  // array is undefined.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Str(list[0], {"streamSettings", "sockopt", "dialerProxy"}), kXrayFragmentHop);
  EXPECT_EQ(Str(list[0], {"streamSettings", "network"}), "ws");
  EXPECT_EQ(list[1]["tag"], kXrayFragmentHop);
  EXPECT_EQ(list[1]["protocol"], "freedom");
  // Unnamed links are tagged by their type.
  EXPECT_EQ(One("xvless://u@h:443?type=ws")["tag"], "xray \u00a7 0");
}

// Empty objects of the Xray form are left out when the engine writes its options; the builders
// still make them.
TEST(XrayBuildersTest, EmptySettingsObjects) {
  // The keys are given in their normalised form, since no link parser runs before this call.
  Params raw = {{"type", "tcp"}};
  auto stream = GetStreamSettingsXray(raw);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ((*stream)["rawSettings"], Json::object());
  // The transport writes "alpn" into the caller's map even though this link asks for no TLS.
  EXPECT_EQ(raw["alpn"], "http/1.1");

  // "[1]" is valid JSON but not an object, so the path "/x" is expected to vanish along with it.
  Params xhttp = {{"type", "xhttp"}, {"extra", "[1]"}, {"path", "/x"}};
  stream = GetStreamSettingsXray(xhttp);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ((*stream)["xhttpSettings"], Json::object());

  auto direct = DirectXray("xdirect://h#D");
  ASSERT_TRUE(direct.ok());
  // With no "fragment" in the link the configuration is the bare outbound, so "settings" sits at
  // its top level. The reference points into `direct`, which must outlive it.
  const Json& config = direct->Get<tarvex::option::XrayOutboundOptions>()->xconfig.value;
  EXPECT_EQ(config["settings"]["fragment"], Json::object());
}

}  // namespace
}  // namespace core::parlox
