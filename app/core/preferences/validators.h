#pragma once

// Text checks of settings and profile fields.

#include <QString>

namespace app::core::preferences {

// A decimal number from 1 to 65535 without sign, blanks or leading zeros.
bool IsPort(const QString& text);
// An http, https or ftp address with a dotted IPv4 host or a domain whose last label is at least
// two letters; the text is trimmed and lower-cased first.
bool IsUrl(const QString& text);

}  // namespace app::core::preferences
