/*
 * Drives a real server over HTTP with the curl command line and checks status codes, headers and
 * exact bodies. The fixture holds a fake router, the server built on it and the base URL; a test
 * fills in options, calls StartServer, then sends requests through Curl, which splits the reply
 * into code and text. StartServer has to come first, because the port, and so `base_`, is known
 * only once the server listens. Between them the tests cover authentication, Host and Origin
 * checks, body limits, dashboard files, and the JSON for proxies and DNS answers.
 */
#include "tarvex/experimental/clashapi/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/dns/message/message.h"
#include "tarvex/experimental/cachefile/cache_file.h"
#include "tarvex/experimental/clashapi/internal/api.h"
#include "tarvex/experimental/clashapi/internal/server_test_support.h"
#include "tarvex/experimental/clashapi/trafficontrol/trafficontrol_test_support.h"
#include "tarvex/log/file_service.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/loopback_test_support.h"

namespace tarvex::experimental::clashapi {
namespace {

using namespace testing;  // NOLINT(build/namespaces)
using tarvex::testing::TempDir;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A started server on a free loopback port, asked with curl.
class HttpTest : public ::testing::Test {
 protected:
  // Takes `options` by value, so the caller's copy keeps its own fields and can be changed and
  // passed in again for a second server. `ctx` matters to tests that need a context value, such as
  // the path policy for the dashboard.
  void StartServer(option::ClashAPIOptions options, const Context& ctx = Context()) {
    // Port 0 lets the system pick a free port, so parallel runs don't collide. The loopback
    // address also lets tests leave the secret empty, which construction refuses for other
    // addresses.
    options.external_controller = "127.0.0.1:0";
    server_ = Build(ctx, &router_, options).server;
    ASSERT_TRUE(server_);
    ASSERT_TRUE(server_->Start().ok());
    base_ = "http://" + server_->ListenAddress();
  }
  // Also called by hand inside a test to close one server before starting another. The null check
  // covers a test that failed before a server was built.
  void TearDown() override {
    if (server_) EXPECT_TRUE(server_->Close().ok());
  }

  // Status code, then the headers (with -i) and body.
  std::pair<int, std::string> Curl(const std::string& args) {
    // `-w` appends a newline and the status code after the body, which is what the split below
    // relies on. `args` goes through the shell, so callers quote headers and URLs that contain
    // spaces, `?` or `&`. The 20 second limit keeps a hanging request from blocking the run.
    std::string cmd = "curl -s -m 20 -w '\\n%{http_code}' " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    // Searching from the end keeps newlines that belong to the body: "404 page not found\n"
    // arrives as "404 page not found\n\n404" and splits into 404 and the text with its own newline
    // intact. A request that gets no HTTP reply yields code 0, since curl prints 000.
    auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {0, out};
    return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
  }

