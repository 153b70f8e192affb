// Requests against openssl's web server with the test CA, and against a server that never
// answers.

#include "core/v2/qcommon/request/request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/v2/qcommon/request/request_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/loopback_test_support.h"
#include "tarvex/testing/pki_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::v2::qcommon::request {
namespace {

using tarvex::testing::FreePort;
using tarvex::testing::Process;

// Fetches one file three ways: with the test CA trusted, with the system's roots, and with a body
// limit below the file's size. Only the first may succeed.
TEST(RequestTest, GetsOverHttpsWithTheGivenCaOnly) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("openssl"));
  tarvex::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  tarvex::testing::TempDir www;
  // 100000 bytes need at least seven TLS records of at most 16384 bytes, so the body has to be
  // assembled from several reads of decrypted data. It is still far below the default limit of 4
  // MiB.
  const std::string body(100000, 'q');
  tarvex::testing::WriteText(www.File("page.txt"), body);
  uint16_t port = 0;
  std::unique_ptr<Process> server;
  for (int attempt = 0; attempt < 3; ++attempt) {  // the chosen port may be taken meanwhile
    port = FreePort();
    server = std::make_unique<Process>(
        std::vector<std::string>{"openssl", "s_server", "-quiet", "-accept", std::to_string(port),
                                 "-cert", pki.cert_path(), "-key", pki.key_path(), "-WWW"},
        www.File("server.log"), www.path());
    // If all three attempts fail, the loop simply ends and the WaitForPeer assertion below fails
    // the test.
    if (tarvex::testing::WaitForPort(port, std::chrono::seconds(3))) break;
  }
  ASSERT_TRUE(tarvex::testing::WaitForPeer(*server, port));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/page.txt";

  Options trusted;
  trusted.ca_pem = pki.ca();
  auto got = Get(url, trusted);
  ASSERT_TRUE(got.ok()) << got.error().message() << server->Output();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, body);

  // The system's roots do not know the test CA.
  EXPECT_FALSE(Get(url).ok());

  Options small = trusted;
  small.max_body_size = 1000;
  auto capped = Get(url, small);
  ASSERT_FALSE(capped.ok());
  // Checking the text separates the size limit from other failures, such as a refused certificate.
  EXPECT_NE(capped.error().message().find("too large"), std::string::npos)
      << capped.error().message();
}

// Sets 300 ms in place of the default 20 seconds. Only the failure is checked, not how long it
// took.
TEST(RequestTest, ASilentServerEndsWithTheTimeLimit) {
  tarvex::testing::SilentServer silent;
  Options options;
  options.timeout = std::chrono::milliseconds(300);
  EXPECT_FALSE(Get("http://127.0.0.1:" + std::to_string(silent.port()) + "/", options).ok());
}

using testing::Microsocks;
using testing::ScriptedServer;

// The script maps a path to a list of answers, so the single answer is wrapped in an array:
// Answer(404, "x") gives [{"status": 404, "body": "x", "headers": {}}].
nlohmann::json Answer(int status, std::string body = "",
                      nlohmann::json headers = nlohmann::json::object()) {
  return nlohmann::json::array({{{"status", status}, {"body", body}, {"headers", headers}}});
}

// /hop0 -> /hop1 -> ... -> /hop<n> -> /page, each hop by a relative Location.
nlohmann::json RedirectChain(int n, int status = 302) {
  nlohmann::json script = nlohmann::json::object();
  for (int i = 0; i < n; ++i) {
    // The last hop points at the page: with n = 2, /hop0 sends "hop1" and /hop1 sends "page". With
    // n = 0 only /page exists.
    const std::string next = i + 1 < n ? "hop" + std::to_string(i + 1) : "page";
    script["/hop" + std::to_string(i)] = Answer(status, "", {{"Location", next}});
  }
  script["/page"] = Answer(200, "landed");
  return script;
}

