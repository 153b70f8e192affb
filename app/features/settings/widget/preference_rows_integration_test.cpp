/*
 * Drives the rows and the slider through the real QML dialogs in an offscreen window and checks
 * what reaches the preferences store. The fixture loads a store in a temporary directory,
 * registers the dialogs with the process-wide service and then builds the scene that hosts them. A
 * test starts a dialog as a coroutine, types or clicks in the window while it is suspended, and
 * then waits for the task to finish before reading the result.
 */
#include <QtQml/qqmlextensionplugin.h>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <QtPlugin>

#include <gtest/gtest.h>

#include <memory>

#include <qcoro/qcorotask.h>

#include "app/core/preferences/validators.h"
#include "app/features/settings/data/config_options.h"
#include "app/features/settings/widget/preference_widgets.h"
#include "app/testing/offscreen_scene.h"

// Statically linked QML plugins need these imports, or the scene's QML modules would not be found.
// The macro belongs at global scope, outside the namespaces.
Q_IMPORT_QML_PLUGIN(QuarnVPN_Settings_WidgetPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_LocalizationPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_DialogsPlugin)

namespace app::features::settings::widget {
namespace {

constexpr char kScene[] = R"(
import QtQuick
import QtQuick.Controls
import QuarnVPN.Dialogs
ApplicationWindow {
    width: 640; height: 640; visible: true
    DialogHost {}
}
)";

// The rows with the shell's dialog host and the real dialogs in an offscreen window, driven by
// keyboard and pointer.
class preference_rows : public ::testing::Test {
 protected:
  preference_rows() {
    store_ = *core::preferences::PreferencesStore::Load(dir_.filePath("preferences.json"));
    options_ = std::make_unique<data::ConfigOptions>(store_);
    RegisterPreferenceDialogs(*DialogNotifier::Instance());
    scene_ = std::make_unique<app::testing::OffscreenScene>(kScene);
    EXPECT_TRUE(scene_->ready()) << scene_->error();
  }
  // The named item of the open dialog, once the dialog has opened.
  QQuickItem* WaitFor(const char* name) {
    // Polls up to 200 times, 10 ms apart, so a dialog that does not appear gives null after about
    // two seconds instead of hanging the test.
    for (int i = 0; i < 200; ++i) {
      auto* item = scene_->Find(name);
      if (item && item->isVisible()) {
        // The item is visible at this point; the extra 50 ms keeps events running before the
        // caller uses it.
        QTest::qWait(50);
        return item;
      }
      QTest::qWait(10);
    }
    return nullptr;
  }
  void Click(QQuickItem* item) {
    ASSERT_TRUE(item);
    scene_->Click(item);
  }
  void Type(const char* text) {
    QQuickItem* field = WaitFor("settingInputField");
    ASSERT_TRUE(field);
    field->forceActiveFocus();
    // The field opens with the current value, so everything is selected for the first key to
    // replace it rather than add to it.
    QMetaObject::invokeMethod(field, "selectAll");
    for (const char* c = text; *c; ++c) QTest::keyClick(scene_->window(), *c);
  }

  // Members are destroyed in reverse order: the scene goes first, then the options, the store and
  // last the directory that holds its file.
  QTemporaryDir dir_;
  std::shared_ptr<core::preferences::PreferencesStore> store_;
  std::unique_ptr<data::ConfigOptions> options_;
  std::unique_ptr<app::testing::OffscreenScene> scene_;
};

// The cases run in order on one preference, so a refused text must leave the value of the case
// before: 65535 stays through "0", "65536" and "080". The conversion alone would turn "080" into
// 80, so it is the validator that refuses it. "-1" loses its sign in the field and is stored as 1.
TEST_F(preference_rows, PortRowStoresOnlyAPort) {
  ASSERT_TRUE(scene_->ready());
  auto& port = options_->mixedPort();
  const ValuePreferenceWidget<int64_t> row{.preference = &port,
                                           .title = "Mixed port",
                                           .validator = &core::preferences::IsPort,
                                           .conversion = &ParseWholeNumber<int64_t>,
                                           .digits_only = true};
  struct Case {
    const char* typed;
    const char* field;
    int64_t stored;
  } cases[] = {
      // Letters and signs cannot be typed.
      {"6x5535", "65535", 65535}, {"0", "0", 65535}, {"65536", "65536", 65535},
      {"080", "080", 65535},      {"-1", "1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // The tap runs up to the open dialog and suspends there. The task is kept, and waited for
    // after OK has been clicked.
    auto task = row.Tap(*DialogNotifier::Instance());
    Type(c.typed);
    QQuickItem* field = WaitFor("settingInputField");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->property("text").toString().toStdString(), c.field);
    Click(WaitFor("settingInputOk"));
    QCoro::waitFor(std::move(task));
    EXPECT_EQ(port.Read(), c.stored);
  }
  EXPECT_EQ(std::get<int64_t>(*store_->Get("mixed-port")), 1);
}

TEST_F(preference_rows, ChoiceRowResetRemovesTheKeyWithoutCallback) {
  ASSERT_TRUE(scene_->ready());
  auto& region = options_->region();
  // A value other than the default is stored first, so that the reset has a key to remove.
  region.Notifier().Update(model::Region::kCn);
  int callbacks = 0;
  const ChoicePreferenceWidget<model::Region, QString> row{
      .preference = &region,
      .choices = {model::Region::kIr, model::Region::kCn, model::Region::kOther},
      .title = "Region",
      .show_flag = true,
      .present = [](const model::Region& r) { return PlainText(r) + " (" + PlainText(r) + ")"; },
      .on_changed = [&callbacks](const model::Region&) { ++callbacks; }};
  auto reset = row.Tap(*DialogNotifier::Instance());
  Click(WaitFor("settingPickerReset"));
  QCoro::waitFor(std::move(reset));
  EXPECT_EQ(region.Read(), model::Region::kOther);
  EXPECT_FALSE(store_->Get("region").has_value());
  EXPECT_EQ(callbacks, 0);

  auto choose = row.Tap(*DialogNotifier::Instance());
  // Row 0 is the first of the choices, `kIr`. The count then goes from 0 to 1, which shows that
  // the reset before it had not called back.
  Click(WaitFor("pickerRow_0"));
  QCoro::waitFor(std::move(choose));
  EXPECT_EQ(region.Read(), model::Region::kIr);
  EXPECT_EQ(callbacks, 1);
}

TEST_F(preference_rows, SliderOkWithoutMovingYieldsTheStartValue) {
  ASSERT_TRUE(scene_->ready());
  const SettingsSliderDialog slider{"URL test interval", 10, [] {},
                                    [](double v) { return QString::number(v); }};
  auto task = slider.Show(*DialogNotifier::Instance());
  Click(WaitFor("settingsSliderOk"));
  EXPECT_EQ(QCoro::waitFor(std::move(task)), 10.0);
}

}  // namespace
}  // namespace app::features::settings::widget
