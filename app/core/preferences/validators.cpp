#include "app/core/preferences/validators.h"

#include <QRegularExpression>

namespace app::core::preferences {

bool IsPort(const QString& text) {
  static const QRegularExpression kPort(
      "^([1-9][0-9]{0,3}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5])$");
  // `$` also matches before a final line break; the whole text must be the number.
  return !text.endsWith('\n') && kPort.match(text).hasMatch();
}

bool IsUrl(const QString& text) {
  static const QRegularExpression kUrl(
      "^(?:(?:https?|ftp):\\/\\/)(?:\\S+(?::\\S*)?@)?(?:(?:[0-9]{1,3}\\.){3}[0-9]{1,3}|"
      "(?:(?:[a-z\\x{00a1}-\\x{ffff}0-9]+-?)*[a-z\\x{00a1}-\\x{ffff}0-9]+)"
      "(?:\\.(?:[a-z\\x{00a1}-\\x{ffff}0-9]+-?)*[a-z\\x{00a1}-\\x{ffff}0-9]+)*"
      "(?:\\.(?:[a-z\\x{00a1}-\\x{ffff}]{2,})))(?::\\d{2,5})?(?:\\/[^\\s]*)?#?.*$");
  return kUrl.match(text.trimmed().toLower()).hasMatch();
}

}  // namespace app::core::preferences
