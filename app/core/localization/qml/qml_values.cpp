/*
 * Converts values on their way between QML and the text functions, adding a direction mark to
 * displayed text where the layout calls for it. FirstStrong decides for both plain and rich texts,
 * and the layout is read anew on each call, so a text fetched before a direction change has to be
 * fetched again. Link builders made by NamedLink leave their name in the span, which SpanList then
 * passes on.
 */
#include "app/core/localization/qml/qml_values.h"

#include <QGuiApplication>
#include <QVariantMap>

namespace app::core::localization::qml {
namespace {

constexpr char16_t kRightToLeftMark = u'\u200F';

enum class Strong { kNone, kLeftToRight, kRightToLeft };

// The direction of the first strong character of `text`.
Strong FirstStrong(QStringView text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    char32_t c = text[i].unicode();
    // A character beyond the 16-bit range takes two units and has to be joined before its
    // direction can be looked up; the extra increment skips the second unit.
    if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      c = QChar::surrogateToUcs4(text[i], text[i + 1]);
      ++i;
    }
    switch (QChar::direction(c)) {
      case QChar::DirL:
        return Strong::kLeftToRight;
      case QChar::DirR:
      case QChar::DirAL:
        return Strong::kRightToLeft;
      // Digits, spaces and punctuation have no strong direction, so the search goes on: "1. WARP"
      // is judged by its W.
      default:
        break;
    }
  }
  return Strong::kNone;
}

bool RightToLeftLayout() { return QGuiApplication::layoutDirection() == Qt::RightToLeft; }

}  // namespace

QString ForDisplay(QString text) {
  // The mark is itself strongly right to left, so passing a marked text through again adds no
  // second one.
  if (RightToLeftLayout() && FirstStrong(text) == Strong::kLeftToRight) {
    text.prepend(QChar(kRightToLeftMark));
  }
  return text;
}

LinkBuilder NamedLink(const char* name) {
  // The lambda keeps only the pointer, so `name` must outlive the builder.
  return [name](const QString& text) { return TextSpan{text, QString::fromUtf8(name), {}}; };
}

QVariantList SpanList(const RichText& rich) {
  QVariantList out;
  bool mark = false;
  if (RightToLeftLayout()) {
    for (const TextSpan& span : rich.children) {
      Strong strong = FirstStrong(span.text);
      // The deciding span may come later than the first, as when the text opens with a number, but
      // the mark still goes at the very start.
      if (strong == Strong::kNone) continue;
      mark = strong == Strong::kLeftToRight;
      break;
    }
  }
  for (const TextSpan& span : rich.children) {
    QString text = span.text;
    if (mark) {
      text.prepend(QChar(kRightToLeftMark));
      mark = false;
    }
    out.push_back(QVariantMap{{QStringLiteral("text"), text}, {QStringLiteral("link"), span.link}});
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
      // A whole double is passed as an integer, so 3.0 is treated like 3 while 2.5 stays a double.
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
