// Converted links against real peers: each link is converted, run by an engine behind a mixed
// inbound, and a page is fetched through it with curl; the ssconf fetch against openssl's web
// server; and the Xray-format outbounds checked by v2ray's own configuration test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/parlox/parlox.h"
#include "core/parlox/parsers.h"
#include "tarvex/box/box.h"
#include "tarvex/common/base64/base64.h"
#include "tarvex/option/codec.h"
#include "tarvex/option/options.h"
#include "tarvex/option/outbound_records.h"
#include "tarvex/testing/bytes_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/pki_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::parlox {
namespace {

using tarvex::common::base64::Encode;
using tarvex::option::Json;
using tarvex::testing::FreePort;
using tarvex::testing::PeerInstalled;
using tarvex::testing::Process;
using tarvex::testing::ReadText;
using tarvex::testing::TempDir;
using tarvex::testing::TestPKI;
using tarvex::testing::WaitForPeer;
using tarvex::testing::WriteText;

// Written into both the peer's configuration and the link; the peer accepts the client only when
// the two agree.
constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string Port(uint16_t port) { return std::to_string(port); }

// A peer program with its configuration written into its own folder.
struct Peer {
  // Declared before process and so destroyed after it: the folder holds the program's log and is
  // its working directory.
  TempDir dir;
  std::unique_ptr<Process> process;
  // Chosen at construction, because the configuration, the command line and the link all need the
  // number before the program runs.
  uint16_t port = FreePort();

  // Configuration files named in argv have to be written to dir before this call.
  void Start(std::vector<std::string> argv) {
    process = std::make_unique<Process>(std::move(argv), dir.File("output.log"), dir.path());
  }
};

// Shares one test CA, one page and one web server among the tests of the suite. FetchThrough gives
// either the hash of the fetched page or a message that starts with the step that failed, so a
// single comparison with the expected hash also shows where a link broke.
class ShareLinkPeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // SSL_CERT_FILE stays set for the rest of the process, and programs started later inherit it.
    // OpenSSL reads its default trusted certificates from that file, which is how the test CA
    // becomes known.
    pki_ = new TestPKI();
    ::setenv("SSL_CERT_FILE", pki_->ca_path().c_str(), 1);
    site_ = new TempDir();
    page_ = new std::string();
    // i * 7919u alone would repeat every 256 bytes. The i / 13 term adds one more every 13 bytes
    // and stretches the period to 832, so neighbouring blocks of 256 or 1024 bytes that arrive
    // swapped change the hash.
    for (uint32_t i = 0; i < 300000; ++i)
      page_->push_back(static_cast<char>((i * 7919u + i / 13) & 0xffu));
    WriteText(site_->File("page.bin"), *page_);
    web_port_ = FreePort();
    // http.server serves its working directory, given as the last argument, so the file written
    // above is found at /page.bin.
    web_ = new Process({"python3", "-m", "http.server", "--bind", "127.0.0.1", Port(web_port_)},
                       site_->File("web.log"), site_->path());
  }
  static void TearDownTestSuite() {
    // The server goes first, since it serves from site_ and logs into it.
    delete web_;
    delete page_;
    delete site_;
    delete pki_;
  }

  // The page fetched through an engine whose only outbound is the converted `link`.
  std::string FetchThrough(const std::string& link) {
    auto converted = Ray2Tarvex(link, false);
    if (!converted.ok()) return "convert: " + converted.error().message();
    auto tree = tarvex::option::ParseJson(*converted);
    // The converter writes outbounds only, so the test adds the inbound that curl will use as its
    // proxy.
    uint16_t mixed = FreePort();
    Json config = Json::object();
    config["log"] = Json{{"level", "warn"}};
    config["inbounds"] =
        Json::array({Json{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}});
    config["outbounds"] = (*tree)["outbounds"];
    auto options = tarvex::option::ParseOptions(tarvex::option::DumpJson(config));
    if (!options.ok()) return "options: " + options.error().message();
    tarvex::box::BoxOptions box_options;
    box_options.options = std::move(*options);
    auto box = tarvex::box::New(std::move(box_options));
    if (!box.ok()) return "engine: " + box.error().message();
    if (auto started = (*box)->Start(); !started.ok()) return "start: " + started.error().message();
    TempDir out;
    // The time limit keeps a peer that accepts but never answers from hanging the test. The error
    // output goes to a file so that it can become the returned message.
    bool fetched =
        tarvex::testing::Shell("curl -sS --max-time 20 -x socks5h://127.0.0.1:" + Port(mixed) +
                               " http://127.0.0.1:" + Port(web_port_) + "/page.bin -o " +
                               out.File("page.bin") + " 2>" + out.File("curl.log"));
    (void)(*box)->Close();
    if (!fetched) return "curl: " + ReadText(out.File("curl.log"));
    // A hash keeps a failed comparison readable where the page itself would print 300000 bytes of
    // binary.
    return tarvex::testing::Sha256Hex(ReadText(out.File("page.bin")));
  }

  inline static TestPKI* pki_ = nullptr;
  inline static TempDir* site_ = nullptr;
  inline static std::string* page_ = nullptr;
  inline static Process* web_ = nullptr;
  inline static uint16_t web_port_ = 0;
};

