#include "app/features/profile/add/add_profile_notifier.h"

#include "app/features/profile/add/add_profile_test_support.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include "app/testing/event_loop.h"
#include "app/testing/log_recorder.h"
#include "app/testing/manual_clock.h"
#include "app/utils/async_event.h"

namespace app::features::profile::add {
namespace {

using data::ProfileStatus;
using model::ProfileFailure;
using model::UserOverride;
using testing::HeldActions;

// The notifier is declared last and so destroyed first, while the clock, actions, reports and
// counter it uses still exist.
class AddProfileNotifierTest : public ::testing::Test {
 protected:
  AddProfileNotifierTest() {
    AddProfileDependencies deps = reports_.Dependencies(actions_);
    deps.clock = &clock_;
    notifier_ = std::make_unique<AddProfileNotifier>(std::move(deps));
    QObject::connect(notifier_.get(), &AddProfileNotifier::added, [this] { ++added_; });
  }

  // Alerts run detached, so no task can be awaited for them; a few passes of the event loop let
  // them finish.
  static void Spin() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  app::testing::ManualClock clock_;
  HeldActions actions_;
  testing::RecordedReports reports_;
  int added_ = 0;
  std::unique_ptr<AddProfileNotifier> notifier_;
};

TEST_F(AddProfileNotifierTest, PastedTextBecomesRemoteOrLocalProfile) {
  // Two links of 29 characters and a line break make 59, so this text also needs padding when it
  // is encoded below.
  const std::string links = "vless://a@h.example.com:443#a\nvless://b@h.example.com:443#b";
  // The link has 28 characters, one more than a multiple of three, so its Base64 ends in two
  // equals signs. The assertion makes sure that the padded and unpadded cases really differ.
  const std::string padded = QByteArray::fromStdString("vless://a@h.example.com:1#nn")
                                 .toBase64().toStdString();
  ASSERT_EQ(padded.back(), '=');
  std::string unpadded = padded;
  while (unpadded.back() == '=') unpadded.pop_back();
  struct Case {
    std::string text;
    std::string kind, target;
    std::optional<std::string> name;  // the user override's name; none: no override
  };
  // A name comes from the query or from the fragment, and an install link without a subscription
  // counts as content. Padded Base64 is decoded, the same text without its padding is kept as it
  // stands, and an empty text still makes a local add.
  const std::vector<Case> cases = {
      {"https://sub.example.com/s?name=Work", "remote", "https://sub.example.com/s?name=Work",
       "Work"},
      {"https://sub.example.com/s", "remote", "https://sub.example.com/s", std::nullopt},
      {"quarnvpn://import/https://sub.example.com/x#Office", "remote",
       "https://sub.example.com/x", "Office"},
      {"clash://install-config", "local", "clash://install-config", std::nullopt},
      {"vless://2d3b@host.example.com:443#node", "local", "vless://2d3b@host.example.com:443#node",
       std::nullopt},
      {QByteArray::fromStdString(links).toBase64().toStdString(), "local", links, std::nullopt},
      {padded, "local", "vless://a@h.example.com:1#nn", std::nullopt},
      {unpadded, "local", unpadded, std::nullopt},
      {"", "local", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    actions_.calls.clear();
    // The closure lives until waitFor returns, so its captured references stay valid in the
    // coroutine. The add is already pending when Release is called, because the task started with
    // the call.
    QCoro::waitFor([&]() -> QCoro::Task<void> {
      auto add = notifier_->AddClipboard(QString::fromStdString(c.text));
      actions_.Release();
      co_await std::move(add);
    }());
    ASSERT_EQ(actions_.calls.size(), 1u);
    const auto& call = actions_.calls[0];
    EXPECT_EQ(call.kind, c.kind);
    EXPECT_EQ(call.text, c.target);
    EXPECT_EQ(call.user_override.has_value(), c.name.has_value());
    if (c.name) {
      EXPECT_EQ(call.user_override->name, c.name);
      EXPECT_FALSE(call.user_override->is_auto_update_disable);
      EXPECT_EQ(call.user_override->update_interval, std::nullopt);
    }
    // Every link add has a cancel token of its own; local adds have none.
    EXPECT_EQ(call.cancel != nullptr, c.kind == "remote");
    EXPECT_EQ(notifier_->state(), AddProfileNotifier::State::kSuccess);
  }
  // The reports are not cleared between cases, so these totals show one toast and one signal for
  // each case.
  EXPECT_EQ(reports_.toasts.size(), cases.size());
  EXPECT_EQ(reports_.toasts.back(), "Profile saved successfully");
  EXPECT_EQ(added_, static_cast<int>(cases.size()));
  EXPECT_TRUE(reports_.alerts.empty());
}

TEST_F(AddProfileNotifierTest, OneAddAtATime) {
  // The task runs up to the held add before it is awaited, so loading is already true on the next
  // line.
  auto first = notifier_->AddClipboard("https://sub.example.com/a");
  EXPECT_TRUE(notifier_->loading());
  // Both refused calls end at once. If either reached the held actions, waitFor would block here,
  // as Release comes later.
  QCoro::waitFor(notifier_->AddClipboard("https://sub.example.com/b"));
  QCoro::waitFor(notifier_->AddManual("https://sub.example.com/c", UserOverride{}));
  EXPECT_EQ(actions_.calls.size(), 1u);
  actions_.Release();
  QCoro::waitFor(std::move(first));
  EXPECT_EQ(notifier_->state(), AddProfileNotifier::State::kSuccess);
  // The next add starts again after the outcome.
  auto again = notifier_->AddClipboard("https://sub.example.com/b");
  EXPECT_EQ(actions_.calls.size(), 2u);
  actions_.Release();
  QCoro::waitFor(std::move(again));
}

TEST_F(AddProfileNotifierTest, FailuresShowTheDialogExceptCancellation) {
  struct Case {
    ProfileFailure failure;
    std::optional<QString> text;  // the dialog's text; none: no dialog
  };
  // An invalid configuration shows its detail on a second line, while an unexpected failure shows
  // only the general text. A cancellation reaches the error state as well but opens no dialog.
  const std::vector<Case> cases = {
      {ProfileFailure::InvalidConfig("bad outbound"), "Invalid configs\nbad outbound"},
      {ProfileFailure::Unexpected("socket closed"), "Unexpected error"},
      {ProfileFailure::NotFound(), "Profile not found"},
      {ProfileFailure::CancelByUser("stopped"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.ToString());
    reports_.alerts.clear();
    QCoro::waitFor([&]() -> QCoro::Task<void> {
      auto add = notifier_->AddManual("https://sub.example.com/s", UserOverride{});
      actions_.Release(c.failure);
      co_await std::move(add);
    }());
    // The add's task can end before the detached alert has run, so the loop turns before the
    // alerts are counted.
    Spin();
    EXPECT_EQ(notifier_->state(), AddProfileNotifier::State::kError);
    ASSERT_EQ(reports_.alerts.size(), c.text ? 1u : 0u);
    if (c.text) {
      EXPECT_EQ(reports_.alerts[0].type, "Failed to add profile");
      EXPECT_EQ(reports_.alerts[0].message, c.text);
    }
  }
  EXPECT_TRUE(reports_.toasts.empty());
  EXPECT_EQ(added_, 0);
}

TEST_F(AddProfileNotifierTest, ImportLinkWithoutPathFailsWithoutAdding) {
  app::testing::ScopedLogRecorder log;
  // The parse error ends the task before any add is made, so there is nothing to release.
  QCoro::waitFor(notifier_->AddClipboard("quarnvpn://import#Name"));
  Spin();
  EXPECT_TRUE(actions_.calls.empty());
  EXPECT_EQ(notifier_->state(), AddProfileNotifier::State::kError);
  ASSERT_EQ(reports_.alerts.size(), 1u);
  EXPECT_EQ(reports_.alerts[0].type, "Failed to add profile");
  EXPECT_EQ(reports_.alerts[0].message, "Unexpected error");
  EXPECT_TRUE(log.Has("AddProfileNotifier WARNING failed to add profile"));
}

TEST_F(AddProfileNotifierTest, ResetCancelsALinkAddSilently) {
  app::testing::ScopedLogRecorder log;
  auto add = notifier_->AddClipboard("https://sub.example.com/s");
  ASSERT_EQ(actions_.calls.size(), 1u);
  const auto token = actions_.calls[0].cancel;
  notifier_->reset();
  EXPECT_TRUE(token->cancelled());
  EXPECT_EQ(notifier_->state(), AddProfileNotifier::State::kIdle);
  // Release is not called: cancelling the token is what ends the held add. Its late result must
  // neither move the state away from idle nor show a dialog.
  QCoro::waitFor(std::move(add));
  Spin();
  EXPECT_EQ(notifier_->state(), AddProfileNotifier::State::kIdle);
  EXPECT_TRUE(reports_.alerts.empty());
  EXPECT_TRUE(reports_.toasts.empty());
  EXPECT_TRUE(log.Has("AddProfileNotifier DEBUG disposing"));
}

TEST_F(AddProfileNotifierTest, ResetLetsAManualAddRunToItsEnd) {
  // A manual add carries no token, so reset only returns the state to idle. The held add remains,
  // and releasing it later still brings the toast and the signal.
  auto add = notifier_->AddManual("https://sub.example.com/s", UserOverride{});
  EXPECT_EQ(actions_.calls[0].cancel, nullptr);
  notifier_->reset();
  EXPECT_FALSE(notifier_->loading());
  actions_.Release();
  QCoro::waitFor(std::move(add));
  EXPECT_EQ(reports_.toasts, std::vector<QString>{"Profile saved successfully"});
  EXPECT_EQ(added_, 1);
}

TEST_F(AddProfileNotifierTest, ManualFormPassesItsOverride) {
  struct Case {
    int hours;
    bool disabled;
    std::optional<int64_t> interval;
  };
  // 0 hours leaves the interval unset and 30 passes 30. The 12 is passed on even though automatic
  // updates are disabled.
  for (const Case& c : {Case{0, false, std::nullopt}, Case{30, false, 30}, Case{12, true, 12}}) {
    actions_.calls.clear();
    notifier_->addManual("  https://sub.example.com/s  ", " Home ", c.disabled, c.hours);
    ASSERT_EQ(actions_.calls.size(), 1u);
    EXPECT_EQ(actions_.calls[0].text, "https://sub.example.com/s");
    UserOverride expected;
    expected.name = "Home";
    expected.is_auto_update_disable = c.disabled;
    expected.update_interval = c.interval;
    EXPECT_EQ(actions_.calls[0].user_override, expected);
    actions_.Release();
    // The invokable returns no task, so the end of the add is seen by loading going false; the
    // next case would be ignored before that.
    ASSERT_TRUE(app::testing::WaitUntil([&] { return !notifier_->loading(); }));
  }
}

TEST_F(AddProfileNotifierTest, KeptSixtySecondsAfterTheLastViewer) {
  notifier_->acquire();
  auto add = notifier_->AddClipboard("https://sub.example.com/s");
  const auto token = actions_.calls[0].cancel;
  notifier_->release();
  // One second short of the limit. The new viewer must stop the countdown, so the next 120 seconds
  // change nothing, and the second release starts a full 60 seconds again.
  clock_.Advance(std::chrono::seconds(59));
  notifier_->acquire();  // a viewer came back: nothing is disposed
  clock_.Advance(std::chrono::seconds(120));
  EXPECT_FALSE(token->cancelled());
  notifier_->release();
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(token->cancelled());
  QCoro::waitFor(std::move(add));
  EXPECT_EQ(notifier_->state(), AddProfileNotifier::State::kIdle);
}

TEST_F(AddProfileNotifierTest, OutsideLinksWaitForConfirmation) {
  reports_.agree = false;
  // Declining ends the task before any add is made, so it can be awaited without a release.
  QCoro::waitFor(notifier_->AddExternal("quarnvpn://import/https://sub.example.com/x#Office"));
  EXPECT_EQ(reports_.confirmations, std::vector<QString>{"Confirm import | sub.example.com"});
  EXPECT_TRUE(actions_.calls.empty());
  EXPECT_EQ(notifier_->state(), AddProfileNotifier::State::kIdle);

  reports_.agree = true;
  // The recorded confirmation answers without a pause, so the call has already reached the actions
  // when this returns.
  auto add = notifier_->AddExternal("quarnvpn://import/https://sub.example.com/x#Office");
  ASSERT_EQ(actions_.calls.size(), 1u);
  EXPECT_EQ(actions_.calls[0].text, "https://sub.example.com/x");
  actions_.Release();
  QCoro::waitFor(std::move(add));
  EXPECT_EQ(reports_.toasts.size(), 1u);
}

}  // namespace
}  // namespace app::features::profile::add
