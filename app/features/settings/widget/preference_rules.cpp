/*
 * Holds the matching and key rules that `PreferenceRules` passes to QML, and the object through
 * which an open dialog calls back into C++.
 */
#include "app/features/settings/widget/preference_rules.h"

#include <QJSEngine>
#include <QRegularExpression>

namespace app::features::settings::widget {

QStringList SuggestionsFor(const QStringList& values, const QString& text) {
  const QString needle = text.toLower();
  QStringList matching;
  for (const QString& value : values) {
    if (value.toLower().contains(needle)) matching << value;
  }
  // One match is not enough to narrow the list. With "local" typed and only "local" matching, the
  // other values are still offered after it.
  if (matching.size() >= 2) return matching;
  QStringList suggestions{text};
  for (const QString& value : values) {
    // The comparison is case-sensitive, unlike the search: "LOCAL" is followed by "local" as well.
    if (value != text) suggestions << value;
  }
  return suggestions;
}

std::optional<QString> FlagCodeOf(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  // At least one character is needed between the parentheses, and it may not be a closing one, so
  // "China ()" gives none and "Two (a) (tr)" gives "tr".
  static const QRegularExpression kTrailingParentheses(R"(\(([^)]+)\)$)");
  const QRegularExpressionMatch match = kTrailingParentheses.match(text);
  if (!match.hasMatch()) return std::nullopt;
  return match.captured(1);
}

const QSet<int>& KeyboardConst::horizontalArrows() {
  static const QSet<int> keys{Qt::Key_Left, Qt::Key_Right};
  return keys;
}

const QSet<int>& KeyboardConst::verticalArrows() {
  static const QSet<int> keys{Qt::Key_Up, Qt::Key_Down};
  return keys;
}

const QSet<int>& KeyboardConst::select() {
  static const QSet<int> keys{Qt::Key_Select, Qt::Key_Enter, Qt::Key_Return, Qt::Key_Tab};
  return keys;
}

DialogActions::DialogActions(std::function<void()> reset, std::function<QString(double)> label)
    : reset_(std::move(reset)), label_(std::move(label)) {
  // The C++ code that shows the dialog owns this object through a `unique_ptr`; if the QML engine
  // collected it too, it would be deleted twice.
  QJSEngine::setObjectOwnership(this, QJSEngine::CppOwnership);
}

void DialogActions::reset() {
  if (reset_) reset_();
}

QString DialogActions::label(double value) const {
  return label_ ? label_(value) : QString::number(value);
}

}  // namespace app::features::settings::widget
