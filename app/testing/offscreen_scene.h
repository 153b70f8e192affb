#pragma once

// A QML scene in an offscreen window over the software renderer, for tests that type into and
// click the application's QML: made from the scene's text, exposed before the test goes on.
// Items are found through the visual tree, where a repeater's rows and the popups' items stand.

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <memory>
#include <string>

namespace app::testing {

class OffscreenScene {
 public:
  // `qml`: a scene whose root is a window.
  explicit OffscreenScene(const char* qml) {
    static const bool software = [] {
      QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
      return true;
    }();
    (void)software;
    engine_ = std::make_unique<QQmlEngine>();
    QQmlComponent component(engine_.get());
    component.setData(qml, QUrl("qrc:/offscreen_scene.qml"));
    window_.reset(qobject_cast<QQuickWindow*>(component.create()));
    error_ = component.errorString().toStdString();
    if (window_) exposed_ = QTest::qWaitForWindowExposed(window_.get());
  }
  ~OffscreenScene() {
    window_.reset();
    engine_.reset();
  }
  OffscreenScene(const OffscreenScene&) = delete;
  OffscreenScene& operator=(const OffscreenScene&) = delete;

  // Whether the window exists and is shown; else the component's errors.
  bool ready() const { return window_ && exposed_; }
  const std::string& error() const { return error_; }
  QQuickWindow* window() const { return window_.get(); }
  QQmlEngine* engine() const { return engine_.get(); }

  QQuickItem* Find(const char* name) const {
    QQuickItem* root = window_->contentItem();
    if (root->parentItem()) root = root->parentItem();
    return FindIn(root, name);
  }
  QPoint CentreOf(QQuickItem* item) const {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  }
  void Click(QQuickItem* item) const {
    QTest::mouseClick(window_.get(), Qt::LeftButton, {}, CentreOf(item));
  }

 private:
  static QQuickItem* FindIn(QQuickItem* item, const char* name) {
    if (item->objectName() == QLatin1String(name)) return item;
    for (QQuickItem* child : item->childItems()) {
      if (QQuickItem* found = FindIn(child, name)) return found;
    }
    return nullptr;
  }

  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  std::string error_;
  bool exposed_ = false;
};

}  // namespace app::testing
