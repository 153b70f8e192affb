#pragma once

// The application's entry arguments: the program's arguments after its name, each read as
// strict UTF-8. An argument that is not valid UTF-8 becomes an empty text in its place, so the
// others keep their positions.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace host {

// Strict UTF-8 (no overlong forms, surrogates or bytes past U+10FFFF); anything else gives "".
QString StrictUtf8(const QByteArray& bytes);

QStringList EntryArguments(int argc, char** argv);

}  // namespace host