// Port 0 makes these requests direct. The header names are scripted in lower and mixed case, so
// finding them under canonical keys shows the conversion in Exchange.
TEST(SendTest, ReturnsStatusBodyAndCanonicalHeadersWithoutJudgingTheStatus) {
  tarvex::testing::TempDir dir;
  ScriptedServer server(
      dir,
      {{"/sub", Answer(200, "body", {{"subscription-userinfo", "upload=1"}, {"X-TWO-words", "v"}})},
       {"/gone", Answer(404, "<html>missing</html>")}});
  ASSERT_TRUE(server.Ready());

  auto ok = Send("GET", server.Url("/sub"), 0, std::chrono::seconds(5));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->status_code, 200);
  EXPECT_EQ(ok->status, "200 OK");
  EXPECT_EQ(ok->body, "body");
  EXPECT_EQ(ok->header["Subscription-Userinfo"], std::vector<std::string>{"upload=1"});
  EXPECT_EQ(ok->header["X-Two-Words"], std::vector<std::string>{"v"});

  // The fragment stays on this side.
  auto fragment = Send("GET", server.Url("/sub#Some Name"), 0, std::chrono::seconds(5));
  ASSERT_TRUE(fragment.ok()) << fragment.error().message();
  // The server's log shows what went over the wire: the newest entry has the path without "#Some
  // Name".
  EXPECT_EQ(server.Requests().back()["path"], "/sub");

  auto missing = Send("GET", server.Url("/gone"), 0, std::chrono::seconds(5));
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ(missing->status_code, 404);
  EXPECT_EQ(missing->body, "<html>missing</html>");

  // No user agent of the program's own is sent... beyond the HTTP layer's; a HEAD has no body.
  auto head = Send("HEAD", server.Url("/sub"), 0, std::chrono::seconds(5));
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->status_code, 200);
  EXPECT_EQ(head->body, "");
}

TEST(SendTest, RefusesAnEmptyMethodOrUrl) {
  struct Case {
    std::string method, url, error;
  };
  // The first case leaves both empty and expects the method's error, which fixes the order of the
  // two checks in Fetch.
  for (const Case& c : std::vector<Case>{{"", "", "empty method"},
                                         {"", "http://127.0.0.1/", "empty method"},
                                         {"GET", "", "empty url"}}) {
    auto got = Send(c.method, c.url, 0, std::chrono::seconds(1));
    ASSERT_FALSE(got.ok()) << c.method << " " << c.url;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // These two are refused further down than the empty checks, so only the failure is asserted and
  // not its wording.
  EXPECT_FALSE(Send("GET", "ftp://127.0.0.1/x", 0, std::chrono::seconds(1)).ok());
  EXPECT_FALSE(Send("GET", "not a url", 0, std::chrono::seconds(1)).ok());
}

TEST(SendTest, FollowsTenRedirectsInARowAndNoMore) {
  tarvex::testing::TempDir dir;
  // Both servers share one folder; the names "ten" and "eleven" keep their scripts and logs apart.
  // One chain uses 302 and the other 301, so both codes are followed.
  ScriptedServer ten(dir, RedirectChain(10), "ten");
  ScriptedServer eleven(dir, RedirectChain(11, 301), "eleven");
  ASSERT_TRUE(ten.Ready());
  ASSERT_TRUE(eleven.Ready());

  auto landed = Send("GET", ten.Url("/hop0"), 0, std::chrono::seconds(10));
  ASSERT_TRUE(landed.ok()) << landed.error().message();
  EXPECT_EQ(landed->status_code, 200);
  EXPECT_EQ(landed->body, "landed");
  // Ten hops plus the page itself.
  EXPECT_EQ(ten.Requests().size(), 11u);

  auto looped = Send("GET", eleven.Url("/hop0"), 0, std::chrono::seconds(10));
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error().message(), "stopped after 10 redirects");
  // Also eleven, but here they are /hop0 to /hop10: the redirect in the eleventh answer is
  // refused, and /page is never requested.
  EXPECT_EQ(eleven.Requests().size(), 11u);

  // A HEAD stays a HEAD across 302s.
  ASSERT_TRUE(Send("HEAD", ten.Url("/hop0"), 0, std::chrono::seconds(10)).ok());
  // The last request logged is the one for /page, after ten redirects that would have turned any
  // other method into GET.
  EXPECT_EQ(ten.Requests().back()["method"], "HEAD");
}

