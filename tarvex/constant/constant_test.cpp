/*
 * Pins the display names of proxy types, the names of the network enums and the identity of the
 * shared TLS error. Each expected text is written out here, so renaming one in the tables fails a
 * test.
 */
#include <gtest/gtest.h>

#include "tarvex/constant/error.h"
#include "tarvex/constant/network.h"
#include "tarvex/constant/proxy.h"

namespace tarvex::constant {
namespace {

TEST(ProxyDisplayNameTest, ExactLookup) {
  struct Case {
    const char* keyword;
    const char* want;
  } cases[] = {
      {"vless", "VLESS"},     {"VLESS", "Unknown"},  {"", "Unknown"},
      {"xray", "Unknown"},    {"custom", "Unknown"}, {"shadowsocksr", "ShadowsocksR"},
      {"urltest", "URLTest"}, {"tproxy", "TProxy"},  {"hysteria2", "Hysteria2"},
      {"direct", "Direct"},   {"tor", "Tor"},        {"vless ", "Unknown"},
  };
  // "VLESS" and "vless " with a trailing space must both miss: the lookup neither folds case nor
  // trims.
  for (const Case& c : cases) EXPECT_EQ(ProxyDisplayName(c.keyword), c.want) << c.keyword;
}

TEST(EnumTest, StringAndReverseTables) {
  EXPECT_EQ(String(InterfaceType::kWifi), "wifi");
  EXPECT_EQ(String(InterfaceType::kOther), "other");
  // 7 names no enumerator, but the cast is valid because the underlying type is fixed as uint8_t.
  EXPECT_EQ(String(static_cast<InterfaceType>(7)), "7");
  EXPECT_EQ(String(NetworkStrategy::kHybrid), "hybrid");
  EXPECT_EQ(String(static_cast<NetworkStrategy>(255)), "255");
  // The sizes catch a missing entry, which the round trip below would not notice.
  ASSERT_EQ(InterfaceTypeByName().size(), 4u);
  ASSERT_EQ(NetworkStrategyByName().size(), 3u);
  for (const auto& [name, value] : InterfaceTypeByName()) EXPECT_EQ(String(value), name);
  for (const auto& [name, value] : NetworkStrategyByName()) EXPECT_EQ(String(value), name);
  EXPECT_EQ(InterfaceTypeByName().at("cellular"), InterfaceType::kCellular);
  EXPECT_EQ(NetworkStrategyByName().at("fallback"), NetworkStrategy::kFallback);
}

TEST(ErrTLSRequiredTest, OneSharedValue) {
  EXPECT_EQ(ErrTLSRequired().message(), "TLS required");
  EXPECT_EQ(ErrTLSRequired(), ErrTLSRequired());
  Error wrapped = Error::Wrap("create hysteria2 outbound", ErrTLSRequired());
  EXPECT_TRUE(wrapped.Is(ErrTLSRequired()));
  // Equal text is not enough: a separately created error has its own identity, while wrapping
  // keeps the original's.
  EXPECT_FALSE(Error::New("TLS required").Is(ErrTLSRequired()));
}

}  // namespace
}  // namespace tarvex::constant
