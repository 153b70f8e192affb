#include "host/entry_arguments.h"

#include <QStringDecoder>

namespace host {

QString StrictUtf8(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return QString();
  return text;
}

QStringList EntryArguments(int argc, char** argv) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(StrictUtf8(QByteArray(argv[i])));
  return arguments;
}

}  // namespace host
