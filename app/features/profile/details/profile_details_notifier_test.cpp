/*
 * Checks the view builder against a table of texts and the notifier over an in-memory source. The
 * fixture's Loaded wires a notifier to callbacks that record toasts and alerts, and waits for
 * Load; Run and Saved start a coroutine and wait until it has finished. Notifiers made in one test
 * share source_, so what it should answer has to be set before the call that asks for it.
 */
#include "app/features/profile/details/profile_details_notifier.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <vector>

#include "app/features/profile/details/profile_config_view.h"
#include "app/features/profile/details/profile_details_test_support.h"
#include "app/testing/event_loop.h"
#include "app/testing/log_recorder.h"

namespace app::features::profile::details {
namespace {

using data::ProfileStatus;
using model::ProfileEntity;
using model::ProfileFailure;
using testing::DetailsSource;
using testing::kMixed;
using testing::kMixedView;

TEST(ProfileConfigViewTest, KeepsTheEditableOutboundsAndEndpoints) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<std::string> view;  // none: no view
  };
  // In "tags and kinds" two of nine entries stay. The empty tag is none of the excluded ones, and
  // a numeric type matches no excluded name; the others fail on their tag, on a null or missing
  // type, or because they are no objects.
  const std::vector<Case> cases = {
      {"groups and service outbounds go", kMixed, kMixedView},
      {"tags and kinds",
       R"({"outbounds":[{"type":"direct","tag":"bypass"},{"type":"direct","tag":"direct-fragment"},
           {"type":null},{"tag":"x"},7,"text",[1],{"type":"socks","tag":""},{"type":3}],
           "endpoints":[{"type":"wireguard","tag":"wg"}]})",
       R"({"outbounds":[{"type":"socks","tag":""},{"type":3}],"endpoints":[{"type":"wireguard","tag":"wg"}]})"},
      {"outbounds of another kind", R"({"outbounds":{"type":"vless"},"endpoints":[]})",
       R"({"outbounds":[],"endpoints":[]})"},
      {"names keep their text", R"({"outbounds":[{"type":"vmess","tag":"\"<b>Ünï</b>\""}]})",
       R"({"outbounds":[{"type":"vmess","tag":"\"<b>Ünï</b>\""}],"endpoints":[]})"},
      {"endpoints of another type", R"({"outbounds":[],"endpoints":{"a":1}})", std::nullopt},
      {"a list at the root", R"([{"outbounds":[]}])", std::nullopt},
      {"no JSON", "vless://a@h.example.com:443#a", std::nullopt},
  };
  const core::logger::Logger logger("ProfileDetailsNotifier");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto view = BuildProfileConfigView(c.text, logger);
    // Has to stop the test on a mismatch, since the view is dereferenced below.
    ASSERT_EQ(view.ok(), c.view.has_value());
    if (c.view) {
      EXPECT_EQ(*view, *c.view);
    }
  }
  // A bare number is valid JSON although BuildProfileConfigView would reject it: IsJson asks for
  // any value, the view for an object.
  EXPECT_TRUE(IsJson("12"));
  EXPECT_TRUE(IsJson(kMixed));
  EXPECT_FALSE(IsJson("vless://a@h"));
  EXPECT_FALSE(IsJson(""));
}

class ProfileDetailsNotifierTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProfileDetailsNotifier> Loaded() {
    ProfileDetailsDependencies deps;
    // The notifier keeps this plain pointer. The source is a fixture member and so outlives
    // notifiers held in a test body.
    deps.profiles = &source_;
    deps.translations = core::localization::Translations::CreateEnglish();
    deps.show_success_toast = [this](const QString& text) { toasts_.push_back(text); };
    deps.show_alert = [this](core::notification::ErrorPair pair) -> QCoro::Task<void> {
      alerts_.push_back(pair);
      co_return;
    };
    auto notifier = std::make_unique<ProfileDetailsNotifier>("ID", std::move(deps));
    // Load has ended when the notifier is returned, so tests find either the loaded state or a
    // failure, not Loading.
    Run(notifier->Load());
    return notifier;
  }

  static void Run(QCoro::Task<void> task) {
    bool done = false;
    auto runner = [&]() -> QCoro::Task<void> {
      co_await std::move(task);
      done = true;
    };
    // The coroutine writes to done through a reference, so the runner and its task are kept in
    // named variables for the whole wait.
    auto started = runner();
    EXPECT_TRUE(app::testing::WaitUntil([&] { return done; }));
  }
  static bool Saved(ProfileDetailsNotifier& notifier) {
    std::optional<bool> result;
    auto runner = [&]() -> QCoro::Task<void> { result = co_await notifier.Save(); };
    auto started = runner();
    EXPECT_TRUE(app::testing::WaitUntil([&] { return result.has_value(); }));
    // False stands for a refused or failed save; a save that did not end in time also fails the
    // expectation above.
    return result.value_or(false);
  }

  DetailsSource source_;
  std::vector<QString> toasts_;
  std::vector<core::notification::ErrorPair> alerts_;
  app::testing::ScopedLogRecorder logs_;
};

TEST_F(ProfileDetailsNotifierTest, LoadsTheViewAndStoresOnlyItsTwoLists) {
  auto notifier = Loaded();
  const ProfileDetailsState* state = notifier->loaded();
  ASSERT_NE(state, nullptr);
  // The state holds the reduced view, not the text the source generated.
  EXPECT_EQ(state->config_content, kMixedView);
  EXPECT_FALSE(state->is_details_changed);
  EXPECT_FALSE(state->saving);
  EXPECT_TRUE(logs_.Has("ProfileDetailsNotifier INFO Profile details parsed: 2 outbounds, 0 endpoints"));
  EXPECT_EQ(notifier->userOverride(), model::UserOverride{});

  model::UserOverride named;
  named.name = "Office";
  notifier->SetUserOverride(named);
  EXPECT_TRUE(notifier->loaded()->is_details_changed);
  EXPECT_TRUE(Saved(*notifier));
  ASSERT_EQ(source_.updates.size(), 1u);
  const auto& [stored, content] = source_.updates.front();
  // Changing the override leaves the content alone, so the view goes to the repository just as it
  // was loaded.
  EXPECT_EQ(content, kMixedView);
  const auto& remote = std::get<model::RemoteProfileEntity>(stored);
  EXPECT_EQ(remote.user_override, named);
  EXPECT_EQ(remote.url, "https://sub.example.com/s");
  // One toast, as Save is called directly; the second one belongs to the invokable save().
  EXPECT_EQ(toasts_, (std::vector<QString>{QStringLiteral("Profile updated successfully")}));
  EXPECT_FALSE(notifier->loaded()->saving);
}

TEST_F(ProfileDetailsNotifierTest, ContentFallsBackToTheRawFileAndStaysWhenNotTheViewShape) {
  struct Case {
    const char* what;
    std::optional<std::string> raw;
    std::string content;
    bool parse_error;
  };
  // A raw file that is gone leaves an empty content, which is no JSON object and so logs the parse
  // error as well. The last case gets an empty endpoints list added by the view.
  const std::vector<Case> cases = {
      {"raw file without JSON", "vless://a@h.example.com:443#a", "vless://a@h.example.com:443#a",
       true},
      {"raw file gone", std::nullopt, "", true},
      {"raw file with JSON", R"({"outbounds":[{"type":"vless"}]})",
       R"({"outbounds":[{"type":"vless"}],"endpoints":[]})", false},
  };
  // Set for all cases, so that LoadContent has to turn to the raw file.
  source_.generate_failure = ProfileFailure::InvalidConfig("bad");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without clearing, an error logged by an earlier case would satisfy the checks of the next
    // one.
    logs_.Clear();
    source_.raw = c.raw;
    auto notifier = Loaded();
    ASSERT_NE(notifier->loaded(), nullptr);
    EXPECT_EQ(notifier->loaded()->config_content, c.content);
    EXPECT_TRUE(logs_.Has("ProfileDetailsNotifier ERROR Error generating config for profile ID"));
    EXPECT_EQ(logs_.Has("ProfileDetailsNotifier ERROR Error parsing profile-content JSON"),
              c.parse_error);
  }
}

