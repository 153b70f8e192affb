#include "app/core/localization/qml/qml_values.h"

#include <QVariantMap>

namespace app::core::localization::qml {

LinkBuilder NamedLink(const char* name) {
  return [name](const QString& text) { return TextSpan{text, QString::fromUtf8(name), {}}; };
}

QVariantList SpanList(const RichText& rich) {
  QVariantList out;
  for (const TextSpan& span : rich.children) {
    out.push_back(
        QVariantMap{{QStringLiteral("text"), span.text}, {QStringLiteral("link"), span.link}});
  }
  return out;
}

TextArg ToTextArg(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
      return TextArg(value.toLongLong());
    case QMetaType::Double: {
      double d = value.toDouble();
      if (static_cast<double>(static_cast<long long>(d)) == d) {
        return TextArg(static_cast<long long>(d));
      }
      return TextArg(d);
    }
    default:
      return TextArg(value.toString());
  }
}

}  // namespace app::core::localization::qml
