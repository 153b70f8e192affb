#pragma once

// `PasteIntent`: the keyboard's intent to paste the clipboard into the application (as opposed to
// into a text field). When the root screen is built it opens the add-profile sheet with the
// clipboard's plain text ("" without text); before that it does nothing.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

class QQmlEngine;
class QJSEngine;

namespace app::features::shortcut {

class PasteIntent : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit PasteIntent(QObject* parent) : QObject(parent) {}
  static PasteIntent* create(QQmlEngine* qml_engine, QJSEngine* js_engine);

  // The clipboard's plain text, "" without text.
  Q_INVOKABLE static QString clipboardText();
  // Runs the intent; false when the interface is not built and nothing happened.
  Q_INVOKABLE static bool invoke();
};

}  // namespace app::features::shortcut
