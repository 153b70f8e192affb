/*
 * Decodes each argv entry past the program name only once IsStrictUtf8 accepts it, since
 * QString::fromUtf8 alone would turn bad bytes into replacement characters.
 */
#include "host/entry_arguments.h"

#include "host/handover_client.h"

namespace host {

QString StrictUtf8(const QByteArray& bytes) {
  if (!IsStrictUtf8(std::string_view(bytes.constData(), bytes.size()))) return QString();
  return QString::fromUtf8(bytes);
}

QStringList EntryArguments(int argc, char** argv) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(StrictUtf8(QByteArray(argv[i])));
  return arguments;
}

}  // namespace host