TEST(SendTest, ASlowServerFailsWithinTheOverallTimeout) {
  tarvex::testing::TempDir dir;
  // The slow entry is written out by hand because Answer has no parameter for a delay. The
  // redirect to it uses an absolute path, unlike the relative ones of RedirectChain.
  ScriptedServer server(dir, {{"/slow", {{{"status", 200}, {"body", "late"}, {"delay", 5}}}},
                              {"/hop", Answer(302, "", {{"Location", "/slow"}})}});
  ASSERT_TRUE(server.Ready());
  // The limit covers the redirect and the slow answer together.
  auto got = Send("GET", server.Url("/hop"), 0, std::chrono::milliseconds(500));
  ASSERT_FALSE(got.ok());
}

TEST(SendTest, BoundsTheBody) {
  tarvex::testing::TempDir dir;
  ScriptedServer server(dir, {{"/big", Answer(200, std::string(5000, 'x'))}});
  ASSERT_TRUE(server.Ready());
  // Uses Fetch because Send offers no way to set the body limit. The 5000-byte body exceeds the
  // 1000 allowed here, though it is far below the default.
  FetchOptions options;
  options.max_body_size = 1000;
  auto got = Fetch("GET", server.Url("/big"), options);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("too large"), std::string::npos) << got.error().message();
}

TEST(SendTest, GoesThroughTheLocalSocksPortWithTheHostName) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("microsocks"));
  tarvex::testing::TempDir dir;
  ScriptedServer server(dir, {{"/sub", Answer(200, "via socks")}});
  Microsocks socks(dir);
  ASSERT_TRUE(server.Ready());
  ASSERT_TRUE(socks.Ready());

  // "localhost" reaches the proxy as a name and is resolved there.
  const std::string url = "http://localhost:" + std::to_string(server.port()) + "/sub";
  auto got = Send("GET", url, socks.port(), std::chrono::seconds(5));
  ASSERT_TRUE(got.ok()) << got.error().message() << socks.Output();
  EXPECT_EQ(got->body, "via socks");
  // The proxy's log contains the name as it was requested. Had the name been resolved on this
  // side, the log would hold an address instead.
  EXPECT_NE(socks.Output().find("localhost"), std::string::npos) << socks.Output();

  // Nothing on the port: the dial fails, nothing goes direct.
  const uint16_t closed = tarvex::testing::FreePort();
  EXPECT_FALSE(Send("GET", url, closed, std::chrono::seconds(5)).ok());
}

TEST(SendTest, TheEnvironmentRouteTakesTheNamedProxyAndPortZeroDoesNot) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("microsocks"));
  tarvex::testing::TempDir dir;
  Microsocks socks(dir);
  ASSERT_TRUE(socks.Ready());
  const std::string proxy = "socks5://127.0.0.1:" + std::to_string(socks.port());
  ::setenv("HTTP_PROXY", proxy.c_str(), 1);
  ::unsetenv("NO_PROXY");
  // Loopback hosts never take the proxy, so the target is a name that only the proxy tries
  // (and fails) to resolve: its refusal shows the request went there.
  const std::string url = "http://subscription.invalid/sub";
  // The same URL is fetched three ways: through the proxy, directly while HTTP_PROXY is still set,
  // and by the environment route with the host excluded. Names under .invalid are reserved never
  // to resolve, so all three fail and only the kind of error tells the routes apart.
  FetchOptions environment;
  environment.route = Route::kEnvironment;
  environment.timeout = std::chrono::seconds(5);
  auto proxied = Fetch("GET", url, environment);
  auto direct = Send("GET", url, 0, std::chrono::seconds(5));
  ::setenv("NO_PROXY", "subscription.invalid", 1);
  auto excluded = Fetch("GET", url, environment);
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
  // Assertions wait until the variables are cleared: a failed ASSERT leaves the test at once and
  // would keep the proxy set for later tests in this process.
  ASSERT_FALSE(proxied.ok());
  // The "socks5:" prefix marks an error reported by the SOCKS client. Its absence in the other two
  // results shows that they did not use the proxy.
  EXPECT_TRUE(proxied.error().message().starts_with("socks5:")) << proxied.error().message();
  ASSERT_FALSE(direct.ok());
  EXPECT_FALSE(direct.error().message().starts_with("socks5:")) << direct.error().message();
  ASSERT_FALSE(excluded.ok());
  EXPECT_FALSE(excluded.error().message().starts_with("socks5:")) << excluded.error().message();
}

}  // namespace
}  // namespace core::v2::qcommon::request
