#pragma once

// How the QML node objects hand out values: rich texts as lists of spans, each a map with the
// span's "text" and "link" (the name of its link builder, empty for a fixed piece), and
// arguments that may be a text or a number.
//
// While the application's layout is right to left, a text whose first strong character is
// left to right ("Cloudflare WARP هو …") is handed out with a leading right-to-left mark, so
// that it reads right to left like the rest of the screen; the stored texts stay as written.

#include <QString>
#include <QVariant>
#include <QVariantList>

#include "app/core/localization/text_value.h"

namespace app::core::localization::qml {

// A link builder that marks its span with the builder's name.
LinkBuilder NamedLink(const char* name);
// `text` as the screens show it: with a leading U+200F while the layout is right to left and
// the text's first strong character is left to right; otherwise `text` itself.
QString ForDisplay(QString text);
// The spans of a rich text, in order; the first span is marked the way `ForDisplay` marks a
// text, judged on the whole text.
QVariantList SpanList(const RichText& rich);
// A number stays a number (put in ASCII digits); anything else is its text.
TextArg ToTextArg(const QVariant& value);

}  // namespace app::core::localization::qml
