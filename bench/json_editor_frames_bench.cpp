// Scrolling the JSON editor's tree of a 5,000-outbound configuration with every node open,
// offscreen under the software scene graph: each frame moves the view down by three rows and is
// rendered at once (grabWindow: polish, sync, render and read-back). Prints the frame times.
//   QT_QUICK_CONTROLS_STYLE=Basic build/release/bench/json_editor_frames_bench [frames]
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtPlugin>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/features/profile/details/json_editor/json_editor_model.h"
#include "bench/json_editor_doc.h"

Q_IMPORT_QML_PLUGIN(QuarnVPN_JsonEditorPlugin)

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
  QQmlApplicationEngine engine;
  engine.loadData(R"(
    import QtQuick
    import QuarnVPN.JsonEditor
    Window {
      width: 900; height: 700; visible: true
      property alias editor: editor
      JsonEditor { id: editor; anchors.fill: parent }
    })");
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  auto* editor = window->property("editor").value<QObject*>();
  editor->setProperty("initialText", QString::fromStdString(JsonEditorBenchDocument().dump()));
  auto* state = editor->property("editorState")
                    .value<app::features::profile::details::json_editor::JsonEditorModel*>();
  auto* tree = editor->property("tree").value<QQuickItem*>();
  state->expandAll();
  window->grabWindow();
  std::vector<double> times;
  times.reserve(frames);
  for (int i = 1; i <= frames; ++i) {
    tree->setProperty("contentY", i * 90.0);
    QElapsedTimer timer;
    timer.start();
    window->grabWindow();
    times.push_back(timer.nsecsElapsed() / 1e6);
  }
  std::sort(times.begin(), times.end());
  auto at = [&](double q) { return times[std::min(times.size() - 1, std::size_t(q * times.size()))]; };
  std::printf("rows %d, %d frames of 3 rows each: median %.2f ms, p95 %.2f ms, max %.2f ms\n",
              state->rowCount(), frames, at(0.5), at(0.95), times.back());
  return 0;
}
