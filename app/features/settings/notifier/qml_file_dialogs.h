#pragma once

// `QmlFileDialogs`: the file dialogs of the running program, QtQuick.Dialogs' FileDialog made in
// the application's QML engine for each question and shown over the application's window.
//
// UI thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

#include "app/features/settings/notifier/desktop_io.h"

class QQmlEngine;

namespace app::features::settings::notifier {

// Hears the end of one dialog (its QML signals are connected by name).
class FileDialogAnswer : public QObject {
  Q_OBJECT

 public:
  bool done() const { return done_; }
  bool accepted() const { return accepted_; }

 public slots:
  void Accept() { Finish(true); }
  void Reject() { Finish(false); }

 signals:
  void finished();

 private:
  void Finish(bool accepted);

  bool done_ = false;
  bool accepted_ = false;
};

class QmlFileDialogs : public FileDialogs {
 public:
  // `engine` makes the dialogs; with it gone, every question is answered as cancelled. Without
  // one, the engine of the window the dialog is shown over makes it.
  explicit QmlFileDialogs(QQmlEngine* engine = nullptr);

  // The dialog now open, null when none (tests drive it through its `selectedFile` and
  // `accept()`).
  QObject* open_dialog() const { return open_dialog_; }

  // FileDialogs implementation. The save dialog starts in the documents folder with
  // `suggested_name`; only local files count as an answer.
  QCoro::Task<std::optional<QString>> SaveFile(QString suggested_name,
                                               QStringList extensions) override;
  QCoro::Task<std::optional<QString>> OpenFile(QStringList extensions) override;

 private:
  QCoro::Task<std::optional<QString>> Ask(bool save, QString suggested_name,
                                          QStringList extensions);

  QPointer<QQmlEngine> engine_;
  bool engine_given_;
  QPointer<QObject> open_dialog_;
};

}  // namespace app::features::settings::notifier
