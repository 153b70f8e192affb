#pragma once

// How the QML node objects hand out values: rich texts as lists of spans, each a map with the
// span's "text" and "link" (the name of its link builder, empty for a fixed piece), and
// arguments that may be a text or a number.

#include <QVariant>
#include <QVariantList>

#include "app/core/localization/text_value.h"

namespace app::core::localization::qml {

// A link builder that marks its span with the builder's name.
LinkBuilder NamedLink(const char* name);
// The spans of a rich text, in order.
QVariantList SpanList(const RichText& rich);
// A number stays a number (put in ASCII digits); anything else is its text.
TextArg ToTextArg(const QVariant& value);

}  // namespace app::core::localization::qml
