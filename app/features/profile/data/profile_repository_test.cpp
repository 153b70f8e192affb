/*
 * Checks that the adapter over the application's core passes arguments on unchanged and turns each
 * kind of outcome, a refusal, a success and an error, into the matching result, using a small
 * struct in place of the facade.
 */
#include "app/features/profile/data/profile_repository.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

namespace app::features::profile::data {
namespace {

// The facade's three calls with its own result shapes.
struct FacadeStandIn {
  // This is a type of its own rather than `ProfileCore::Generated`, so the adapter has to carry
  // the two fields across.
  struct ConfigText {
    std::optional<std::string> failure;
    std::string content;
  };
  QCoro::Task<tarvex::Result<std::optional<std::string>>> ChangeOptions(
      settings::model::TarvexConfigOption) {
    calls.push_back("options");
    co_return std::optional<std::string>("INVALID options");
  }
  QCoro::Task<tarvex::Result<std::optional<std::string>>> ValidateConfigByPath(
      std::string config_path, std::string temp_path) {
    calls.push_back("validate " + config_path + " " + temp_path);
    co_return std::optional<std::string>();
  }
  QCoro::Task<tarvex::Result<ConfigText>> GenerateFullConfigByPath(std::string config_path) {
    calls.push_back("generate " + config_path);
    // One path is set apart to give an error, the branch in which the adapter returns before
    // reading any content.
    if (config_path == "gone") co_return tarvex::Error::New("unavailable");
    co_return ConfigText{std::nullopt, "{}"};
  }
  std::vector<std::string> calls;
};

TEST(CoreServiceCallsTest, ForwardsEachCallWithItsResult) {
  FacadeStandIn facade;
  CoreServiceCalls<FacadeStandIn> calls(facade);
  // The refusal is a value inside a successful result, so the result is dereferenced first and the
  // text compared next.
  EXPECT_EQ(*QCoro::waitFor(calls.ChangeOptions({})), "INVALID options");
  EXPECT_EQ(*QCoro::waitFor(calls.ValidateConfigByPath("a.json", "a.tmp.json")), std::nullopt);
  auto generated = QCoro::waitFor(calls.GenerateFullConfigByPath("a.json"));
  ASSERT_TRUE(generated.ok());
  EXPECT_EQ(generated->content, "{}");
  EXPECT_EQ(generated->failure, std::nullopt);
  EXPECT_EQ(QCoro::waitFor(calls.GenerateFullConfigByPath("gone")).error().message(),
            "unavailable");
  EXPECT_EQ(facade.calls, (std::vector<std::string>{"options", "validate a.json a.tmp.json",
                                                    "generate a.json", "generate gone"}));
}

}  // namespace
}  // namespace app::features::profile::data
