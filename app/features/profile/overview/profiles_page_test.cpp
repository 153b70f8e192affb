// The profiles page offscreen over a list kept in memory: the tiles' texts and labels, a tap
// that selects, and the way home once the last profile is deleted.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "app/core/notification/toasts.h"
#include "app/features/profile/overview/profiles_notifier.h"
#include "app/features/profile/overview/profiles_test_support.h"
#include "app/testing/event_loop.h"
#include "app/utils/async_event.h"
#include "app/testing/quick_scene_leaks.h"

// Links and registers the QML modules that the scene needs, which a static build would otherwise
// leave out, making the import fail. The macro has to stand outside any namespace.
Q_IMPORT_QML_PLUGIN(QuarnVPN_ProfilesPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_LocalizationPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_AdaptiveLayoutPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_NotificationPlugin)

namespace app::features::profile::overview {
namespace {

// Collects the item itself and its visual descendants with this object name, parents before
// children and siblings in child order. The tests index the result as list order. Popups are not
// found this way, which is why Menus reads them through properties.
std::vector<QQuickItem*> FindAll(QQuickItem* item, const char* name) {
  std::vector<QQuickItem*> found;
  if (item->objectName() == QLatin1String(name)) found.push_back(item);
  for (QQuickItem* child : item->childItems()) {
    auto more = FindAll(child, name);
    found.insert(found.end(), more.begin(), more.end());
  }
  return found;
}

// Shows one QML component over a real ProfilesNotifier and the in-memory source. A test fills
// source_.profiles first and then calls Open, which waits for the first list before it builds the
// scene.
class ProfilesPageTest : public ::testing::Test {
 protected:
  // `container` is the QML type to show and `more` holds further property bindings for it, such as
  // the main tile's `mainTile` and `profile`.
  void Open(const char* container = "ProfilesPage", const char* more = "") {
    ProfilesDependencies deps;
    deps.profiles = &source_;
    deps.translations = core::localization::Translations::CreateEnglish();
    deps.abort_connection = []() -> QCoro::Task<void> { co_return; };
    deps.set_clipboard = [this](const QString& text) { clipboard_.push_back(text); };
    deps.confirm = [this](QString title, QString message) -> QCoro::Task<bool> {
      asked_.push_back(title + " | " + message);
      // Reads agree_ at the moment of the question, so a test can change the answer between two
      // deletes.
      co_return agree_;
    };
    deps.show_qr = [this](QString data, QString caption) -> QCoro::Task<void> {
      qr_.push_back(data + " | " + caption);
      co_return;
    };
    deps.update_profile = [this](const model::RemoteProfileEntity& p) { updates_.push_back(p.id); };
    deps.updating = [this](const std::string& id) { return id == running_update_; };
    notifier_ = std::make_unique<ProfilesNotifier>(std::move(deps));
    ASSERT_TRUE(app::testing::WaitUntil([&] { return !notifier_->loading(); }));
    // Renders without a GPU. Qt wants the choice made before the first window is created.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    engine_ = std::make_unique<QQmlEngine>();
    // Must be set before the component is created, because the scene's `notifier: testNotifier`
    // binding is evaluated during creation.
    engine_->rootContext()->setContextProperty("testNotifier", notifier_.get());
    QQmlComponent component(engine_.get());
    // Both placeholders are filled by one arg call, so a percent sign in the inserted text is not
    // taken for a placeholder. The item is named "page" for Page() to find.
    const QString scene = QStringLiteral(R"(import QtQuick
import QuarnVPN.Profiles
Window {
  width: 480; height: 800; visible: true
  %1 { objectName: "page"; anchors.fill: parent; notifier: testNotifier; %2 }
})").arg(QLatin1String(container), QLatin1String(more));
    component.setData(scene.toUtf8(), QUrl("qrc:/profiles_page_test.qml"));
    window_.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window_) << component.errorString().toStdString();
    // The mouse click in the menu test needs a window that is really shown and laid out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  // The scene goes before the engine that runs it, and both before notifier_, which the bindings
  // still point to. The notifier in turn is declared after source_ and so is destroyed before it.
  void TearDown() override {
    window_.reset();
    engine_.reset();
  }
  std::vector<QQuickItem*> All(const char* name) { return FindAll(window_->contentItem(), name); }
  // `js` evaluated with `scope`'s properties and methods in reach.
  QVariant Eval(QObject* scope, const char* js) {
    // The expression runs in the root context with `scope` as its object, so ids inside the QML
    // files are out of reach.
    QQmlExpression expression(engine_->rootContext(), scope, QString::fromLatin1(js));
    const QVariant value = expression.evaluate();
    // A JavaScript error would otherwise come back as an invalid value and could pass for an empty
    // result.
    EXPECT_FALSE(expression.hasError()) << expression.error().toString().toStdString();
    return value;
  }
  // The popup menu of each list tile, in list order.
  std::vector<QObject*> Menus() {
    std::vector<QObject*> menus;
    for (QQuickItem* holder : All("actionsMenu")) {
      QObject* adaptive = holder->property("item").value<QObject*>();
      // A holder with nothing loaded gives null instead of being skipped, so the indexes still
      // match the tiles.
      menus.push_back(adaptive ? adaptive->property("menu").value<QObject*>() : nullptr);
    }
    return menus;
  }
  QQuickItem* Page() { return All("page").front(); }

