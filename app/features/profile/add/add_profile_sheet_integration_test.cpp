// The add sheet in an offscreen window over the application's add notifier, whose repository
// holds each add until the test ends it.
#include <QtQml/qqmlextensionplugin.h>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QTest>
#include <QtPlugin>

#include <gtest/gtest.h>

#include <cstdio>

#include "app/core/http_client/scripted_server_test_support.h"
#include "app/features/profile/add/add_profile_services.h"
#include "app/features/profile/add/add_profile_test_support.h"
#include "app/testing/event_loop.h"
#include "app/testing/offscreen_scene.h"
#include "app/testing/quick_scene_leaks.h"

// Statically linked QML modules need their plugins pulled in by name, or the scene's imports would
// not resolve. The macros stand outside the namespaces because they refer to global symbols.
Q_IMPORT_QML_PLUGIN(QuarnVPN_AddProfilePlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_LocalizationPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_DialogsPlugin)

namespace app::features::profile::add {
namespace {

using app::testing::WaitUntil;

// Records the links handed to the desktop, by scheme.
class LinkRecorder : public QObject {
  Q_OBJECT

 public:
  std::vector<QUrl> urls;

 public slots:
  // QDesktopServices calls this slot by its name, so the class needs Q_OBJECT, and the moc output
  // included at the end of the file.
  void open(const QUrl& url) { urls.push_back(url); }
};

// The sheet sits in a Loader, so each opening builds a new one and each closing destroys it.
// openSheet sets the text and the origin before it activates the loader, so the sheet has both
// from the start. closeRequests counts only the closings the sheet asked for itself, not those
// made through closeSheet.
constexpr char kScene[] = R"(
import QtQuick
import QtQuick.Controls
import QuarnVPN.AddProfile
ApplicationWindow {
    id: win
    width: 500; height: 700; visible: true
    property int closeRequests: 0
    property string url: ""
    property bool external: false
    Loader {
        id: loader
        objectName: "sheetLoader"
        width: parent.width
        active: false
        sourceComponent: AddProfileModal {
            url: win.url
            external: win.external
            onCloseRequested: { win.closeRequests += 1; loader.active = false }
        }
    }
    function openSheet(text, outside) { url = text; external = outside; loader.active = true }
    function closeSheet() { loader.active = false }
}
)";

// Joins the real notifier and the real QML sheet, with only the repository and the reports
// replaced. The services object is shared by the whole process, so each test binds it on entry and
// unbinds it on exit.
class AddProfileSheetTest : public ::testing::Test {
 protected:
  AddProfileSheetTest() {
    notifier_ = std::make_unique<AddProfileNotifier>(reports_.Dependencies(actions_));
    // Bound before the scene is built, so the sheet finds its notifier at once. The null
    // translations make the interval text fall back to English.
    AddProfileServices::Instance()->Bind(notifier_.get(), nullptr, nullptr);
    scene_ = std::make_unique<app::testing::OffscreenScene>(kScene);
    EXPECT_TRUE(scene_->ready()) << scene_->error();
  }
  ~AddProfileSheetTest() override {
    // The scene goes first, because its QML still reads the notifier. Unbinding then keeps the
    // singleton from carrying this test's notifier into the next one.
    scene_.reset();
    AddProfileServices::Instance()->Bind(nullptr, nullptr, nullptr);
  }

  void Open(const QString& text, bool external = false) {
    // Untyped parameters of a QML function are QVariants to the meta-object system, so both
    // arguments are passed as such for the call to match.
    QMetaObject::invokeMethod(scene_->window(), "openSheet", Q_ARG(QVariant, text),
                              Q_ARG(QVariant, external));
  }
  QQuickItem* Find(const char* name) const { return scene_->Find(name); }
  bool Shown(const char* name) const {
    QQuickItem* item = Find(name);
    // An item that does not exist counts as not shown. isVisible also takes the parents into
    // account, so an item on a hidden page is not shown either.
    return item && item->isVisible();
  }
  int CloseRequests() const { return scene_->window()->property("closeRequests").toInt(); }

