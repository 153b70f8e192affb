#pragma once

// The host's main window: the QML engine that runs the application, with the platform services
// registered as singletons before the application's root is loaded. The root must be a window;
// the host makes it the one top-level window, titled, placed and sized, and hidden: the
// application decides when it is shown.

#include <QPoint>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

namespace host {

// The application's root. Qt 6.4 has no loading by module name, so the root is loaded by the
// resource URL of its module's Main.qml.
inline constexpr const char* kRootQmlUrl = "qrc:/qt/qml/QuarnVPN/Main.qml";

// What the application is started from: its root and its entry arguments.
struct EngineProject {
  QUrl root;
  QStringList entry_arguments;
};

class HostWindow {
 public:
  explicit HostWindow(EngineProject project);
  ~HostWindow();

  // A singleton of the platform module, for the QML that is loaded next.
  void RegisterService(const char* name, QObject* service);

  // Loads the root; false when it fails to load or is no window. The window is hidden, titled
  // `title`, at `origin` with `size` (logical pixels).
  bool CreateTopLevelWindow(const QString& title, QPoint origin, QSize size);

  QQuickWindow* window() const { return window_; }
  QQmlApplicationEngine* engine() const { return engine_.get(); }

 private:
  EngineProject project_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QPointer<QQuickWindow> window_;
};

}  // namespace host
