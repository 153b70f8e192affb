/*
 * Checks the dialog operations against a fake host that stores the requests instead of drawing
 * anything. A QCoro task starts running when it is called, so a request is already recorded when
 * the Show call returns. Each test then answers it through `finish` with the recorded id and only
 * afterwards awaits the task. Awaiting first would block, since nothing else would answer. The
 * last test covers the QR encoder and its image.
 */
#include "app/core/router/dialog/dialog_notifier.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "app/core/router/dialog/qr_code.h"

namespace app::core::router::dialog {
namespace {

// A host that records each request and answers it as told.
struct RecordingHost {
  // Must outlive neither the notifier nor the test body: it holds a reference to the notifier, so
  // it is declared after it and destroyed before it.
  explicit RecordingHost(DialogNotifier& notifier) : notifier(notifier) {
    // Without a host `Open` would complete each request at once and `openRequested` would not be
    // emitted.
    notifier.setHost(&object);
    // `object` is the connection's context, so the connection ends with the host and the lambda's
    // `this` cannot dangle.
    QObject::connect(&notifier, &DialogNotifier::openRequested, &object,
                     [this](int id, const QString& name, const QVariantMap& arguments) {
                       requests.push_back({id, name, arguments});
                     });
  }
  struct Request {
    int id;
    QString name;
    QVariantMap arguments;
  };
  DialogNotifier& notifier;
  QObject object;
  std::vector<Request> requests;
};

template <class T>
T Await(QCoro::Task<T> task) {
  // Returns at once for a finished task; otherwise it runs an event loop until the task ends.
  return QCoro::waitFor(std::move(task));
}

// No host is set, so each yes/no operation gives false, the optional ones give nullopt, and the
// spy proves that nothing was asked for.
TEST(DialogNotifier, WithoutAScreenEveryOperationCompletesAtOnce) {
  DialogNotifier notifier(nullptr);
  QSignalSpy requested(&notifier, &DialogNotifier::openRequested);
  EXPECT_FALSE(Await(notifier.ShowConfirmation("t", "m")));
  EXPECT_FALSE(Await(notifier.ShowWarpLicense()));
  EXPECT_FALSE(Await(notifier.ShowFreeProfileConsent("t", "m")));
  EXPECT_EQ(Await(notifier.ShowActionAtClosing(ActionsAtClosing::kHide)), std::nullopt);
  EXPECT_EQ(Await(notifier.ShowSettingSlider({})), std::nullopt);
  QCoro::waitFor(notifier.ShowQrCode("x", ""));
  EXPECT_EQ(requested.count(), 0);
}

TEST(DialogNotifier, ResultsOfTheYesNoDialogs) {
  DialogNotifier notifier(nullptr);
  RecordingHost host(notifier);
  // `value` and `has_value` are what the host passes to `finish`. The third case is a dismissal:
  // no value, which must read as false.
  struct Case {
    QVariant value;
    bool has_value;
    bool result;
  } cases[] = {{true, true, true}, {false, true, false}, {{}, false, false}};
  for (const Case& c : cases) {
    auto task = notifier.ShowConfirmation("Delete", "Sure?", QString("Delete"));
    ASSERT_FALSE(host.requests.empty());
    // Copied, because a later request may reallocate the vector.
    const auto request = host.requests.back();
    EXPECT_EQ(request.name, "confirmation");
    EXPECT_EQ(request.arguments.value("positiveBtnTxt").toString(), "Delete");
    notifier.finish(request.id, c.value, c.has_value);
    EXPECT_EQ(Await(std::move(task)), c.result);
  }
  // Each answered request must have left the pending table, or the count would be 3.
  EXPECT_EQ(notifier.openCount(), 0);
}

TEST(DialogNotifier, ActionAtClosingAndExperimentalNotice) {
  DialogNotifier notifier(nullptr);
  RecordingHost host(notifier);
  auto chosen = notifier.ShowActionAtClosing(ActionsAtClosing::kAsk);
  EXPECT_EQ(host.requests.back().arguments.value("current").toString(), "ask");
  notifier.finish(host.requests.back().id, QString("exit"), true);
  EXPECT_EQ(Await(std::move(chosen)), ActionsAtClosing::kExit);

  auto dismissed = notifier.ShowActionAtClosing(ActionsAtClosing::kAsk);
  // `finish` with the id alone uses its defaults, so `has_value` is false and this is a dismissal.
  notifier.finish(host.requests.back().id);
  EXPECT_EQ(Await(std::move(dismissed)), std::nullopt);

  // Not due: true at once, nothing shown.
  const size_t before = host.requests.size();
  EXPECT_TRUE(Await(notifier.ShowExperimentalFeatureNotice(false, false)));
  EXPECT_TRUE(Await(notifier.ShowExperimentalFeatureNotice(true, true)));
  EXPECT_EQ(host.requests.size(), before);
  auto notice = notifier.ShowExperimentalFeatureNotice(true, false);
  EXPECT_EQ(host.requests.back().name, "experimentalNotice");
  // Dismissing a notice that was due must not count as consent.
  notifier.finish(host.requests.back().id);
  EXPECT_FALSE(Await(std::move(notice)));
}

// Needs no notifier or host, since `AlertArguments` is static. The link makes the whole message be
// replaced, not just the link inside it, while the harmless title stays as it is.
TEST(DialogNotifier, AlertTextsAreRedacted) {
  const QVariantMap with_message = DialogNotifier::AlertArguments(
      {"Import failed", "could not read vless://0b8f@example.com:443?type=ws"});
  EXPECT_EQ(with_message.value("title").toString(), "Import failed");
  EXPECT_EQ(with_message.value("message").toString(), "[REDACTED sensitive payload]");
  // Without a message: no title, the type is the content.
  const QVariantMap without = DialogNotifier::AlertArguments({"Connection timeout", std::nullopt});
  EXPECT_EQ(without.value("title").toString(), "");
  EXPECT_EQ(without.value("message").toString(), "Connection timeout");
}

// The answers arrive in the reverse order of opening and differ, true for the second and false for
// the first, so a mix-up of ids would show in the results.
TEST(DialogNotifier, SeveralDialogsStackAndCloseInAnyOrder) {
  DialogNotifier notifier(nullptr);
  RecordingHost host(notifier);
  auto first = notifier.ShowConfirmation("a", "a");
  auto second = notifier.ShowConfirmation("b", "b");
  EXPECT_EQ(notifier.openCount(), 2);
  notifier.finish(host.requests[1].id, true, true);
  notifier.finish(host.requests[0].id, false, true);
  EXPECT_TRUE(Await(std::move(second)));
  EXPECT_FALSE(Await(std::move(first)));
  notifier.finish(host.requests[0].id, true, true);  // a second answer is ignored
}

TEST(QrCode, TooLongTextGivesNoSymbol) {
  auto symbol = EncodeQr("vless://id@example.com:443");
  ASSERT_TRUE(symbol);
  // 21 modules is the side of the smallest QR symbol.
  EXPECT_GE(symbol->size, 21);
  const QImage image = QrImage(*symbol, 3);
  // The margin is counted on both sides: 21 modules at 3 pixels give (21 + 8) * 3 = 87 pixels.
  // Pixel (0, 0) lies in that margin and so must be white.
  EXPECT_EQ(image.width(), (symbol->size + 2 * kQrQuietModules) * 3);
  EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::white));
  EXPECT_FALSE(EncodeQr(QString(8000, 'x')));
}

}  // namespace
}  // namespace app::core::router::dialog
