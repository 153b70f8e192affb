#include "app/core/http_client/http_client.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "tarvex/testing/loopback_test_support.h"

namespace app::core::http_client {
namespace {

TEST(HttpClientUnitTest, SplitUserInfoKeepsItAsWritten) {
  struct Case {
    const char* url;
    std::optional<QString> user_info;
    const char* bare;
  };
  const Case cases[] = {
      {"http://us%40r:p%3Ass@127.0.0.1:8080/a@b", QString("us%40r:p%3Ass"),
       "http://127.0.0.1:8080/a@b"},
      {"https://a@b@example.com/", QString("a@b"), "https://example.com/"},
      {"https://example.com/?to=x@y", std::nullopt, "https://example.com/?to=x@y"},
      {"https://token@example.com", QString("token"), "https://example.com"},
  };
  for (const Case& c : cases) {
    auto [user_info, bare] = SplitUserInfo(c.url);
    EXPECT_EQ(user_info, c.user_info) << c.url;
    EXPECT_EQ(bare, c.bare) << c.url;
  }
}

TEST(HttpClientUnitTest, RetriedStatuses) {
  for (int status :
       {408, 429, 440, 460, 499, 500, 502, 503, 504, 520, 521, 522, 523, 524, 525, 527, 598, 599}) {
    EXPECT_TRUE(DioHttpClient::IsRetriedStatus(status)) << status;
  }
  for (int status : {400, 401, 403, 404, 501, 505, 526}) {
    EXPECT_FALSE(DioHttpClient::IsRetriedStatus(status)) << status;
  }
}

TEST(HttpClientUnitTest, PortProbe) {
  uint16_t port = 0;
  const int fd = tarvex::testing::ListenLoopback(port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(QCoro::waitFor(DioHttpClient::IsPortOpen(port)));
  ::close(fd);
  EXPECT_FALSE(QCoro::waitFor(DioHttpClient::IsPortOpen(port)));
  EXPECT_FALSE(QCoro::waitFor(DioHttpClient::IsPortOpen(0)));
}

}  // namespace
}  // namespace app::core::http_client

#include <QTemporaryDir>

#include "app/core/http_client/http_client_provider.h"

namespace app::core::http_client {
namespace {

TEST(HttpClientProviderTest, FollowsTheMixedPortOption) {
  QTemporaryDir dir;
  auto store = preferences::PreferencesStore::Load(dir.filePath("preferences.json"));
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE((*store)->Set("mixed-port", int64_t{70000}).ok());  // not a port: the default
  auto mixed_port = MixedPortPreference(*store);
  HttpClientProvider provider(*mixed_port, "QuarnVPN/1.0.0");
  EXPECT_EQ(provider.client().proxy_port(), 12334);
  EXPECT_EQ(provider.client().user_agent(), "QuarnVPN/1.0.0");
  mixed_port->Notifier().Update(2080);
  EXPECT_EQ(provider.client().proxy_port(), 2080);
  mixed_port->Notifier().Reset();
  EXPECT_EQ(provider.client().proxy_port(), 12334);
}

}  // namespace
}  // namespace app::core::http_client
