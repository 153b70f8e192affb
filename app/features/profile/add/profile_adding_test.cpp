#include "app/features/profile/add/profile_adding.h"

#include <gtest/gtest.h>

#include "app/core/notification/toasts.h"
#include "app/core/router/bottom_sheets/bottom_sheets_notifier.h"
#include "app/core/router/dialog/dialog_notifier.h"
#include "app/features/profile/add/add_profile_services.h"
#include "app/features/profile/add/add_profile_test_support.h"

namespace app::features::profile::add {
namespace {

TEST(ProfileAddingTest, BindsTheSheetAndReportsThroughTheShell) {
  testing::HeldActions actions;
  core::http_client::DioHttpClient client(std::chrono::seconds(15), "QuarnVPN/1.0 (test)");
  auto* services = AddProfileServices::Instance();
  {
    ProfileAdding adding({&actions, &client, core::localization::Translations::CreateEnglish(),
                          [] { return QString("ir"); }, [] { return QString("en"); }});
    EXPECT_EQ(services->notifier(), &adding.notifier());
    EXPECT_EQ(services->freeProfiles(), &adding.free_profiles());
    EXPECT_FALSE(core::router::bottom_sheets::BottomSheetsNotifier::Instance()
                     ->componentOf("addProfile").isEmpty());
    EXPECT_FALSE(core::router::dialog::DialogNotifier::Instance()
                     ->componentOf("freeProfileConsent").isEmpty());

    auto* overlay = core::notification::ToastOverlay::Instance();
    auto add = adding.notifier().AddClipboard("https://sub.example.com/s");
    actions.Release();
    QCoro::waitFor(std::move(add));
    ASSERT_EQ(overlay->count(), 1);
    EXPECT_EQ(overlay->messageAt(0), "Profile saved successfully");
    EXPECT_EQ(overlay->kindAt(0), "success");
    overlay->DismissAll();
    // Without a dialog host the outside link's confirmation answers no: nothing is added.
    QCoro::waitFor(adding.notifier().AddExternal("https://sub.example.com/other"));
    EXPECT_EQ(actions.calls.size(), 1u);
  }
  EXPECT_EQ(services->notifier(), nullptr);
}

}  // namespace
}  // namespace app::features::profile::add