TEST_F(ShareLinkPeersTest, ConvertedLinksFetchThePage) {
  // Checked here because the suite's set-up only creates the objects and asserts nothing.
  ASSERT_TRUE(pki_->ok());
  for (const char* program :
       {"python3", "curl", "ss-server", "v2ray", "trojan", "microsocks", "tinyproxy"}) {
    // A peer program that is not installed fails the test; it is not skipped.
    ASSERT_TRUE(PeerInstalled(program));
  }
  ASSERT_TRUE(tarvex::testing::WaitForPort(web_port_));
  const std::string cert = pki_->cert_path();
  const std::string key = pki_->key_path();
  struct Case {
    std::string name;
    // Called again for each attempt, so it must take the port from its Peer and build the link
    // anew every time.
    std::function<std::string(Peer&)> start;  // starts the peer, gives the link
  };
  const Case cases[] = {
      {"ss-server",
       [](Peer& p) {
         p.Start({"ss-server", "-s", "127.0.0.1", "-p", Port(p.port), "-k", "s3cret", "-m",
                  "chacha20-ietf-poly1305"});
         // The part before the @ is the base64 of method:password, which must match the -m and -k
         // arguments above.
         return "ss://" + Encode("chacha20-ietf-poly1305:s3cret", {}) +
                "@127.0.0.1:" + Port(p.port) + "#ss";
       }},
      {"v2ray vmess ws",
       [](Peer& p) {
         // The path /w and the ws network have to be the same here and in the link, or the
         // WebSocket upgrade is refused.
         WriteText(p.dir.File("v.json"),
                   R"({"inbounds":[{"listen":"127.0.0.1","port":)" + Port(p.port) +
                       R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + kUuid +
                       R"(","alterId":0}]},"streamSettings":{"network":"ws","wsSettings":)"
                       R"({"path":"/w"}}}],"outbounds":[{"protocol":"freedom"}]})");
         p.Start({"v2ray", "-config", p.dir.File("v.json")});
         // The link is base64 over JSON whose numbers are written as text, such as "aid":"0". The
         // transport stands in net, while type holds the header type.
         return "vmess://" + Encode(R"({"v":"2","ps":"vm","add":"127.0.0.1","port":")" +
                                    Port(p.port) + R"(","id":")" + kUuid +
                                    R"(","aid":"0","scy":"aes-128-cfb","net":"ws","type":"none",)"
                                    R"("host":"h.test",)"
                                    R"("path":"/w","tls":""})");
       }},
      {"v2ray vless tls",
       [&](Peer& p) {
         WriteText(p.dir.File("v.json"),
                   R"({"inbounds":[{"listen":"127.0.0.1","port":)" + Port(p.port) +
                       R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUuid +
                       R"("}],"decryption":"none"},"streamSettings":{"security":"tls",)"
                       R"("tlsSettings":{"certificates":[{"certificateFile":")" +
                       cert + R"(","keyFile":")" + key +
                       R"("}]}}}],"outbounds":[{"protocol":"freedom"}]})");
         p.Start({"v2ray", "-config", p.dir.File("v.json")});
         // With allowInsecure=1 this case covers the TLS handshake and the VLESS exchange but not
         // certificate checking.
         return std::string("vless://") + kUuid + "@127.0.0.1:" + Port(p.port) +
                "?security=tls&allowInsecure=1#vl";
       }},
      {"trojan",
       [&](Peer& p) {
         WriteText(p.dir.File("t.json"),
                   R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" + Port(p.port) +
                       R"(,"remote_addr":"127.0.0.1","remote_port":)" + Port(web_port_) +
                       R"(,"password":["tr0jan"],"log_level":1,"ssl":{"cert":")" + cert +
                       R"(","key":")" + key + R"("}})");
         p.Start({"trojan", "-c", p.dir.File("t.json")});
         return "trojan://tr0jan@127.0.0.1:" + Port(p.port) + "?security=tls&allowInsecure=1";
       }},
      {"microsocks",
       [](Peer& p) {
         // The user and password must equal the us:pw of the link below.
         p.Start({"microsocks", "-i", "127.0.0.1", "-p", Port(p.port), "-u", "us", "-P", "pw"});
         return "socks://us:pw@127.0.0.1:" + Port(p.port) + "#so";
       }},
      {"tinyproxy",
       [](Peer& p) {
         // With no ConnectPort line tinyproxy allows CONNECT to any port, which the page server
         // needs because its port is picked at run time.
         WriteText(p.dir.File("tp.conf"), "Port " + Port(p.port) +
                                              "\nListen 127.0.0.1\nBasicAuth us pw\n"
                                              "Allow 127.0.0.1\nMaxClients 20\n");
         // The -d flag keeps tinyproxy in the foreground, so the Process object holds the proxy
         // itself and not a parent that exits at once.
         p.Start({"tinyproxy", "-d", "-c", p.dir.File("tp.conf")});
         return "http://us:pw@127.0.0.1:" + Port(p.port) + "#hp";
       }},
  };
  const std::string want = tarvex::testing::Sha256Hex(*page_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Other programs on this machine may take the chosen port before the peer binds it.
    std::unique_ptr<Peer> peer;
    std::string link;
    for (int attempt = 0; attempt < 3; ++attempt) {
      // A new Peer means a new port and an empty folder, so nothing of a failed attempt carries
      // over.
      peer = std::make_unique<Peer>();
      link = c.start(*peer);
      if (tarvex::testing::WaitForPort(peer->port)) break;
    }
    // A peer that never came up ends the whole test here, while a wrong page below is recorded and
    // the remaining cases still run.
    ASSERT_TRUE(WaitForPeer(*peer->process, peer->port));
    EXPECT_EQ(FetchThrough(link), want) << peer->process->Output();
  }
}