  testing::ListSource source_;
  std::vector<QString> clipboard_, asked_, qr_;
  std::vector<std::string> updates_;
  // The profile id that the `updating` dependency reports as running. Changing it sends no signal;
  // a test that needs the screen to follow calls NotifyUpdatingChanged.
  std::string running_update_;
  // The answer to the delete question; false stands for Cancel.
  bool agree_ = false;
  std::unique_ptr<ProfilesNotifier> notifier_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
};

TEST_F(ProfilesPageTest, TilesShowNamesAsPlainTextAndTheUsageLine) {
  auto used = testing::Remote("a", true);
  // Markup and quotes in the name: shown as rich text the tags would vanish, and unescaped they
  // would not survive in the share link.
  used.name = "<b>Work</b> \"x\"";
  model::SubscriptionInfo info;
  // 3 GiB up and 1 GiB down make 4 GiB used of 8, hence "4 GiB / 8 GiB" and a bar at 4 / 8 = 0.5.
  // The int64_t is needed because 3 << 30 does not fit a 32-bit int.
  info.upload = int64_t{3} << 30;
  info.download = int64_t{1} << 30;
  info.total = int64_t{8} << 30;
  // An expiry this far ahead is expected as an infinity sign instead of a day count.
  info.expire = QDateTime::currentDateTime().addDays(400);
  used.sub_info = info;
  model::LocalProfileEntity local;
  local.id = "l";
  local.name = "Local";
  source_.profiles = {used, local};
  Open();
  const auto names = All("profileName");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0]->property("text").toString(), QString::fromStdString(used.name));
  EXPECT_EQ(names[0]->property("textFormat").toInt(), Qt::PlainText);
  const auto traffic = All("trafficText");
  EXPECT_EQ(traffic[0]->property("text").toString(), "4 GiB / 8 GiB");
  EXPECT_TRUE(traffic[0]->isVisible());
  // The local profile has no usage; its text item exists but is hidden, so both tiles still have
  // an entry here.
  EXPECT_FALSE(traffic[1]->isVisible());
  EXPECT_EQ(All("remainingText")[0]->property("text").toString(),
            QString::fromUtf8("\u221e days remaining"));
  EXPECT_DOUBLE_EQ(All("usageBar")[0]->property("value").toDouble(), 0.5);
  const QString link = notifier_->shareLink("a");
  EXPECT_TRUE(link.startsWith("https://sub.example.com/a#")) << link.toStdString();
  // The name is percent-encoded in the fragment and has to decode to exactly the original text.
  EXPECT_EQ(QUrl(link).fragment(QUrl::FullyDecoded), QString::fromStdString(used.name));
  EXPECT_EQ(notifier_->shareLink("l"), "");
}

TEST_F(ProfilesPageTest, DeletingTheLastProfileGoesHome) {
  source_.profiles = {testing::Remote("a", true)};
  Open();
  // The signal is given by name because the test holds the page only as a QQuickItem.
  QSignalSpy home(Page(), SIGNAL(homeRequested()));
  // Returns before the work is known to be done; the result is seen through the page's signal,
  // hence the wait below.
  notifier_->remove("a");
  ASSERT_TRUE(app::testing::WaitUntil([&] { return home.count() == 1; }));
  EXPECT_TRUE(source_.profiles.empty());
  EXPECT_TRUE(All("profileName").empty());
}

