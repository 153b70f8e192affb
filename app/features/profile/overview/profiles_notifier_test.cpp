/*
 * Drives ProfilesNotifier against an in-memory ListSource and checks the list state, the order of
 * repository calls, the toasts and the log lines. The fixture replaces the outside services with
 * recorders; the connection's abort writes into the same call list as the repository, so one
 * comparison shows their order. Tests await an action to its end with Run, or start it themselves
 * and pump the event loop when a half-done state must be seen. A test that deletes the active
 * profile has to set abort_done_, otherwise that delete never ends.
 */
#include "app/features/profile/overview/profiles_notifier.h"

#include "app/features/profile/overview/profiles_test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <map>

#include "app/testing/event_loop.h"
#include "app/testing/log_recorder.h"
#include "app/utils/async_event.h"

namespace app::features::profile::overview {
namespace {

using data::ProfileStatus;
using data::ProfilesSort;
using data::SortMode;
using model::ProfileEntity;
using model::ProfileFailure;
using testing::ListSource;
using testing::Remote;

class ProfilesNotifierTest : public ::testing::Test {
 protected:
  // Starts with an active "a" and an inactive "b". The abort writes "abort" when it starts and
  // "aborted" only once abort_done_ is set, which lets a test look at the time in between.
  ProfilesNotifierTest() {
    source_.profiles = {Remote("a", true), Remote("b", false)};
    deps_.profiles = &source_;
    deps_.translations = core::localization::Translations::CreateEnglish();
    deps_.abort_connection = [this]() -> QCoro::Task<void> {
      source_.calls.push_back("abort");
      co_await abort_done_.Wait();
      source_.calls.push_back("aborted");
    };
    deps_.set_clipboard = [this](const QString& text) { clipboard_.push_back(text); };
    deps_.show_success_toast = [this](const QString& text) { toasts_.push_back(text); };
    deps_.haptic = [this] { ++haptics_; };
  }

  // The notifier takes a copy of deps_, so later changes to the fixture's deps_ do not reach it.
  // The source answers the first watch during construction, before this connection exists;
  // empties_ therefore starts with the second list state.
  std::unique_ptr<ProfilesNotifier> Make() {
    auto notifier = std::make_unique<ProfilesNotifier>(deps_);
    QObject::connect(notifier.get(), &ProfilesNotifier::listChanged,
                     [this](bool empty) { empties_.push_back(empty); });
    return notifier;
  }

  template <class T>
  static T Run(QCoro::Task<T> task) {
    std::optional<T> result;
    // The closure is a named local because its coroutine reads the captures through it after a
    // suspension; a temporary closure would be gone by then.
    auto runner = [&]() -> QCoro::Task<void> { result = co_await std::move(task); };
    auto started = runner();
    EXPECT_TRUE(app::testing::WaitUntil([&] { return result.has_value(); }));
    return std::move(*result);
  }