TEST(SSConfFetchTest, SettingsFromOpenSslWebServer) {
  ASSERT_TRUE(PeerInstalled("openssl"));
  TestPKI pki;
  ASSERT_TRUE(pki.ok());
  ::setenv("SSL_CERT_FILE", pki.ca_path().c_str(), 1);
  TempDir www;
  // server_port is text here and is expected as the number 8388 below, so the conversion from text
  // is covered too.
  WriteText(www.File("conf.json"),
            R"({"server":"10.1.2.3","server_port":"8388","password":"pw","method":"aes-256-gcm"})");
  // The second kind of answer is a share link with a trailing newline in place of a JSON object.
  WriteText(www.File("link.txt"),
            "ss://" + Encode("aes-128-gcm:lp", {}) + "@10.4.5.6:9000#FromLink\n");
  uint16_t port = 0;
  std::unique_ptr<Process> server;
  for (int attempt = 0; attempt < 3; ++attempt) {  // the chosen port may be taken meanwhile
    port = FreePort();
    // With -WWW, s_server answers a GET with the named file from its working directory and adds
    // the HTTP header itself, so the folder passed last must be the one holding both files.
    server = std::make_unique<Process>(
        std::vector<std::string>{"openssl", "s_server", "-quiet", "-accept", Port(port), "-cert",
                                 pki.cert_path(), "-key", pki.key_path(), "-WWW"},
        www.File("server.log"), www.path());
    if (tarvex::testing::WaitForPort(port, std::chrono::seconds(3))) break;
  }
  ASSERT_TRUE(WaitForPeer(*server, port));

  // The fragment of the ssconf link names the outbound, as the fetched JSON carries no name.
  auto json = BeepassTarvex("ssconf://127.0.0.1:" + Port(port) + "/conf.json?x=1#Mine");
  ASSERT_TRUE(json.ok()) << json.error().message() << server->Output();
  auto* ss = json->Get<tarvex::option::ShadowsocksOutboundOptions>();
  ASSERT_NE(ss, nullptr);
  EXPECT_EQ(json->tag, "Mine");
  EXPECT_EQ(ss->server.server, "10.1.2.3");
  EXPECT_EQ(ss->server.server_port, 8388);
  EXPECT_EQ(ss->method, "aes-256-gcm");

  // Without a fragment of its own, the ssconf link takes the tag of the share link it fetched.
  auto link = BeepassTarvex("ssconf://127.0.0.1:" + Port(port) + "/link.txt");
  ASSERT_TRUE(link.ok()) << link.error().message();
  EXPECT_EQ(link->tag, "FromLink");
  EXPECT_EQ(link->Get<tarvex::option::ShadowsocksOutboundOptions>()->server.server_port, 9000);
}