TEST_F(ProfilesPageTest, TheSheetClosesWhenTheListEmptiesAndATapSelectsOnce) {
  source_.profiles = {testing::Remote("a", true), testing::Remote("b", false)};
  Open("ProfilesModal");
  QSignalSpy closed(Page(), SIGNAL(closeRequested()));
  const auto tiles = All("profileName");
  ASSERT_EQ(tiles.size(), 2u);
  // Climbs from the name text to the tile itself, recognised as the nearest ancestor with a
  // `selecting` property; an unknown property reads as an invalid QVariant.
  QQuickItem* tile = tiles[1]->parentItem();
  while (tile && !tile->property("selecting").isValid()) tile = tile->parentItem();
  ASSERT_NE(tile, nullptr);
  utils::AsyncEvent release;
  // Keeps the first selection pending, so the second click arrives while the tile is still
  // selecting.
  source_.hold_active = &release;
  QMetaObject::invokeMethod(tile, "clicked");
  QMetaObject::invokeMethod(tile, "clicked");
  // The source records a call when it starts, before it waits, so a second selection would already
  // be counted here.
  EXPECT_EQ(std::count(source_.calls.begin(), source_.calls.end(), "active b"), 1);
  // The sheet asks to close on the tap, without waiting for the selection to finish.
  EXPECT_EQ(closed.count(), 1);
  release.Set();
  ASSERT_TRUE(app::testing::WaitUntil([&] { return model::IsActive(source_.profiles[1]); }));

  notifier_->remove("a");
  notifier_->remove("b");
  ASSERT_TRUE(app::testing::WaitUntil([&] { return source_.profiles.empty(); }));
  // The first close request came from the tap, the second from the emptied list.
  ASSERT_TRUE(app::testing::WaitUntil([&] { return closed.count() == 2; }));
}

TEST_F(ProfilesPageTest, ProfileActionsFitTheProfileKind) {
  model::LocalProfileEntity local;
  local.id = "l";
  local.name = "Local";
  auto unparsable = testing::Remote("u", false);
  // Makes a remote profile whose share link cannot be built, unlike the local one, which has no
  // subscription URL at all.
  unparsable.url = "not a url";
  source_.profiles = {testing::Remote("a", true), local, unparsable};
  Open();
  notifier_->showShareQr("a");
  notifier_->copyShareLink("a");
  // "Name a" becomes the fragment "Name%20a", while the caption under the code keeps the plain
  // name.
  EXPECT_EQ(qr_, (std::vector<QString>{"https://sub.example.com/a#Name%20a | Name a"}));
  EXPECT_EQ(clipboard_, (std::vector<QString>{"https://sub.example.com/a#Name%20a"}));
  // A link that cannot be built does nothing.
  notifier_->showShareQr("u");
  notifier_->copyShareLink("u");
  EXPECT_EQ(qr_.size(), 1u);
  EXPECT_EQ(clipboard_.size(), 1u);

  notifier_->update("l");
  running_update_ = "u";
  notifier_->update("u");
  notifier_->update("a");
  // Of the three requests, "l" is dropped as local and "u" because its update runs; only "a" gets
  // through.
  EXPECT_EQ(updates_, (std::vector<std::string>{"a"}));

  notifier_->confirmDelete("l");
  ASSERT_TRUE(app::testing::WaitUntil([&] { return asked_.size() == 1; }));
  EXPECT_EQ(asked_.front(),
            "Delete profile | Are you sure you want to permanently delete this profile?");
  // Gives a delete that ignored the refusal time to happen before the count is checked.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(source_.profiles.size(), 3u);
  agree_ = true;
  notifier_->confirmDelete("l");
  ASSERT_TRUE(app::testing::WaitUntil([&] { return source_.profiles.size() == 2; }));
}

// The menu's entries and their submenus' entries: "Title[Sub|Sub]|Title".
constexpr char kOutline[] = R"(Array.from({ length: count }, (_, i) => menuAt(i)
    ? itemAt(i).text + "[" + Array.from({ length: menuAt(i).count },
        (_, j) => menuAt(i).itemAt(j).text).join("|") + "]"
    : itemAt(i).text).join("|"))";

