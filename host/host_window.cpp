/*
 * Loads the application's QML root and turns it into the host's one window. Services are
 * registered first, because the root's bindings may use them while it is created. A failed load
 * leaves `window_` null.
 */
#include "host/host_window.h"

#include <QQmlContext>
#include <QtQml>

#include "host/platform_services.h"

namespace host {

HostWindow::HostWindow(EngineProject project)
    : project_(std::move(project)), engine_(std::make_unique<QQmlApplicationEngine>()) {}

HostWindow::~HostWindow() {
  // The window goes while its engine still lives; the `QPointer` is null if it is already gone.
  delete window_.data();
  engine_.reset();
}

void HostWindow::RegisterService(const char* name, QObject* service) {
  qmlRegisterSingletonInstance(kPlatformModule, 1, 0, name, service);
}

bool HostWindow::CreateTopLevelWindow(const QString& title, QPoint origin, QSize size) {
  engine_->rootContext()->setContextProperty("entryArguments", project_.entry_arguments);
  bool failed = false;
  const auto watch =
      QObject::connect(engine_.get(), &QQmlApplicationEngine::objectCreationFailed,
                       engine_.get(), [&failed](const QUrl&) { failed = true; });
  engine_->load(project_.root);
  // The lambda refers to the local `failed`, so it must not outlive this call.
  QObject::disconnect(watch);
  if (failed || engine_->rootObjects().isEmpty()) return false;
  auto* window = qobject_cast<QQuickWindow*>(engine_->rootObjects().constFirst());
  if (!window) return false;
  window_ = window;
  window->setVisible(false);
  window->setTitle(title);
  window->setGeometry(QRect(origin, size));
  return true;
}

}  // namespace host