TEST(XrayFormTest, V2rayAcceptsOurWsAndTlsOutbounds) {
  ASSERT_TRUE(PeerInstalled("v2ray"));
  const std::string vmess =
      "xvmess://" + Encode(std::string(R"({"add":"127.0.0.1","port":"443","id":")") + kUuid +
                           R"(","net":"ws","path":"/w","host":"h.test","tls":"tls",)"
                           R"("sni":"example.test","ps":"vm"})");
  const std::string links[] = {
      vmess,
      std::string("xvless://") + kUuid + "@127.0.0.1:443?type=ws&path=%2Fw&security=tls&sni=a.test",
      std::string("xtrojan://pw@127.0.0.1:443?type=ws&host=h.test&security=tls&sni=a.test"),
      std::string("xvless://") + kUuid +
          "@127.0.0.1:443?type=ws&security=tls&sni=a.test&fragment=1,2,3",
  };
  TempDir dir;
  for (const auto& link : links) {
    SCOPED_TRACE(link);
    // No xray request is needed: the x schemes map to the xray parsers in the native table.
    auto converted = Ray2Tarvex(link, false);
    ASSERT_TRUE(converted.ok()) << converted.error().message();
    Json xconfig = (*tarvex::option::ParseJson(*converted))["outbounds"][0]["xconfig"];
    // The xconfig may be a whole configuration with its own outbounds list or a single outbound; a
    // single one is wrapped in a list, since v2ray tests whole configurations.
    Json config =
        xconfig.contains("outbounds") ? xconfig : Json{{"outbounds", Json::array({xconfig})}};
    WriteText(dir.File("x.json"), tarvex::option::DumpJson(config));
    // The -test flag makes v2ray load the configuration and exit without running it, so nothing
    // has to listen on port 443.
    EXPECT_TRUE(tarvex::testing::Shell("v2ray -test -config " + dir.File("x.json") + " > " +
                                       dir.File("v2ray.log") + " 2>&1"))
        << ReadText(dir.File("v2ray.log")) << "\n"
        << tarvex::option::DumpJson(config);
  }
}

}  // namespace
}  // namespace core::parlox
