// The details page offscreen over a notifier whose repository is kept in memory: what a remote
// and a local profile show, the name check, when Save is enabled, and what Save stores.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "app/features/profile/details/profile_details_notifier.h"
#include "app/features/profile/details/profile_details_test_support.h"
#include "app/testing/event_loop.h"
#include "app/testing/quick_scene_leaks.h"

// QML plugins linked statically are registered by these imports; without them the engine would not
// find the modules the page needs.
Q_IMPORT_QML_PLUGIN(QuarnVPN_ProfileDetailsPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_JsonEditorPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_LocalizationPlugin)

namespace app::features::profile::details {
namespace {

using testing::DetailsSource;

// Searches depth first through the visual children, starting with the item itself, and returns the
// first match or null. childItems follows the visual tree, which can differ from QObject
// ownership.
QQuickItem* Find(QQuickItem* item, const char* name) {
  if (item->objectName() == QLatin1String(name)) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = Find(child, name)) return found;
  }
  return nullptr;
}

class ProfileDetailsPageTest : public ::testing::Test {
 protected:
  // Loads the notifier and shows the page over it. Source data has to be set before the call,
  // because Load reads it here once.
  void Open() {
    ProfileDetailsDependencies deps;
    deps.profiles = &source_;
    deps.translations = core::localization::Translations::CreateEnglish();
    deps.show_success_toast = [this](const QString& text) { toasts_.push_back(text); };
    deps.show_alert = [](core::notification::ErrorPair) -> QCoro::Task<void> { co_return; };
    notifier_ = std::make_unique<ProfileDetailsNotifier>("ID", std::move(deps));
    bool loaded = false;
    auto load = [&]() -> QCoro::Task<void> {
      co_await notifier_->Load();
      loaded = true;
    };
    auto started = load();
    ASSERT_TRUE(app::testing::WaitUntil([&] { return loaded; }));

    // The graphics API has to be chosen before the first window is created. The software renderer
    // needs no GPU.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    engine_ = std::make_unique<QQmlEngine>();
    // Set before the component is created, so that testNotifier resolves when the page's bindings
    // are first evaluated.
    engine_->rootContext()->setContextProperty("testNotifier", notifier_.get());
    QQmlComponent component(engine_.get());
    component.setData(R"(import QtQuick
import QuarnVPN.ProfileDetails
Window {
  width: 480; height: 900; visible: true
  ProfileDetailsPage { objectName: "page"; anchors.fill: parent; notifier: testNotifier }
})",
                      QUrl("qrc:/profile_details_page_test.qml"));
    // The cast gives null both when creation failed and when the root is no window; the assertion
    // then prints the QML errors.
    window_.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window_) << component.errorString().toStdString();
    // Clicks and keys are sent to the window, so it has to be on screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  void TearDown() override {
    // The window goes before the engine that created it. The notifier is destroyed after both,
    // with the fixture, so the page's bindings do not outlive it.
    window_.reset();
    engine_.reset();
  }

  QQuickItem* Item(const char* name) {
    QQuickItem* root = window_->contentItem();
    QQuickItem* found = Find(root, name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  void Click(QQuickItem* item) {
    // mouseClick takes window coordinates, so the item's centre is mapped from its own coordinates
    // to the scene.
    QTest::mouseClick(window_.get(), Qt::LeftButton, {},
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
  }
  void Type(const char* text) {
    // Keys go to the window, which passes them to the item with focus; the field has to be focused
    // beforehand.
    for (const char* c = text; *c; ++c) QTest::keyClick(window_.get(), *c);
  }
  bool Visible(const char* name) { return Item(name)->isVisible(); }

  DetailsSource source_;
  std::vector<QString> toasts_;
  std::unique_ptr<ProfileDetailsNotifier> notifier_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
};

TEST_F(ProfileDetailsPageTest, RemoteProfileShowsItsSubscriptionParts) {
  auto remote = testing::Remote();
  model::SubscriptionInfo info;
  // 1 shifted by 30 is 1073741824 bytes, shown as 1GiB. The negative download below is clamped and
  // shown as 0B.
  info.upload = int64_t{1} << 30;
  info.download = -5;
  info.total = int64_t{10} << 30;
  remote.sub_info = info;
  remote.options = model::ProfileOptions{std::chrono::hours(30)};
  source_.profile = remote;
  Open();
  EXPECT_TRUE(Visible("urlSection"));
  EXPECT_EQ(Item("urlText")->property("text").toString(), "https://sub.example.com/s");
  EXPECT_TRUE(Visible("autoUpdateSection"));
  EXPECT_TRUE(Visible("usageBlock"));
  EXPECT_TRUE(Item("usageAmounts")->property("text").toString().contains("1GiB"));
  EXPECT_TRUE(Item("usageAmounts")->property("text").toString().contains("\u2193 0B"));
  // No override yet: the slider stands on the profile's own interval, the text reads "Auto".
  EXPECT_EQ(Item("intervalSlider")->property("value").toInt(), 30);
  EXPECT_EQ(Item("intervalText")->property("text").toString(), "Auto");
  EXPECT_EQ(Item("nameField")->property("text").toString(),
            QString::fromStdString(testing::Remote().name));
  EXPECT_TRUE(Visible("jsonEditor"));
  // Loading alone is no change, so there is nothing to save yet.
  EXPECT_FALSE(Item("saveButton")->isEnabled());

  // 30 hours split into 1 day and 6 hours. 24 leave no hours, and the text keeps the blank after
  // "day".
  for (const auto& [hours, text] : std::vector<std::pair<int, QString>>{
           {0, "Auto"}, {24, "1 day "}, {30, "1 day 6 hours"}}) {
    notifier_->setIntervalHours(hours);
    EXPECT_EQ(Item("intervalText")->property("text").toString(), text);
  }
  EXPECT_TRUE(Item("saveButton")->isEnabled());
}

TEST_F(ProfileDetailsPageTest, LocalProfileShowsOnlyNameAndContent) {
  model::LocalProfileEntity local;
  local.id = "ID";
  local.name = "Mine";
  source_.profile = local;
  // No JSON, so the view cannot be built and the text reaches the page unchanged, where the plain
  // field takes the place of the JSON editor.
  source_.generated = "not json at all";
  Open();
  EXPECT_FALSE(Visible("urlSection"));
  EXPECT_FALSE(Visible("autoUpdateSection"));
  EXPECT_FALSE(Visible("usageBlock"));
  // The plain field starts with the content; Save waits for a keystroke.
  QQuickItem* plain = Item("plainEditor");
  EXPECT_EQ(plain->property("text").toString(), "not json at all");
  EXPECT_FALSE(Item("saveButton")->isEnabled());
  Click(plain);
  // Moves the cursor to the end, so that the typed character is appended wherever the click had
  // put it.
  QTest::keyClick(window_.get(), Qt::Key_End, Qt::ControlModifier);
  Type("!");
  // The keystroke need not reach the notifier at once, so the button is polled.
  ASSERT_TRUE(app::testing::WaitUntil([&] { return Item("saveButton")->isEnabled(); }));
  Click(Item("saveButton"));
  ASSERT_TRUE(app::testing::WaitUntil([&] { return !source_.updates.empty(); }));
  EXPECT_EQ(source_.updates.front().second, "not json at all!");
}

TEST_F(ProfileDetailsPageTest, EmptyNameStopsSaveAndAChangedNameIsStored) {
  Open();
  QQuickItem* name = Item("nameField");
  EXPECT_FALSE(Visible("nameError"));
  name->forceActiveFocus();
  QTest::keyClick(window_.get(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(window_.get(), Qt::Key_Backspace);
  // An empty name is a change like any other and leaves the button enabled; the name is checked
  // when it is clicked.
  ASSERT_TRUE(Item("saveButton")->isEnabled());
  Click(Item("saveButton"));
  EXPECT_TRUE(Visible("nameError"));
  EXPECT_EQ(Item("nameError")->property("text").toString(), "Name is required");
  // A few rounds of the event loop give a save started by mistake time to reach the source;
  // checking at once could pass too early.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(source_.updates.empty());

  name->forceActiveFocus();
  Type("Office");
  EXPECT_FALSE(Visible("nameError"));
  Click(Item("saveButton"));
  ASSERT_TRUE(app::testing::WaitUntil([&] { return !source_.updates.empty(); }));
  const auto& [stored, content] = source_.updates.front();
  // The new name is stored in the override.
  EXPECT_EQ(std::get<model::RemoteProfileEntity>(stored).user_override->name, "Office");
  EXPECT_EQ(content, testing::kMixedView);
  // Save shows the update toast first, then save() adds its own, so the last one is checked after
  // both have come.
  ASSERT_TRUE(app::testing::WaitUntil([&] { return toasts_.size() == 2; }));
  EXPECT_EQ(toasts_.back(), "Profile saved successfully");
}

TEST_F(ProfileDetailsPageTest, SaveTakesAnEditTheEditorHasNotHandedOverYet) {
  Open();
  QQuickItem* editor = Item("jsonEditor");
  QObject* state = editor->property("editorState").value<QObject*>();
  ASSERT_NE(state, nullptr);
  // Switches the editor to its text mode, whose area takes typed keys.
  state->setProperty("editor", "text");
  QQuickItem* text = Item("textArea");
  ASSERT_TRUE(app::testing::WaitUntil([&] { return text->isVisible(); }));
  text->forceActiveFocus();
  // Selects the whole document, so the typed text replaces it instead of being inserted.
  QTest::keyClick(window_.get(), Qt::Key_A, Qt::ControlModifier);
  Type(R"({"outbounds":[{"type":"socks"}],"endpoints":[]})");
  // The editor hands changes over 500 ms after the last keystroke; Save flushes it first.
  notifier_->setName("Edited");
  // The new name has already marked the state as changed, so the button is enabled although the
  // typed text has not arrived.
  Click(Item("saveButton"));
  ASSERT_TRUE(app::testing::WaitUntil([&] { return !source_.updates.empty(); }));
  // Typed on one line but stored indented by two blanks, which shows that the text went through
  // setEditedJson.
  EXPECT_EQ(source_.updates.front().second,
            "{\n  \"outbounds\": [\n    {\n      \"type\": \"socks\"\n    }\n  ],\n"
            "  \"endpoints\": []\n}");
}

}  // namespace
}  // namespace app::features::profile::details