  testing::HeldActions actions_;
  testing::RecordedReports reports_;
  std::unique_ptr<AddProfileNotifier> notifier_;
  std::unique_ptr<app::testing::OffscreenScene> scene_;
};

TEST_F(AddProfileSheetTest, OpenedWithALinkAddsItOnceAndClosesOnSuccess) {
  Open("https://sub.example.com/s?name=Work");
  ASSERT_TRUE(WaitUntil([&] { return Find("addProfileOptions") != nullptr; }));
  // Nothing is added while the sheet is being built.
  EXPECT_TRUE(actions_.calls.empty());
  // The sheet starts the add only after it has been built, hence the wait here after the empty
  // check above.
  ASSERT_TRUE(WaitUntil([&] { return actions_.calls.size() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Shown("profileLoading"); }));
  EXPECT_FALSE(Shown("addProfileOptions"));
  // A second Clipboard press while loading changes nothing.
  QGuiApplication::clipboard()->setText("https://sub.example.com/other");
  // The options page is hidden by now, so the signal is emitted directly instead of through a
  // mouse click.
  QMetaObject::invokeMethod(Find("add_from_clipboard_button"), "clicked");
  // That nothing happens cannot be waited for as a condition, so a fixed pause gives an unwanted
  // second add time to appear.
  QTest::qWait(50);
  EXPECT_EQ(actions_.calls.size(), 1u);
  actions_.Release();
  // Success travels from the notifier's added signal to the sheet, which then asks to be closed.
  ASSERT_TRUE(WaitUntil([&] { return CloseRequests() == 1; }));
  EXPECT_EQ(reports_.toasts, std::vector<QString>{"Profile saved successfully"});
  EXPECT_EQ(actions_.calls[0].text, "https://sub.example.com/s?name=Work");
}

TEST_F(AddProfileSheetTest, CancelOnALinkAddShowsNothing) {
  Open("https://sub.example.com/s");
  ASSERT_TRUE(WaitUntil([&] { return Shown("profileLoading"); }));
  // Cancel resets the notifier, which cancels the token and returns to idle, so the options page
  // comes back and the sheet stays open. The add is not released here; the cancellation ends it.
  scene_->Click(Find("addCancel"));
  ASSERT_TRUE(WaitUntil([&] { return Shown("addProfileOptions"); }));
  EXPECT_TRUE(actions_.calls[0].cancel->cancelled());
  QTest::qWait(50);
  EXPECT_TRUE(reports_.toasts.empty());
  EXPECT_TRUE(reports_.alerts.empty());
  EXPECT_EQ(CloseRequests(), 0);
}

TEST_F(AddProfileSheetTest, AnOutsideLinkWaitsForItsConfirmation) {
  // Set before the sheet opens, since the question is asked as soon as the sheet hands over its
  // text.
  reports_.agree = false;
  Open("quarnvpn://import/https://sub.example.com/x#Office", true);
  ASSERT_TRUE(WaitUntil([&] { return reports_.confirmations.size() == 1; }));
  EXPECT_EQ(reports_.confirmations[0], "Confirm import | sub.example.com");
  QTest::qWait(50);
  EXPECT_TRUE(actions_.calls.empty());
  // Declining leaves the state idle, so the sheet stays on its first page without showing any
  // progress.
  EXPECT_TRUE(Shown("addProfileOptions"));
}

TEST_F(AddProfileSheetTest, ClipboardTileAddsTheClipboardText) {
  Open("");
  ASSERT_TRUE(WaitUntil([&] { return Find("add_from_clipboard_button") != nullptr; }));
  // The clipboard is filled before the click, because the tile reads it at that moment.
  QGuiApplication::clipboard()->setText("vless://id@host.example.com:443#node");
  scene_->Click(Find("add_from_clipboard_button"));
  ASSERT_TRUE(WaitUntil([&] { return actions_.calls.size() == 1; }));
  EXPECT_EQ(actions_.calls[0].kind, "local");
  EXPECT_EQ(actions_.calls[0].text, "vless://id@host.example.com:443#node");
  // Ends the held add, so that no add is left pending when the fixture is destroyed.
  actions_.Release();
}

TEST_F(AddProfileSheetTest, ManualFormValidatesAndPassesTheInterval) {
  Open("");
  ASSERT_TRUE(WaitUntil([&] { return Find("add_manually_button") != nullptr; }));
  scene_->Click(Find("add_manually_button"));
  ASSERT_TRUE(WaitUntil([&] { return Shown("addProfileManual"); }));
  // Sent while the form is still empty: both fields must show their errors together, and no add
  // may start.
  scene_->Click(Find("manualAdd"));
  ASSERT_TRUE(WaitUntil([&] { return Shown("nameError") && Shown("urlError"); }));
  EXPECT_EQ(Find("nameError")->property("text").toString(), "Name is required");
  EXPECT_EQ(Find("urlError")->property("text").toString(), "Invalid URL");
  EXPECT_TRUE(actions_.calls.empty());

  Find("nameField")->setProperty("text", "Home");
  // The blanks around the address pass the form's check, and addManual trims them before the add,
  // as the expected text below shows.
  Find("urlField")->setProperty("text", " https://sub.example.com/home ");
  // 30 hours are one day of 24 and 6 more, which is the text expected below; the add itself
  // receives the plain 30.
  Find("intervalSlider")->setProperty("value", 30);
  EXPECT_EQ(Find("intervalText")->property("text").toString(), "1 day 6 hours");
  scene_->Click(Find("manualAdd"));
  ASSERT_TRUE(WaitUntil([&] { return actions_.calls.size() == 1; }));
  EXPECT_EQ(actions_.calls[0].text, "https://sub.example.com/home");
  ASSERT_TRUE(actions_.calls[0].user_override.has_value());
  EXPECT_EQ(actions_.calls[0].user_override->name, "Home");
  EXPECT_EQ(actions_.calls[0].user_override->update_interval, 30);
  // A manual add carries no cancel token, unlike a link add.
  EXPECT_EQ(actions_.calls[0].cancel, nullptr);
  actions_.Release();
  ASSERT_TRUE(WaitUntil([&] { return CloseRequests() == 1; }));
}

TEST_F(AddProfileSheetTest, VerticalArrowsOnTheSliderMoveTheFocus) {
  Open("");
  ASSERT_TRUE(WaitUntil([&] { return Find("add_manually_button") != nullptr; }));
  scene_->Click(Find("add_manually_button"));
  ASSERT_TRUE(WaitUntil([&] { return Shown("addProfileManual"); }));
  QQuickItem* slider = Find("intervalSlider");
  slider->forceActiveFocus();
  // A value inside the slider's range, so that a step in either direction would show.
  slider->setProperty("value", 10);
  QTest::keyClick(scene_->window(), Qt::Key_Down);
  EXPECT_FALSE(slider->hasActiveFocus());
  EXPECT_EQ(slider->property("value").toInt(), 10);
  // The first key moved the focus away, so the slider needs it back before the other direction is
  // tried.
  slider->forceActiveFocus();
  QTest::keyClick(scene_->window(), Qt::Key_Up);
  EXPECT_FALSE(slider->hasActiveFocus());
  EXPECT_EQ(slider->property("value").toInt(), 10);
  QTest::keyClick(slider->window(), Qt::Key_Right);  // not the slider's any more
}

TEST_F(AddProfileSheetTest, TheFreeSwitchShowsTheRegionsList) {
  struct Case {
    std::string body;
    int cards;
    QString message;  // none when the grid shows cards
  };
  // A printf format for one list entry: the first placeholder takes the inside of the region
  // array, the second the end of the title. The region brings its own quotes, so an empty string
  // gives an empty array and "ir" in quotes gives an array with one region.
  const std::string entry = R"({"region": [%s], "title": {"en": "Free %s", "fa": "F"},
      "sublink": "https://f.example.com/s", "tags": {"en": ["fast"], "fa": []},
      "consent": {"en": "terms at <https://f.example.com/t>", "fa": ""}})";
  auto Entry = [&](const char* region, const char* title) {
    // The filled-in entry is far shorter than the buffer; snprintf would cut a longer one off and
    // leave broken JSON.
    char text[512];
    std::snprintf(text, sizeof text, entry.c_str(), region, title);
    return std::string(text);
  };
  // With the region set to ir below, the entry without a region and the one for ir are shown and
  // the one for cn is left out, so three entries give 2 cards. An empty list has a message of its
  // own, distinct from the one for a failed load.
  const std::vector<Case> cases = {
      {"{\"profiles\": [" + Entry("", "all") + "," + Entry("\"ir\"", "ir") + "," +
           Entry("\"cn\"", "cn") + "]}",
       2, ""},
      {R"({"profiles": [{"region": [], "title": {"en": "T", "fa": "T"}, "sublink": "s",
           "tags": {"en": [], "fa": []}}]})",
       0, "Failed to load the profile"},
      {R"({"profiles": []})", 0, "No free subscription was found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    QJsonObject answer{{"status", 200},
                       {"headers", QJsonObject{{"Content-Type", "application/json"}}},
                       {"body", QString::fromStdString(c.body)}};
    // Each case has its own server, which answers the list's path with that case's body.
    core::http_client::testing::ScriptedServer server(
        QJsonDocument(QJsonObject{{"/free.json", QJsonArray{answer}}}).toJson().toStdString());
    ASSERT_TRUE(server.Ready());
    core::http_client::DioHttpClient client(std::chrono::seconds(15), "QuarnVPN/1.0 (test)");
    FreeProfilesDependencies deps;
    deps.client = &client;
    deps.url = QString::fromStdString(server.Url("/free.json"));
    deps.translations = core::localization::Translations::CreateEnglish();
    deps.region = [] { return QString("ir"); };
    deps.locale = [] { return QString("en"); };
    std::vector<QString> consents;
    // The closure moves into the notifier with deps and writes to consents by reference, so
    // consents is declared before the notifier and outlives it.
    deps.show_consent = [&consents](QString title, QString text) -> QCoro::Task<bool> {
      consents.push_back(title + " | " + text);
      co_return true;
    };
    deps.add = notifier_.get();
    // Declared after the server and the client, so it is destroyed before them at the end of each
    // pass.
    FreeProfilesNotifier free_profiles(std::move(deps));
    AddProfileServices::Instance()->Bind(notifier_.get(), &free_profiles, nullptr);

    Open("");
    ASSERT_TRUE(WaitUntil([&] { return Find("free") != nullptr; }));
    // The list's items do not exist until the switch is used, so the check is for a missing item,
    // not a hidden one.
    EXPECT_EQ(Find("freeBtns"), nullptr);
    scene_->Click(Find("free"));
    ASSERT_TRUE(WaitUntil([&] { return Find("freeBtns") != nullptr; }));
    ASSERT_TRUE(WaitUntil([&] { return free_profiles.status() != "loading"; }));
    if (c.cards) {
      ASSERT_TRUE(WaitUntil([&] { return Shown("freeGrid"); }));
      EXPECT_EQ(Find("freeGrid")->property("count").toInt(), c.cards);
      // A card asks for its terms, then hands its subscription to the manual add.
      ASSERT_TRUE(WaitUntil([&] { return Find("freeBtn1") != nullptr; }));
      // The cards are counted from 0, so this is the second one, the entry for ir, as the recorded
      // title confirms.
      scene_->Click(Find("freeBtn1"));
      // The calls are not cleared between cases; a count of one holds because only the first case
      // has cards to click.
      ASSERT_TRUE(WaitUntil([&] { return actions_.calls.size() == 1; }));
      EXPECT_EQ(consents, std::vector<QString>{"Free ir | terms at <https://f.example.com/t>"});
      EXPECT_EQ(actions_.calls[0].text, "https://f.example.com/s");
      // The entry gives no interval; the 12 hours come from the code that adds a free profile.
      EXPECT_EQ(actions_.calls[0].user_override->update_interval, 12);
      actions_.Release();
      ASSERT_TRUE(WaitUntil([&] { return CloseRequests() == 1; }));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return Shown("freeMessage"); }));
      EXPECT_EQ(Find("freeMessage")->property("text").toString(), c.message);
    }
    // Needed for the cases that end with a message. After a successful add the sheet has already
    // closed itself and this changes nothing.
    QMetaObject::invokeMethod(scene_->window(), "closeSheet");
    ASSERT_TRUE(WaitUntil([&] { return Find("addProfileModal") == nullptr; }));
    // The list notifier is local to this pass, so it is unbound while it still exists and only
    // after the sheet that reads it has gone.
    AddProfileServices::Instance()->Bind(notifier_.get(), nullptr, nullptr);
  }
}

