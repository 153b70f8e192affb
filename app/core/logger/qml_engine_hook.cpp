// The QML engine's hook, apart from the other global hooks: a program that makes no QML engine
// (a command-line tool) then does not load the QML library for it.

#include <QQmlEngine>
#include <QQmlError>

#include "app/core/logger/logger.h"
#include "app/core/logger/logger_controller.h"

namespace app::core::logger {

void InstallQmlEngineHook(QQmlEngine& engine) {
  engine.setOutputWarningsToStandardError(false);
  QObject::connect(&engine, &QQmlEngine::warnings, &engine, [](const QList<QQmlError>& errors) {
    static const Logger logger("app");
    for (const QQmlError& error : errors) {
      logger.Error("QML error: " + error.toString().toStdString());
    }
  });
}

}  // namespace app::core::logger
