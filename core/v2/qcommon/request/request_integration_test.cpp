// Requests against openssl's web server with the test CA, and against a server that never
// answers.

#include "core/v2/qcommon/request/request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/loopback_test_support.h"
#include "tarvex/testing/pki_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::v2::qcommon::request {
namespace {

using tarvex::testing::FreePort;
using tarvex::testing::Process;

TEST(RequestTest, GetsOverHttpsWithTheGivenCaOnly) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("openssl"));
  tarvex::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  tarvex::testing::TempDir www;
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
  EXPECT_NE(capped.error().message().find("too large"), std::string::npos)
      << capped.error().message();
}

TEST(RequestTest, ASilentServerEndsWithTheTimeLimit) {
  tarvex::testing::SilentServer silent;
  Options options;
  options.timeout = std::chrono::milliseconds(300);
  EXPECT_FALSE(Get("http://127.0.0.1:" + std::to_string(silent.port()) + "/", options).ok());
}

}  // namespace
}  // namespace core::v2::qcommon::request
