#pragma once

// The direction of typed text: right to left when more than 40 % of its counted words are
// right-to-left words (a right-to-left letter before any left-to-right letter); words that begin
// with "http://" and words of digits only are weak and not counted. Left to right otherwise,
// also when no word counts.

#include <QString>
#include <Qt>

#include <optional>

namespace app::utils {

Qt::LayoutDirection TextDirection(const QString& text);
// The direction of a text field's current text: none while it is empty.
std::optional<Qt::LayoutDirection> FieldTextDirection(const QString& text);

}  // namespace app::utils
