#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/core/notification/error_presenter.h"
#include "app/core/notification/toasts.h"

namespace app::core::notification {
namespace {

using http_client::HttpFailure;
using http_client::HttpFailureKind;

class OwnPresentation : public PresentableFailure {
 public:
  explicit OwnPresentation(ErrorPair pair) : pair_(std::move(pair)) {}
  ErrorPair Present(const localization::Translations&) const override { return pair_; }

 private:
  ErrorPair pair_;
};

HttpFailure Http(HttpFailureKind kind) {
  HttpFailure failure;
  failure.kind = kind;
  return failure;
}

std::shared_ptr<const UnexpectedFailure> Unexpected(std::optional<PresentedError> error) {
  return std::make_shared<UnexpectedFailure>(UnexpectedFailure{std::move(error)});
}

TEST(ErrorPresenter, ErrorToPairRules) {
  auto t = localization::Translations::CreateEnglish();
  const auto own = std::make_shared<OwnPresentation>(ErrorPair{"Invalid config", "bad field"});
  struct Case {
    const char* name;
    PresentedError error;
    ErrorPair pair;
  } cases[] = {
      {"grpc unavailable", GrpcStatusError{14, "connection refused"}, {"Unexpected error", {}}},
      {"grpc ok-looking text", GrpcStatusError{2, "vless://u@h:1"}, {"Unexpected error", {}}},
      {"receive timeout", Http(HttpFailureKind::kReceiveTimeout), {"Connection timeout", {}}},
      {"send timeout", Http(HttpFailureKind::kSendTimeout), {"Connection timeout", {}}},
      {"connect timeout", Http(HttpFailureKind::kConnectionTimeout), {"Connection timeout", {}}},
      {"certificate", Http(HttpFailureKind::kBadCertificate), {"Bad certificate", {}}},
      {"response", Http(HttpFailureKind::kBadResponse), {"Bad response", {}}},
      {"connection", Http(HttpFailureKind::kConnectionError), {"Connection error", {}}},
      {"cancel", Http(HttpFailureKind::kCancel), {"Unexpected connection error", {}}},
      {"own presentation",
       std::shared_ptr<const PresentableFailure>(own),
       {"Invalid config", "bad field"}},
      {"unexpected wrapping http",
       Unexpected(Http(HttpFailureKind::kReceiveTimeout)),
       {"Connection timeout", {}}},
      {"unexpected wrapping unexpected wrapping own",
       Unexpected(Unexpected(std::shared_ptr<const PresentableFailure>(own))),
       {"Invalid config", "bad field"}},
      {"unexpected without error", Unexpected(std::nullopt), {"Unexpected error", {}}},
      {"plain error", tarvex::Error::New("boom"), {"Unexpected error", {}}},
      {"text", std::string("boom"), {"Unexpected error", {}}},
  };
  for (const Case& c : cases) {
    const ErrorPair pair = ErrorToPair(*t, c.error);
    EXPECT_EQ(pair.type, c.pair.type) << c.name;
    EXPECT_EQ(pair.message, c.pair.message) << c.name;
  }
}

TEST(ErrorPresenter, PresentErrorNamesTheAction) {
  auto t = localization::Translations::CreateEnglish();
  const auto own = std::make_shared<OwnPresentation>(ErrorPair{"Invalid config", "bad field"});
  EXPECT_EQ(PresentError(*t, std::shared_ptr<const PresentableFailure>(own), "Add failed"),
            (ErrorPair{"Add failed", "Invalid config\nbad field"}));
  // Without a message: the type alone, no trailing line break.
  EXPECT_EQ(PresentError(*t, GrpcStatusError{}, "Add failed"),
            (ErrorPair{"Add failed", "Unexpected error"}));
  EXPECT_EQ(PresentShortError(*t, std::shared_ptr<const PresentableFailure>(own)),
            "Invalid config");
}

TEST(Toasts, ServiceKeepsOneToastOnScreen) {
  ToastOverlay overlay(nullptr);
  InAppNotificationController controller(&overlay);
  controller.showErrorToast("first");
  controller.showErrorToast("second");
  ASSERT_EQ(overlay.count(), 1);
  EXPECT_EQ(overlay.messageAt(0), "second");
  EXPECT_EQ(overlay.kindAt(0), "error");
  EXPECT_EQ(overlay.data(overlay.index(0), ToastOverlay::kDurationRole).toInt(), 5000);

  controller.showSuccessToast("done");
  EXPECT_EQ(overlay.kindAt(0), "success");
  EXPECT_EQ(overlay.data(overlay.index(0), ToastOverlay::kDurationRole).toInt(), 3000);
  controller.showInfoToast("note");
  EXPECT_EQ(overlay.data(overlay.index(0), ToastOverlay::kDurationRole).toInt(), 3000);
  controller.showInfoToast("note", 1200);
  EXPECT_EQ(overlay.data(overlay.index(0), ToastOverlay::kDurationRole).toInt(), 1200);
  EXPECT_EQ(overlay.count(), 1);
}

TEST(Toasts, CustomToastsStayAndEachClosesAfterItsDuration) {
  ToastOverlay overlay(nullptr);
  CustomToast{"saved", AlertType::kSuccess, std::chrono::milliseconds(30)}.Show(overlay);
  CustomToast{"copied", AlertType::kInfo, std::chrono::milliseconds(5000)}.Show(overlay);
  EXPECT_EQ(overlay.count(), 2);
  EXPECT_EQ(overlay.data(overlay.index(0), ToastOverlay::kCornerRole).toString(), "bottomLeft");
  QSignalSpy changed(&overlay, &ToastOverlay::countChanged);
  ASSERT_TRUE(changed.wait(5000));
  ASSERT_EQ(overlay.count(), 1);
  EXPECT_EQ(overlay.messageAt(0), "copied");

  // The service's next toast clears those too.
  InAppNotificationController controller(&overlay);
  const int id = controller.showInfoToast("hello");
  EXPECT_EQ(overlay.count(), 1);
  overlay.dismiss(id);
  EXPECT_EQ(overlay.count(), 0);
  overlay.dismiss(id);  // a closed toast's handle does nothing
}

TEST(Toasts, TextsAreRedactedForDisplay) {
  ToastOverlay overlay(nullptr);
  InAppNotificationController controller(&overlay);
  controller.showErrorToast("import failed: vless://uuid@example.com:443?security=reality");
  EXPECT_EQ(overlay.messageAt(0).toStdString().find("vless://"), std::string::npos);
}

}  // namespace
}  // namespace app::core::notification