TEST(ConsentLinksTest, OnlyWebLinksAreHandedToTheBrowser) {
  LinkRecorder recorder;
  for (const char* scheme : {"file", "https", "javascript"}) {
    // All three schemes lead to the recorder, so a link that should have been refused would be
    // seen here and would not reach the desktop.
    QDesktopServices::setUrlHandler(scheme, &recorder, "open");
  }
  auto* services = AddProfileServices::Instance();
  utils::UriLauncher launcher;
  // This launcher accepts any address, so the two refusals below can only come from
  // openConsentLink itself.
  launcher.can_launch = [](const QUrl&) { return true; };
  launcher.launch = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  services->SetLauncher(launcher);
  EXPECT_FALSE(services->openConsentLink("file:///etc/passwd"));
  EXPECT_FALSE(services->openConsentLink("javascript:alert(1)"));
  EXPECT_TRUE(services->openConsentLink("https://free.example.com/terms"));
  // The launch runs detached, so the link may arrive after the call has returned. The short pause
  // that follows gives any further link time to show up.
  ASSERT_TRUE(WaitUntil([&] { return !recorder.urls.empty(); }));
  QTest::qWait(20);
  EXPECT_EQ(recorder.urls, std::vector<QUrl>{QUrl("https://free.example.com/terms")});
  // The handlers point to the local recorder and must go before it does. The launcher is put back
  // because the services object is shared with the other tests.
  for (const char* scheme : {"file", "https", "javascript"}) {
    QDesktopServices::unsetUrlHandler(scheme);
  }
  services->SetLauncher(utils::UriLauncher::Platform());
}

}  // namespace
}  // namespace app::features::profile::add

#include "add_profile_sheet_integration_test.moc"
