// Runs the application's start-up offscreen and exits with its result.
//   app-start [--tray-delay-ms N]   the tray step takes N ms (its limit is one second)
//   app-start --print-locale        prints the texts' locale and reading direction after start-up,
//                                   and the settings title as the window step's screens read it

#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/bootstrap/app_main.h"
#include "app/core/localization/qml/tr.h"
#include "app/utils/async_event.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int tray_delay_ms = -1;
  bool print_locale = false;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 < argc && std::strcmp(argv[i], "--tray-delay-ms") == 0) {
      tray_delay_ms = std::atoi(argv[i + 1]);
    }
    if (std::strcmp(argv[i], "--print-locale") == 0) print_locale = true;
  }
  QGuiApplication application(argc, argv);
  app::bootstrap::RunOptions options;
  auto tray_ready = std::make_shared<app::utils::AsyncEvent>();
  if (tray_delay_ms >= 0) {
    options.steps.system_tray = [tray_delay_ms, tray_ready]() -> QCoro::Task<tarvex::Status> {
      co_await app::utils::SleepFor(app::utils::Clock::System(),
                                    std::chrono::milliseconds(tray_delay_ms));
      tray_ready->Set();
      co_return tarvex::Ok();
    };
  } else {
    tray_ready->Set();
  }
  // The window step builds the screens; what they read there is their first frame.
  auto first_frame = std::make_shared<QString>();
  if (print_locale) {
    options.steps.window_controller = [first_frame]() -> QCoro::Task<tarvex::Status> {
      app::core::localization::qml::Tr texts;
      *first_frame = texts.lookup(QStringLiteral("pages.settings.title")).toString();
      co_return tarvex::Ok();
    };
  }
  // The tray's holder outlives its step; wait for it before the process ends.
  options.run_ui = [tray_ready, print_locale, first_frame](app::bootstrap::AppContainer&) {
    QCoro::waitFor(tray_ready->Wait());
    if (print_locale) {
      app::core::localization::qml::Tr texts;
      const QString title = texts.lookup(QStringLiteral("pages.settings.title")).toString();
      std::printf("%s %s %s %s\n", texts.locale().toStdString().c_str(),
                  texts.layoutDirection() == Qt::RightToLeft ? "rtl" : "ltr",
                  first_frame->toStdString().c_str(), title.toStdString().c_str());
    }
    return 0;
  };
  return app::bootstrap::RunApp(argc, argv, std::move(options));
}
