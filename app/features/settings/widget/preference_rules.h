#pragma once

// The rules that the preference dialogs share: the suggestion list of the input dialog, the flag
// code at the end of a picker row's text, the key sets that move the focus, and the actions that
// a dialog calls back (its reset and the slider's label), handed to QML as one object.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace app::features::settings::widget {

// For the current text: the values (in order) whose lower-case form contains the lower-case
// text when at least two do; otherwise the text itself followed by every value that differs
// from it exactly.
QStringList SuggestionsFor(const QStringList& values, const QString& text);

// The text in parentheses at the very end of `text` ("China (cn)" gives "cn"); none for an empty
// text or one without such an ending.
std::optional<QString> FlagCodeOf(const QString& text);

// The fixed key sets of focus handling, made once on first use.
struct KeyboardConst {
  static const QSet<int>& horizontalArrows();
  static const QSet<int>& verticalArrows();
  static const QSet<int>& select();
};

// The rules for QML.
class PreferenceRules : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit PreferenceRules(QObject* parent = nullptr) : QObject(parent) {}

  Q_INVOKABLE QStringList suggestions(const QStringList& values, const QString& text) const {
    return SuggestionsFor(values, text);
  }
  // "" for none.
  Q_INVOKABLE QString flagCode(const QString& text) const { return FlagCodeOf(text).value_or(""); }
  Q_INVOKABLE bool isSelectKey(int key) const { return KeyboardConst::select().contains(key); }
  Q_INVOKABLE bool isVerticalArrow(int key) const {
    return KeyboardConst::verticalArrows().contains(key);
  }
  Q_INVOKABLE bool isHorizontalArrow(int key) const {
    return KeyboardConst::horizontalArrows().contains(key);
  }
  // Registers the input, picker and slider dialogs with the process-wide dialog service.
  Q_INVOKABLE void registerDialogs() const;
};

// What an open dialog calls back: `reset()` starts the preference's reset, `label(value)` is the
// slider's value text. Lives until the dialog has closed.
class DialogActions : public QObject {
  Q_OBJECT

 public:
  DialogActions(std::function<void()> reset, std::function<QString(double)> label = {});

  Q_INVOKABLE void reset();
  Q_INVOKABLE QString label(double value) const;

 private:
  std::function<void()> reset_;
  std::function<QString(double)> label_;
};

}  // namespace app::features::settings::widget