TEST_F(ProfilesPageTest, TheTilesMenuFitsTheProfileAndOutlivesTheTile) {
  model::LocalProfileEntity local;
  local.id = "l";
  local.name = "Local";
  source_.profiles = {testing::Remote("a", true), local};
  Open();
  auto menus = Menus();
  ASSERT_EQ(menus.size(), 2u);
  ASSERT_TRUE(menus[0] && menus[1]);
  // The remote profile has the update entry and the two URL entries; the local one below has
  // neither, so its entries sit one index lower.
  EXPECT_EQ(Eval(menus[0], kOutline).toString(),
            "Update|Share[URL to clipboard|Show URL QR|JSON to clipboard]|Edit|Delete");
  EXPECT_EQ(Eval(menus[1], kOutline).toString(), "Share[JSON to clipboard]|Edit|Delete");
  // The submenu's icon is on the entry that opens it.
  EXPECT_EQ(Eval(menus[0], "itemAt(1).icon.name").toString(), "emblem-shared");

  // Entry 1 is Share, and entry 1 of its submenu is "Show URL QR".
  Eval(menus[0], "menuAt(1).itemAt(1).triggered()");
  EXPECT_EQ(qr_, (std::vector<QString>{"https://sub.example.com/a#Name%20a | Name a"}));
  QSignalSpy edit(Page(), SIGNAL(editRequested(QString)));
  // In the local profile's menu, entry 1 is Edit, since there is no Update before Share.
  Eval(menus[1], "itemAt(1).triggered()");
  ASSERT_EQ(edit.count(), 1);
  EXPECT_EQ(edit[0][0].toString(), "l");

  // Opened from its button; Delete asks, and OK removes the row holding the open menu.
  const auto buttons = All("profileMenuButton");
  ASSERT_EQ(buttons.size(), 2u);
  // Clicks the middle of the second tile's button, converted from the button's own coordinates to
  // the scene's.
  QTest::mouseClick(window_.get(), Qt::LeftButton, {},
                    buttons[1]->mapToScene(QPointF(buttons[1]->width() / 2,
                                                   buttons[1]->height() / 2)).toPoint());
  // Delete must be triggered with the menu open, because the case under test is a tile that goes
  // away beneath its own open menu.
  ASSERT_TRUE(app::testing::WaitUntil([&] { return menus[1]->property("opened").toBool(); }));
  agree_ = true;
  Eval(menus[1], "itemAt(2).triggered()");
  // From here on menus[1] may point to a destroyed menu, so the menus are read afresh below.
  ASSERT_TRUE(app::testing::WaitUntil([&] { return All("profileName").size() == 1; }));
  EXPECT_EQ(asked_.size(), 1u);
  // The list goes on after the tile and its menu went.
  source_.profiles.push_back(testing::Remote("b", false));
  // Changing `profiles` tells nobody; Publish sends the new list to the watchers.
  source_.Publish();
  ASSERT_TRUE(app::testing::WaitUntil([&] { return Menus().size() == 2; }));
}

TEST_F(ProfilesPageTest, TheMainTilesUpdateButtonFollowsTheProfilesUpdate) {
  source_.profiles = {testing::Remote("a", true)};
  Open("ProfileTile", "mainTile: true; profile: testNotifier.profiles[0]");
  // The main tile holds the update button in place of the menu.
  EXPECT_FALSE(All("actionsMenu").front()->property("active").toBool());
  QQuickItem* button = All("updateButton").front();
  EXPECT_TRUE(button->isEnabled());
  running_update_ = "a";
  // The notifier asks for the running state through a function, so the screen learns of a change
  // only by this signal.
  notifier_->NotifyUpdatingChanged();
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(notifier_->updatingIds(), QStringList{"a"});
  // Emitting the signal by name bypasses the disabled button, so this checks that a running update
  // is refused even then.
  QMetaObject::invokeMethod(button, "clicked");
  EXPECT_TRUE(updates_.empty());
  running_update_.clear();
  notifier_->NotifyUpdatingChanged();
  EXPECT_TRUE(button->isEnabled());
  QMetaObject::invokeMethod(button, "clicked");
  EXPECT_EQ(updates_, (std::vector<std::string>{"a"}));
}

TEST_F(ProfilesPageTest, AFailedSelectionShowsOneErrorToast) {
  source_.profiles = {testing::Remote("a", true), testing::Remote("b", false)};
  Open();
  auto* toasts = core::notification::ToastOverlay::Instance();
  // The toast overlay is one instance for the whole process and may hold toasts from earlier
  // tests, so the counts are compared with this one.
  const int before = toasts->count();
  source_.failure = model::ProfileFailure::Unexpected("refused");
  QQuickItem* tile = All("profileName")[1]->parentItem();
  while (tile && !tile->property("selecting").isValid()) tile = tile->parentItem();
  ASSERT_NE(tile, nullptr);
  QMetaObject::invokeMethod(tile, "clicked");
  ASSERT_TRUE(app::testing::WaitUntil([&] { return toasts->count() == before + 1; }));
  EXPECT_EQ(toasts->kindAt(toasts->count() - 1), "error");
  EXPECT_FALSE(toasts->messageAt(toasts->count() - 1).isEmpty());
  // The tile leaves its selecting state after a failure, so it can be tapped again.
  EXPECT_FALSE(tile->property("selecting").toBool());
  // The other tile heard the failure too and stays quiet.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(toasts->count(), before + 1);
  // The source fails before it changes its list, so "a" stays active.
  EXPECT_TRUE(model::IsActive(source_.profiles[0]));
}

}  // namespace
}  // namespace app::features::profile::overview
