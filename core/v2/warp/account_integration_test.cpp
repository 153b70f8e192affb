#include <gtest/gtest.h>

#include <vector>

#include "core/v2/warp/account.h"
#include "core/v2/warp/account_server_test_support.h"

namespace core::v2::warp {
namespace {

using tarvex::Status;

TEST(WarpAccountTest, RegistersAppliesKeyAndDeletes) {
  testing::FakeAccountServer server({"--client-id", "////"});
  auto client = server.Client();
  std::vector<std::string> lines;
  auto identity = client->Register("", [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  EXPECT_EQ(identity->client_id, "////");
  EXPECT_EQ(identity->ipv4, "172.16.0.2");
  EXPECT_EQ(identity->ipv6, "2606:4700:110::2");
  ASSERT_EQ(identity->peers.size(), 1u);
  EXPECT_FALSE(identity->warp_plus);
  EXPECT_TRUE(PublicKeyOf(identity->private_key).ok());
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(identity->access_token), std::string::npos) << line;
    EXPECT_EQ(line.find(identity->private_key), std::string::npos) << line;
  }

  auto plus = client->Register("0123456789abcdefghijklmnop", nullptr);
  ASSERT_TRUE(plus.ok()) << plus.error().message();
  EXPECT_TRUE(plus->warp_plus);
  EXPECT_EQ(plus->account_type, "unlimited");

  EXPECT_TRUE(client->Delete(identity->access_token, identity->device_id).ok());
  Status again = client->Delete(identity->access_token, identity->device_id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "warp api: delete: status 401 Unauthorized");
  EXPECT_EQ(client->Delete("t", "../x").error().message(), "warp api: delete: invalid device id");

  auto stats = server.Stats();
  EXPECT_EQ(stats["registrations"], 2);
  EXPECT_EQ(stats["licences"], 1);
  EXPECT_EQ(stats["deletions"], 1);
}

TEST(WarpAccountTest, ServiceFailuresAreErrors) {
  testing::FakeAccountServer failing({"--status", "500"});
  auto identity = failing.Client()->Register("", nullptr);
  ASSERT_FALSE(identity.ok());
  EXPECT_EQ(identity.error().message(), "warp api: register: status 500 Internal Server Error");

  ClientOptions nowhere;
  nowhere.base_url = "http://127.0.0.1:" + std::to_string(tarvex::testing::FreePort());
  auto refused = NewAccountClient(nowhere)->Register("", nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("warp api: register: ")) << refused.error().message();
}

}  // namespace
}  // namespace core::v2::warp