TEST_F(ProfileDetailsNotifierTest, LoadFailuresBecomeTheState) {
  source_.get_failure = ProfileFailure::Unexpected("db");
  auto failed = Loaded();
  EXPECT_EQ(std::get<ProfileFailure>(failed->state()), ProfileFailure::Unexpected("db"));

  // The lookup has to succeed again, now without a profile, to reach the NotFound branch of Load.
  source_.get_failure.reset();
  source_.profile.reset();
  auto missing = Loaded();
  EXPECT_EQ(std::get<ProfileFailure>(missing->state()), ProfileFailure::NotFound());
  EXPECT_TRUE(logs_.Has("ProfileDetailsNotifier WARNING profile with id: [ID] does not exist"));
  // Nothing can be edited or saved.
  missing->SetContent("{}");
  EXPECT_EQ(missing->loaded(), nullptr);
  EXPECT_FALSE(Saved(*missing));
  EXPECT_TRUE(source_.updates.empty());
}

TEST_F(ProfileDetailsNotifierTest, OneSaveAtATimeWithTheStateItStartedFrom) {
  auto notifier = Loaded();
  notifier->SetContent(R"({"outbounds":[],"endpoints":[]})");
  // Holds the update open until release_update is set, which gives the test time to act while the
  // save runs.
  source_.hold_update = true;
  std::optional<bool> first;
  // Started by hand because Saved would wait for a result that cannot come yet.
  auto runner = [&]() -> QCoro::Task<void> { first = co_await notifier->Save(); };
  auto started = runner();
  ASSERT_TRUE(app::testing::WaitUntil([&] { return source_.calls.back() == "update"; }));
  EXPECT_TRUE(notifier->loaded()->saving);
  // Refused at once by the saving flag, which is why a single update is counted below.
  EXPECT_FALSE(Saved(*notifier));
  notifier->SetContent("{\"later\":1}");

  source_.release_update.Set();
  ASSERT_TRUE(app::testing::WaitUntil([&] { return first.has_value(); }));
  EXPECT_TRUE(*first);
  ASSERT_EQ(source_.updates.size(), 1u);
  // The first save took its copy before the later edit, so it stores the earlier text.
  EXPECT_EQ(source_.updates.front().second, R"({"outbounds":[],"endpoints":[]})");
  // The later edit stays, and the state is loaded again.
  EXPECT_EQ(notifier->loaded()->config_content, "{\"later\":1}");
  EXPECT_FALSE(notifier->loaded()->saving);
}

TEST_F(ProfileDetailsNotifierTest, FailedSaveAlertsWithTheNameAndKeepsTheEdits) {
  auto notifier = Loaded();
  notifier->SetContent("{}");
  source_.update_failure = ProfileFailure::InvalidConfig("core refused");
  EXPECT_FALSE(Saved(*notifier));
  ASSERT_EQ(alerts_.size(), 1u);
  // The profile's name reaches the title with its quotes and markup unchanged.
  EXPECT_EQ(alerts_.front().type, QStringLiteral("Failed to update \"Work \"<i>x</i>\"\""));
  ASSERT_TRUE(alerts_.front().message.has_value());
  EXPECT_TRUE(alerts_.front().message->contains(QStringLiteral("core refused")));
  EXPECT_TRUE(toasts_.empty());
  // A failed save takes nothing back: text and change mark stay, so the user can try again.
  EXPECT_EQ(notifier->loaded()->config_content, "{}");
  EXPECT_TRUE(notifier->loaded()->is_details_changed);
  EXPECT_FALSE(notifier->loaded()->saving);
}

}  // namespace
}  // namespace app::features::profile::details