  // Declared before `server_` so that it is destroyed after it: the server keeps a plain pointer
  // to the router.
  OrderedRouter router_;
  std::shared_ptr<Server> server_;
  std::string base_;
};

TEST_F(HttpTest, AuthenticationForms) {
  option::ClashAPIOptions options;
  options.secret = "S";
  StartServer(options);
  struct Case {
    std::string args;
    int want;
  };
  // Built after StartServer because the strings copy `base_`. The refused headers show that the
  // scheme is matched by case, that exactly one space is expected and that a longer secret doesn't
  // pass on its prefix. The upgrade cases expect 200, not 101, because /version answers them as a
  // plain request.
  const Case cases[] = {
      {"-H 'Authorization: Bearer S'", 200},
      {"-H 'Authorization: bearer S'", 401},
      {"-H 'Authorization: Bearer  S'", 401},
      {"-H 'Authorization: Bearer'", 401},
      {"-H 'Authorization: Bearer SS'", 401},
      {"", 401},
      // The token counts on WebSocket upgrades only; an empty one falls back to the header.
      {"'" + base_ + "/?token=S'", 401},
      {"-H 'Upgrade: websocket' -H 'Connection: Upgrade' '" + base_ + "/version?token=S'", 200},
      {"-H 'Upgrade: websocket' -H 'Authorization: Bearer S' '" + base_ + "/version?token='", 200},
  };
  for (const auto& c : cases) {
    // A case that already names the server is used as it stands; the others are sent to the root
    // path.
    std::string args =
        c.args.find(base_) == std::string::npos ? c.args + " " + base_ + "/" : c.args;
    EXPECT_EQ(Curl(args).first, c.want) << c.args;
  }
  EXPECT_EQ(Curl(base_ + "/").second, R"({"message":"Unauthorized"})");
  // A preflight passes without the secret, although the plain request above got 401: browsers
  // don't attach credentials to preflights. With no origins configured and a secret set, the
  // answer is "*", and the lowercase `put` comes back as PUT.
  auto [code, body] = Curl(
      "-X OPTIONS -i -H 'Origin: http://x' "
      "-H 'Access-Control-Request-Method: put' " +
      base_ + "/proxies");
  EXPECT_EQ(code, 200);
  EXPECT_THAT(body, HasSubstr("Access-Control-Allow-Origin: *"));
  EXPECT_THAT(body, HasSubstr("Access-Control-Allow-Methods: PUT"));
  EXPECT_THAT(body, HasSubstr("Access-Control-Max-Age: 300"));
}

TEST_F(HttpTest, OriginsHostsAndPlainAnswers) {
  option::ClashAPIOptions options;
  options.access_control_allow_origin = option::Listable<std::string>({"http://*.example"});
  StartServer(options);
  // The wildcard entry admits this origin, and the header repeats it as it was sent, capital
  // letter included, rather than the pattern.
  auto [code, body] = Curl("-i -H 'Origin: http://A.example' " + base_ + "/");
  EXPECT_EQ(code, 200);
  EXPECT_THAT(body, HasSubstr("Access-Control-Allow-Origin: http://A.example"));
  EXPECT_THAT(Curl("-i -H 'Origin: http://other' " + base_ + "/").second,
              ::testing::Not(HasSubstr("Access-Control-Allow-Origin")));
  // Without a secret, a rebound name is refused.
  EXPECT_EQ(Curl("-H 'Host: evil.example' " + base_ + "/").first, 403);
  // Port 1 is not the listening port, yet the request is served: the name in Host decides, not its
  // port.
  EXPECT_EQ(Curl("-H 'Host: localhost:1' " + base_ + "/").first, 200);
  EXPECT_EQ(Curl(base_ + "/nothing"), (std::pair<int, std::string>{404, "404 page not found\n"}));
  EXPECT_EQ(Curl("-X POST " + base_ + "/version").first, 405);
  EXPECT_EQ(Curl("-X POST " + base_ + "/script"),
            (std::pair<int, std::string>{400, R"({"message":"not implemented"})"}));
  EXPECT_EQ(Curl(base_ + "/profile/tracing").first, 404);
  // An id that is not a UUID still gets 204, the same as closing the whole list.
  EXPECT_EQ(Curl("-X DELETE " + base_ + "/connections/not-a-uuid").first, 204);
  EXPECT_EQ(Curl("-X DELETE " + base_ + "/connections").first, 204);
  {
    // The memory figure is the process's own (allocator-dependent): a number, whatever value.
    auto snapshot = nlohmann::json::parse(Curl(base_ + "/connections").second);
    ASSERT_TRUE(snapshot["memory"].is_number_unsigned());
    // Removed so that the rest can be compared exactly. Parsing and dumping also sorts the keys,
    // so this check doesn't depend on the order in which the server wrote them.
    snapshot.erase("memory");
    EXPECT_EQ(snapshot.dump(), R"({"connections":[],"downloadTotal":0,"uploadTotal":0})");
  }
  EXPECT_EQ(Curl(base_ + "/logs?level=verbose"),
            (std::pair<int, std::string>{400, R"({"message":"Body invalid"})"}));
  EXPECT_EQ(Curl("'" + base_ + "/dns/query?name=x&type=aaaa'"),
            (std::pair<int, std::string>{400, R"({"message":"invalid query type"})"}));
  EXPECT_EQ(Curl(base_ + "/dns/query?name=x").first, 500);  // the fake router has no DNS
  // Bodies are bounded.
  TempDir dir;
  // One byte over the limit, the smallest body that must be refused. The empty `Expect:` below
  // stops curl from waiting for a 100 Continue, so the body is sent straight away.
  std::ofstream(dir.path() + "/big") << std::string(internal::kMaxRequestBody + 1, ' ');
  EXPECT_EQ(
      Curl("-X PATCH -H 'Expect:' --data-binary @" + dir.path() + "/big " + base_ + "/configs")
          .first,
      413);
  // Chunked bodies are read and bounded the same way.
  const std::string chunked = "-X PATCH -H 'Expect:' -H 'Transfer-Encoding: chunked' ";
  // A chunked request carries no Content-Length, so its size is known only by counting while
  // reading. The small body shows that chunked input is accepted at all; without it, the 413 that
  // follows would prove less.
  EXPECT_EQ(Curl(chunked + "--data-binary '{}' " + base_ + "/configs").first, 204);
  EXPECT_EQ(Curl(chunked + "--data-binary @" + dir.path() + "/big " + base_ + "/configs").first,
            413);
  // A chunk extension without end is refused once the chunk header passes its bound, not read
  // to its end.
  std::string port = server_->ListenAddress().substr(server_->ListenAddress().rfind(':') + 1);
  // The request ends inside the extension of a 1-byte chunk, before the line break that would
  // close the chunk header. Up to 100 MiB may follow it.
  size_t sent = tarvex::testing::SendUntilRefused(
      static_cast<uint16_t>(std::stoi(port)),
      "PATCH /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1;e=",
      size_t{100} << 20);
  // 16 MiB is far below the 100 MiB on offer, yet leaves room for data that socket buffers accept
  // after the server has stopped reading.
  EXPECT_LT(sent, size_t{16} << 20);
}

// Without a secret, any page the user opens could read and steer the API: only requests without
// an origin, from a page on this machine or from a dashboard origin named in the options are
// answered, WebSocket upgrades and preflights included. With a secret the secret decides.
TEST_F(HttpTest, ForeignOriginsAreRefusedWithoutASecret) {
  option::ClashAPIOptions options;
  // The bare "*" is listed on purpose: the 403 cases below show that it admits nobody when there
  // is no secret.
  options.access_control_allow_origin =
      option::Listable<std::string>({"*", "https://dash.example"});
  StartServer(options);
  const std::string upgrade = "-H 'Upgrade: websocket' -H 'Connection: Upgrade' ";
  const std::string preflight = "-X OPTIONS -H 'Access-Control-Request-Method: DELETE' ";
  struct Case {
    std::string origin;
    std::string args;
    int want;
  };
  const Case cases[] = {
      {"http://evil.example", "/connections", 403},
      {"http://evil.example", "-X DELETE " + base_ + "/connections", 403},
      {"http://evil.example", "-X PATCH --data '{\"mode\":\"Direct\"}' " + base_ + "/configs",
       403},
      {"http://evil.example", upgrade + base_ + "/logs", 403},
      {"http://evil.example", preflight + base_ + "/connections", 403},
      {"null", "/connections", 403},
      {"http://127.0.0.1.evil.example", "/connections", 403},
      {"http://localhost.evil.example:80", "/connections", 403},
      {"", "/connections", 200},
      {"http://127.0.0.1:8080", "/connections", 200},
      {"http://localhost:3000", upgrade + base_ + "/version", 200},
      {"http://[::1]:9", "/connections", 200},
      {"http://localhost", preflight + base_ + "/connections", 200},
      {"https://dash.example", "/connections", 200},
  };
  for (const auto& c : cases) {
    std::string args = c.args.find(base_) == std::string::npos ? base_ + c.args : c.args;
    // An empty origin means that no header is sent at all, which is how a client other than a web
    // page usually looks.
    if (!c.origin.empty()) args = "-H 'Origin: " + c.origin + "' " + args;
    EXPECT_EQ(Curl(args).first, c.want) << c.origin << " " << c.args;
  }
  // The mode is unchanged by the refused PATCH.
  EXPECT_EQ(server_->Mode(), "Rule");
  // Allowed origins are answered by name, never with "*".
  auto [code, body] = Curl("-i -H 'Origin: http://localhost:3000' " + base_ + "/version");
  EXPECT_EQ(code, 200);
  EXPECT_THAT(body, HasSubstr("Access-Control-Allow-Origin: http://localhost:3000"));

  // With a secret, a foreign page still needs the secret, and has it here.
  TearDown();
  options.secret = "S";
  StartServer(options);
  EXPECT_EQ(Curl("-H 'Origin: http://evil.example' -H 'Authorization: Bearer S' " + base_ +
                 "/connections")
                .first,
            200);
  // 401 rather than 403: once a secret is set, the missing secret is the reason for refusal, not
  // the origin.
  EXPECT_EQ(Curl("-H 'Origin: http://evil.example' " + base_ + "/connections").first, 401);
}

TEST_F(HttpTest, DashboardIsServedFromItsFolderOnly) {
  TempDir dir;
  fs::create_directories(dir.path() + "/ui/sub");
  std::ofstream(dir.path() + "/ui/index.html") << "<html>dash</html>";
  std::ofstream(dir.path() + "/ui/sub/app.js") << "js";
  // Sits beside `ui`, one level above the served folder, and is also reachable through a symlink
  // inside it. Both ways out are tried below.
  std::ofstream(dir.path() + "/secret.txt") << "secret";
  fs::create_symlink(dir.path() + "/secret.txt", dir.path() + "/ui/link.txt");
  option::ClashAPIOptions options;
  options.external_ui = dir.path() + "/ui";
  options.secret = "S";
  // The temporary folder is an absolute path, which construction refuses for `external_ui` unless
  // the context carries this policy.
  StartServer(options, WithValue(Context(), PathPolicy{true}));
  EXPECT_EQ(Curl(base_ + "/").first, 401);
  // With a dashboard configured, the root redirects, while a request with a JSON content type
  // still gets the API greeting. Both need the secret, unlike the /ui paths below.
  EXPECT_EQ(Curl("-H 'Authorization: Bearer S' " + base_ + "/").first, 307);
  EXPECT_EQ(Curl("-H 'Authorization: Bearer S' -H 'Content-Type: application/json' " + base_ + "/")
                .second,
            R"({"hello":"clash"})");
  EXPECT_EQ(Curl(base_ + "/ui").first, 301);
  EXPECT_EQ(Curl(base_ + "/ui/"), (std::pair<int, std::string>{200, "<html>dash</html>"}));
  EXPECT_EQ(Curl(base_ + "/ui/sub/app.js").second, "js");
  // `--path-as-is` keeps curl from collapsing `/../` itself, so the server sees the raw path. The
  // third entry decodes to `sub/../../secret.txt`: the first `..` returns to `ui`, the second
  // leaves it.
  for (const char* outside : {"/ui/../secret.txt", "/ui/%2e%2e/secret.txt",
                              "/ui/sub%2f..%2f..%2fsecret.txt", "/ui/link.txt"}) {
    auto [code, body] = Curl(std::string("--path-as-is '") + base_ + outside + "'");
    EXPECT_EQ(code, 404) << outside;
    EXPECT_THAT(body, ::testing::Not(HasSubstr("secret"))) << outside;
  }
}

TEST_F(HttpTest, ProxyListOrderAndDNSAnswers) {
  for (auto [tag, type] : {std::pair<const char*, const char*>{"direct", "direct"},
                           {"block", "block"},
                           {"a", "vless"},
                           {"b", "shadowsocks"}}) {
    // The router needs both: `ordered` gives the listing order checked below, and `outbounds`
    // finds an outbound by its tag.
    router_.ordered.push_back(std::make_shared<NamedOutbound>(tag, type));
    router_.outbounds[tag] = router_.ordered.back();
  }
  router_.default_tcp = router_.outbounds["b"];
  StartServer({});
  // Compared as raw text, so key order counts too. GLOBAL puts the default outbound `b` first
  // although `a` was added earlier, and leaves out `direct` and `block`. The other entries keep
  // the order in which they were added.
  const std::string want =
      R"j({"proxies":{"GLOBAL":{"type":"Fallback","name":"GLOBAL","udp":true,"history":[],)j"
      R"j("now":"b","all":["b","a"]},"direct":{"type":"Direct","name":"direct","udp":false,)j"
      R"j("history":[]},"block":{"type":"Reject","name":"block","udp":false,"history":[]},)j"
      R"j("a":{"type":"VLESS","name":"a","udp":false,"history":[]},"b":{"type":"Shadowsocks",)j"
      R"j("name":"b","udp":false,"history":[]}}})j";
  EXPECT_EQ(Curl(base_ + "/proxies"), (std::pair<int, std::string>{200, want}));
  EXPECT_EQ(Curl(base_ + "/group"), (std::pair<int, std::string>{200, R"({"proxies":[]})"}));
  // `a` exists as a proxy but is not a group, so this route answers as if it were unknown.
  EXPECT_EQ(Curl(base_ + "/group/a").first, 404);
  EXPECT_EQ(Curl(base_ + "/proxies/nothing").first, 404);
  EXPECT_EQ(Curl("-X PUT -d '{\"name\":\"a\"}' " + base_ + "/proxies/b").second,
            R"({"message":"Must be a Selector"})");

  dns::message::Message answer;
  answer.qr = answer.rd = answer.ra = true;
  answer.questions.push_back({"t.test.", 1, dns::message::kClassIN});
  answer.answers.push_back(
      {"t.test.", dns::message::kClassIN, 60, dns::message::A{*ParseAddr("10.0.0.1")}});
  answer.answers.push_back({"t.test.", dns::message::kClassIN, 60, dns::message::TXT{{"a \"b\""}}});
  // Set while the server is already running; it takes effect because the server asks this same
  // router object through its pointer.
  router_.answer = answer;
  auto [code, body] = Curl("'" + base_ + "/dns/query?name=t.test'");
  EXPECT_EQ(code, 200);
  // The request gave neither a trailing dot nor a type: the name was made fully qualified and the
  // type defaulted to A.
  EXPECT_EQ(router_.asked, "t.test.\tIN\tA");
  // The TXT value is escaped twice. The text `a "b"` first becomes the quoted DNS form `"a
  // \"b\""`, and JSON then escapes those quotes and backslashes again.
  EXPECT_EQ(body,
            R"j({"AD":false,"Answer":[{"TTL":60,"data":"10.0.0.1","name":"t.test.","type":1},)j"
            R"j({"TTL":60,"data":"\"a \\\"b\\\"\"","name":"t.test.","type":16}],"CD":false,)j"
            R"j("Question":[{"Name":"t.test.","Qclass":1,"Qtype":1}],"RA":true,"RD":true,)j"
            R"j("Server":"internal","Status":0,"TC":false})j");
}

}  // namespace
}  // namespace tarvex::experimental::clashapi
