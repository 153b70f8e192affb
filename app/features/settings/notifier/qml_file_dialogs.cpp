/*
 * Asks the user for a path by building a QML FileDialog from a short source text, opening it and
 * suspending the coroutine until it ends. Saving and opening share `Ask`, which picks the engine,
 * sets the dialog's properties and waits on a `FileDialogAnswer`. Cancelling, a missing engine, a
 * dialog that cannot be created and a choice that is not a local file all give the same empty
 * answer.
 */
#include "app/features/settings/notifier/qml_file_dialogs.h"

#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QStandardPaths>
#include <QUrl>
#include <QWindow>

#include <qcoro/qcorosignal.h>

#include <memory>

namespace app::features::settings::notifier {
namespace {

constexpr char kDialogQml[] = "import QtQuick\nimport QtQuick.Dialogs\nFileDialog {}\n";
// FileDialog.fileMode.
constexpr int kOpenFile = 0;
// Qt's value 1 picks several files, which a single path could not carry.
constexpr int kSaveFile = 2;

// The window the dialog is shown over: the focused one, else the first shown top-level one.
QWindow* ParentWindow() {
  if (QWindow* focus = QGuiApplication::focusWindow()) return focus;
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    if (window->isVisible()) return window;
  }
  return nullptr;
}

// Joins the extensions into one filter: "json" and "txt" give the single entry "*.json *.txt".
// Without extensions the list is empty.
QStringList NameFilters(const QStringList& extensions) {
  QStringList patterns;
  for (const QString& extension : extensions) patterns << "*." + extension;
  if (patterns.isEmpty()) return {};
  return {patterns.join(' ')};
}

}  // namespace

// The first end wins, so a later `destroyed` cannot turn an accept into a reject. Both flags are
// set before the signal because the waiting coroutine reads `accepted_` when it resumes.
void FileDialogAnswer::Finish(bool accepted) {
  if (done_) return;
  done_ = true;
  accepted_ = accepted;
  emit finished();
}

// `engine_` is null both when no engine was given and when the given one has died; the flag keeps
// the two apart, so a dead engine is not replaced by the window's.
QmlFileDialogs::QmlFileDialogs(QQmlEngine* engine)
    : engine_(engine), engine_given_(engine != nullptr) {}

QCoro::Task<std::optional<QString>> QmlFileDialogs::SaveFile(QString suggested_name,
                                                             QStringList extensions) {
  return Ask(true, std::move(suggested_name), std::move(extensions));
}

QCoro::Task<std::optional<QString>> QmlFileDialogs::OpenFile(QStringList extensions) {
  return Ask(false, QString(), std::move(extensions));
}

QCoro::Task<std::optional<QString>> QmlFileDialogs::Ask(bool save, QString suggested_name,
                                                        QStringList extensions) {
  QWindow* parent = ParentWindow();
  QQmlEngine* engine =
      engine_given_ ? engine_.data() : (parent ? qmlEngine(parent) : nullptr);
  if (!engine) co_return std::nullopt;
  QQmlComponent component(engine);
  component.setData(kDialogQml, QUrl());
  std::unique_ptr<QObject> dialog(component.create());
  if (!dialog) {
    qWarning().noquote() << "file dialog:" << component.errorString();
    co_return std::nullopt;
  }
  const QString folder =
      QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  dialog->setProperty("fileMode", save ? kSaveFile : kOpenFile);
  dialog->setProperty("nameFilters", NameFilters(extensions));
  if (!folder.isEmpty()) dialog->setProperty("currentFolder", QUrl::fromLocalFile(folder));
  if (save && !suggested_name.isEmpty()) {
    // The name is made absolute, so "options.json" becomes a file URL inside the documents folder,
    // or inside the home folder when there is none.
    dialog->setProperty("selectedFile",
                        QUrl::fromLocalFile(QDir(folder.isEmpty() ? QDir::homePath() : folder)
                                                .filePath(suggested_name)));
  }
  if (parent) dialog->setProperty("parentWindow", QVariant::fromValue(parent));
  // Declared after `dialog` and so destroyed before it: the dialog's own destruction at the end no
  // longer reaches it.
  FileDialogAnswer answer;
  QObject::connect(dialog.get(), SIGNAL(accepted()), &answer, SLOT(Accept()));
  QObject::connect(dialog.get(), SIGNAL(rejected()), &answer, SLOT(Reject()));
  QObject::connect(dialog.get(), &QObject::destroyed, &answer, &FileDialogAnswer::Reject);
  // Without this, an engine destroyed under an open dialog could leave the coroutine waiting for
  // good.
  QObject::connect(engine, &QObject::destroyed, &answer, &FileDialogAnswer::Reject);
  open_dialog_ = dialog.get();
  QMetaObject::invokeMethod(dialog.get(), "open");
  // The dialog may already have ended inside "open"; waiting then would miss the signal, which is
  // emitted once.
  if (!answer.done()) co_await qCoro(&answer, &FileDialogAnswer::finished);
  open_dialog_ = nullptr;
  if (!answer.accepted() || !dialog) co_return std::nullopt;
  const QUrl chosen = dialog->property("selectedFile").toUrl();
  if (!chosen.isLocalFile()) co_return std::nullopt;
  QString path = chosen.toLocalFile();
  co_return path;
}

}  // namespace app::features::settings::notifier