  // The notifiers are locals of the test bodies, so they are destroyed before the source and the
  // event that their dependencies point to.
  ListSource source_;
  ProfilesDependencies deps_;
  utils::AsyncEvent abort_done_;
  std::vector<QString> clipboard_, toasts_;
  std::vector<bool> empties_;
  int haptics_ = 0;
  app::testing::ScopedLogRecorder logs_;
};

TEST_F(ProfilesNotifierTest, OrderStartsRecentFirstAndFollowsTheSortState) {
  auto notifier = Make();
  auto& sort = notifier->sort();
  EXPECT_EQ(sort.by(), ProfilesSort::kLastUpdate);
  EXPECT_EQ(sort.mode(), SortMode::kDescending);
  const auto t = core::localization::Translations::CreateEnglish();
  EXPECT_EQ(Present(sort.by(), *t), QStringLiteral("Recently updated"));
  EXPECT_EQ(Present(ProfilesSort::kName, *t), QStringLiteral("Alphabetically"));

  sort.ChangeSort(ProfilesSort::kName);
  EXPECT_EQ(sort.mode(), SortMode::kDescending);
  sort.ToggleMode();
  EXPECT_EQ(sort.by(), ProfilesSort::kName);
  EXPECT_EQ(sort.mode(), SortMode::kAscending);
  sort.ChangeSort(ProfilesSort::kLastUpdate);
  EXPECT_EQ(sort.mode(), SortMode::kAscending);
  ASSERT_TRUE(app::testing::WaitUntil([&] { return source_.calls.size() == 4; }));
  // Each entry is the key, then the mode, as enum numbers: key 0 is kLastUpdate and 1 kName, mode
  // 1 is descending and 0 ascending. Three changes after the first watch give four entries, one
  // new watch per change.
  EXPECT_EQ(source_.calls,
            (std::vector<std::string>{"watch 0 1", "watch 1 1", "watch 1 0", "watch 0 0"}));
  // Only the newest watch stays.
  EXPECT_EQ(source_.listeners.size(), 1u);

  // A new notifier (the list shown again after none showed it) starts from the first order.
  notifier.reset();
  // Destroying the notifier has to end its watch; a listener left behind would be called for an
  // object that is gone.
  EXPECT_TRUE(source_.listeners.empty());
  notifier = Make();
  EXPECT_EQ(notifier->sort().by(), ProfilesSort::kLastUpdate);
  EXPECT_EQ(notifier->sort().mode(), SortMode::kDescending);
  EXPECT_EQ(source_.calls.back(), "watch 0 1");
}

TEST_F(ProfilesNotifierTest, ListStateFollowsTheStream) {
  auto notifier = Make();
  ASSERT_TRUE(std::holds_alternative<std::vector<ProfileEntity>>(notifier->state()));
  EXPECT_EQ(std::get<std::vector<ProfileEntity>>(notifier->state()).size(), 2u);

  // Loops over a copy of the map, so a listener that adds or ends a watch cannot invalidate the
  // iteration.
  for (auto& [id, listener] : std::map(source_.listeners)) {
    listener(ProfilesSource::List(ProfileFailure::Unexpected("disk gone")));
  }
  EXPECT_EQ(std::get<ProfileFailure>(notifier->state()), ProfileFailure::Unexpected("disk gone"));

  source_.profiles.clear();
  source_.Publish();
  EXPECT_TRUE(std::get<std::vector<ProfileEntity>>(notifier->state()).empty());
  // A failure counts as not empty, so the failure gives false and only the really empty list gives
  // true.
  EXPECT_EQ(empties_, (std::vector<bool>{false, true}));
}

TEST_F(ProfilesNotifierTest, DeletingTheActiveProfileEndsTheConnectionFirst) {
  auto notifier = Make();
  // Drops the "watch" entry from construction, leaving just the delete's own calls to compare.
  source_.calls.clear();
  std::optional<ProfileStatus> status;
  auto runner = [&]() -> QCoro::Task<void> {
    // DeleteProfile takes the entity by value, so erasing this element from the source meanwhile
    // does not touch the one being worked on.
    status = co_await notifier->DeleteProfile(source_.profiles.front());
  };
  auto started = runner();
  // A few event rounds give a delete that does not wait for the abort the chance to show up in the
  // calls.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  // The row stays while the connection is still ending.
  EXPECT_EQ(source_.calls, (std::vector<std::string>{"abort"}));
  EXPECT_EQ(source_.profiles.size(), 2u);

  abort_done_.Set();
  ASSERT_TRUE(app::testing::WaitUntil([&] { return status.has_value(); }));
  EXPECT_EQ(*status, std::nullopt);
  EXPECT_EQ(source_.calls, (std::vector<std::string>{"abort", "aborted", "delete a active"}));
  const auto& left = std::get<std::vector<ProfileEntity>>(notifier->state());
  ASSERT_EQ(left.size(), 1u);
  // The source hands the active flag to the first profile left, here "b", and the published list
  // must have reached the notifier.
  EXPECT_TRUE(model::IsActive(left.front()));
  EXPECT_EQ(toasts_, (std::vector<QString>{QStringLiteral("Profile deleted successfully")}));
  EXPECT_TRUE(logs_.Has("ProfilesNotifier DEBUG deleting profile: Name a"));
  EXPECT_TRUE(logs_.Has("ProfilesNotifier INFO successfully deleted profile, was active? [true]"));
}

TEST_F(ProfilesNotifierTest, DeletingAnotherProfileLeavesTheConnection) {
  auto notifier = Make();
  source_.calls.clear();
  // "b" is inactive and abort_done_ is still unset: if this delete waited for the abort, Run would
  // time out.
  EXPECT_EQ(Run(notifier->DeleteProfile(source_.profiles.back())), std::nullopt);
  EXPECT_EQ(source_.calls, (std::vector<std::string>{"delete b"}));
  EXPECT_TRUE(logs_.Has("ProfilesNotifier INFO successfully deleted profile, was active? [false]"));

  // The last profile goes: the list's listeners hear an empty list.
  abort_done_.Set();
  // "a" is active, so this delete does go through the abort and needs the event set first.
  EXPECT_EQ(Run(notifier->DeleteProfile(source_.profiles.front())), std::nullopt);
  EXPECT_EQ(empties_.back(), true);
}

TEST_F(ProfilesNotifierTest, FailuresGoBackToTheCallerWithoutToasts) {
  auto notifier = Make();
  abort_done_.Set();
  source_.failure = ProfileFailure::NotFound();
  struct Case {
    const char* what;
    // A function rather than a task: a task starts running when it is made, so tasks stored here
    // would all log before the loop clears the log for their case.
    std::function<QCoro::Task<ProfileStatus>()> call;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"select", [&] { return notifier->SelectActiveProfile("b"); },
       "failed to set [b] as active profile"},
      {"delete", [&] { return notifier->DeleteProfile(source_.profiles.back()); },
       "failed to delete profile"},
      {"export", [&] { return notifier->ExportConfigToClipboard(source_.profiles.back()); },
       "error generating config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs_.Clear();
    EXPECT_EQ(Run(c.call()), ProfileFailure::NotFound());
    // Only the start of the line is compared, so whatever the notifier appends about the failure
    // is free to change.
    const bool warned = std::any_of(logs_.lines().begin(), logs_.lines().end(), [&](auto& l) {
      return l.starts_with(std::string("ProfilesNotifier WARNING ") + c.warning);
    });
    EXPECT_TRUE(warned);
  }
  EXPECT_TRUE(toasts_.empty());
  EXPECT_TRUE(clipboard_.empty());
  EXPECT_EQ(source_.profiles.size(), 2u);
}

TEST_F(ProfilesNotifierTest, SelectingAndExportingReachTheRepository) {
  auto notifier = Make();
  EXPECT_EQ(Run(notifier->SelectActiveProfile("b")), std::nullopt);
  EXPECT_EQ(haptics_, 1);
  EXPECT_TRUE(logs_.Has("ProfilesNotifier DEBUG changing active profile to: [b]"));
  // Taken after the selection has ended, since the list published by it replaces the one held in
  // the state.
  const auto& list = std::get<std::vector<ProfileEntity>>(notifier->state());
  EXPECT_FALSE(model::IsActive(list[0]));
  EXPECT_TRUE(model::IsActive(list[1]));

  EXPECT_EQ(Run(notifier->ExportConfigToClipboard(list[1])), std::nullopt);
  // The source builds the text around the id it was given, so this also shows that the right id
  // was passed.
  EXPECT_EQ(clipboard_, (std::vector<QString>{QStringLiteral("{\"outbounds\":[],\"id\":\"b\"}")}));
  EXPECT_EQ(toasts_, (std::vector<QString>{QStringLiteral("Added to clipboard successfully")}));
}

}  // namespace
}  // namespace app::features::profile::overview
