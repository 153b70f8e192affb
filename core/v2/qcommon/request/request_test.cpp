/*
 * Checks the two pure text helpers, header name casing and proxy selection, without any network
 * traffic. The proxy cases change the process environment, so they run in a fixture that clears it
 * again.
 */
#include "core/v2/qcommon/request/request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace core::v2::qcommon::request {
namespace {

TEST(CanonicalHeaderKeyTest, UpperCasesEachWordStart) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{{"profile-title", "Profile-Title"},
                                         {"SUBSCRIPTION-USERINFO", "Subscription-Userinfo"},
                                         {"x--y", "X--Y"},
                                         {"content-disposition", "Content-Disposition"},
                                         {"", ""}}) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;
  }
}

// Sets the proxy variables for one test and clears them afterwards.
class ProxyEnvironmentTest : public ::testing::Test {
 protected:
  // Runs even after a failed assertion, so no proxy setting leaks into the next test. Both
  // spellings are cleared because either one can take effect.
  void TearDown() override {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(name);
    }
  }
};

TEST_F(ProxyEnvironmentTest, PicksTheSchemesVariableAndSkipsLoopbackAndExcludedHosts) {
  ::setenv("HTTP_PROXY", "proxy.example:3128", 1);
  ::setenv("https_proxy", "socks5://user:pw@socks.example:1080", 1);
  ::setenv("NO_PROXY", "internal.example, .corp.example,10.1.2.3", 1);
  struct Case {
    std::string url, proxy;
  };
  // Only the lower-case name is set for https, which exercises the fallback. ".corp.example" also
  // matches the bare "corp.example", and the space before it is trimmed. "notinternal.example"
  // shows that a suffix counts only after a dot.
  for (const Case& c : std::vector<Case>{
           {"http://sub.example/x", "http://proxy.example:3128"},
           {"https://sub.example/x", "socks5://user:pw@socks.example:1080"},
           {"http://127.0.0.1:8080/", ""},
           {"http://localhost/", ""},
           {"http://[::1]/", ""},
           {"http://internal.example/", ""},
           {"http://a.internal.example/", ""},
           {"http://corp.example/", ""},
           {"http://x.corp.example/", ""},
           {"http://notinternal.example/", "http://proxy.example:3128"},
           {"http://10.1.2.3/", ""},
           {"ftp://sub.example/", ""},
       }) {
    EXPECT_EQ(ProxyFromEnvironment(c.url), c.proxy) << c.url;
  }
  ::setenv("NO_PROXY", "*", 1);
  // This URL had a proxy in the first case above, so the empty result comes from "*" alone.
  EXPECT_EQ(ProxyFromEnvironment("http://sub.example/"), "");
}

}  // namespace
}  // namespace core::v2::qcommon::request
