/*
 * Checks the client's pure helper functions and its process checks without launching a helper. The
 * header checks start from a set that passes and spoil one thing at a time, so a failure points at
 * a single rule. The process checks use the test's own process as the one that must be refused.
 */
#include "core/v2/qcore/tunnelservice/client.h"

#include <string>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/v2/wininstall/errors.h"

namespace core::v2::qcore::tunnelservice {
namespace {

TEST(HelperClientChecks, HeadersAndRequests) {
  const std::string build(64, 'a');
  Headers good = {{"quarn-protocol", "2"},    {"quarn-build", build},
                  {"quarn-strict-route", "true"}, {"quarn-ipv6", "disabled"},
                  {"quarn-stack", "gvisor"},  {"quarn-bind", "127.0.0.1"},
                  {"quarn-port", "0"}};
  EXPECT_TRUE(VerifyEffective(good, 0, build));
  // The headers report port 0, so the same set fails once 2080 is expected.
  EXPECT_FALSE(VerifyEffective(good, 2080, build));
  Headers twice = good;
  // Headers can hold a key twice, and a repeated key is refused even when both values agree.
  twice.emplace("quarn-bind", "127.0.0.1");
  EXPECT_FALSE(VerifyEffective(twice, 0, build));
  Headers missing = good;
  missing.erase("quarn-ipv6");
  EXPECT_FALSE(VerifyEffective(missing, 0, build));

  Headers driver = {{"quarn-driver-origin", "installed"},
                    {"quarn-driver-version", "0.14.0.0"},
                    {"quarn-driver-sha256", std::string(kWintunSysSha256)}};
  EXPECT_TRUE(VerifyDriverEvidence(driver));
  for (auto [key, value] : {std::pair{"quarn-driver-origin", "downloaded"},
                            std::pair{"quarn-driver-version", "0.14.0.1"},
                            std::pair{"quarn-driver-sha256", "00"}}) {
    Headers bad = driver;
    // Erased first, since emplace would add a second entry beside the correct one and the test
    // would then see a duplicate instead of a wrong value.
    bad.erase(key);
    bad.emplace(key, value);
    EXPECT_FALSE(VerifyDriverEvidence(bad)) << key;
  }

  ::tunnelservice::TunnelStartRequest request;
  request.set_server_port(2080);
  EXPECT_TRUE(CanonicalRequest(request).ok());
  // The password alone fills the limit; its field tag and length, and the port, push the encoded
  // request over it.
  request.set_server_password(std::string(kMaxRequestBytes, 'p'));
  EXPECT_FALSE(CanonicalRequest(request).ok());
}

TEST(HelperClientChecks, SecurityLineHasSortedKeys) {
  std::string line = SecurityLine(std::string(64, 'b'), "installed", 7, 8, 2080);
  ASSERT_EQ(line.rfind("QUARN_SECURITY {", 0), 0u);
  // Skips the 15 characters of "QUARN_SECURITY ". The rest must equal its own compact dump, so the
  // line has no newline here, unlike the printed one.
  auto j = nlohmann::json::parse(line.substr(15));
  EXPECT_EQ(j.dump(), line.substr(15));
  // An exact count makes a field that is added or dropped show up.
  EXPECT_EQ(j.size(), 16u);
  EXPECT_EQ(j["driverOrigin"], "installed");
  EXPECT_EQ(j["ipv6"], false);
  EXPECT_EQ(j["protocol"], "2");
  EXPECT_EQ(j["helperPid"], 7);
}

// A process that is not the release's program (this test, with no release opened) fails both
// image checks with the release error.
TEST(HelperClientChecks, ImageChecksWantTheReleasePrograms) {
  auto self = wininstall::OwnerProcess::Open(static_cast<uint64_t>(::getpid()));
  ASSERT_TRUE(self.ok());
  wininstall::Locked none;
  for (const tarvex::Status& s : {VerifyProcess(none, *self), VerifyOwner(none, *self)}) {
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is(wininstall::ErrReleaseValidation()));
  }
}

}  // namespace
}  // namespace core::v2::qcore::tunnelservice
