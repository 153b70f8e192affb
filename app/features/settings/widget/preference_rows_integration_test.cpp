#include <QtQml/qqmlextensionplugin.h>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QtPlugin>

#include <gtest/gtest.h>

#include <memory>

#include <qcoro/qcorotask.h>

#include "app/core/preferences/validators.h"
#include "app/features/settings/data/config_options.h"
#include "app/features/settings/widget/preference_widgets.h"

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
    static const bool software = [] {
      QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
      return true;
    }();
    (void)software;
    store_ = *core::preferences::PreferencesStore::Load(dir_.filePath("preferences.json"));
    options_ = std::make_unique<data::ConfigOptions>(store_);
    RegisterPreferenceDialogs(*DialogNotifier::Instance());
    engine_ = std::make_unique<QQmlEngine>();
    QQmlComponent component(engine_.get());
    component.setData(kScene, QUrl("qrc:/rows_scene.qml"));
    window_.reset(qobject_cast<QQuickWindow*>(component.create()));
    EXPECT_TRUE(window_) << component.errorString().toStdString();
    if (window_) EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  ~preference_rows() override {
    window_.reset();
    engine_.reset();
  }

  // Through the visual tree, where a repeater's rows and the popups' items stand.
  static QQuickItem* FindItem(QQuickItem* item, const char* name) {
    if (item->objectName() == QLatin1String(name)) return item;
    for (QQuickItem* child : item->childItems()) {
      if (QQuickItem* found = FindItem(child, name)) return found;
    }
    return nullptr;
  }
  // The named item of the open dialog, once the dialog has opened.
  QQuickItem* WaitFor(const char* name) {
    for (int i = 0; i < 200; ++i) {
      QQuickItem* root = window_->contentItem();
      if (root->parentItem()) root = root->parentItem();
      auto* item = FindItem(root, name);
      if (item && item->isVisible()) {
        QTest::qWait(50);
        return item;
      }
      QTest::qWait(10);
    }
    return nullptr;
  }
  void Click(QQuickItem* item) {
    ASSERT_TRUE(item);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window_.get(), Qt::LeftButton, {}, centre.toPoint());
  }
  void Type(const char* text) {
    QQuickItem* field = WaitFor("settingInputField");
    ASSERT_TRUE(field);
    field->forceActiveFocus();
    QMetaObject::invokeMethod(field, "selectAll");
    for (const char* c = text; *c; ++c) QTest::keyClick(window_.get(), *c);
  }

  QTemporaryDir dir_;
  std::shared_ptr<core::preferences::PreferencesStore> store_;
  std::unique_ptr<data::ConfigOptions> options_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
};

TEST_F(preference_rows, PortRowStoresOnlyAPort) {
  ASSERT_TRUE(window_);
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
      {"6x5535", "65535", 65535},
      {"0", "0", 65535},
      {"65536", "65536", 65535},
      {"080", "080", 65535},
      {"-1", "1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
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
  ASSERT_TRUE(window_);
  auto& region = options_->region();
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
  Click(WaitFor("pickerRow_0"));
  QCoro::waitFor(std::move(choose));
  EXPECT_EQ(region.Read(), model::Region::kIr);
  EXPECT_EQ(callbacks, 1);
}

TEST_F(preference_rows, SliderOkWithoutMovingYieldsTheStartValue) {
  ASSERT_TRUE(window_);
  const SettingsSliderDialog slider{"URL test interval", 10, [] {},
                                    [](double v) { return QString::number(v); }};
  auto task = slider.Show(*DialogNotifier::Instance());
  Click(WaitFor("settingsSliderOk"));
  EXPECT_EQ(QCoro::waitFor(std::move(task)), 10.0);
}

}  // namespace
}  // namespace app::features::settings::widget
