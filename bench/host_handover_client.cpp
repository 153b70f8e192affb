// The bare client of the hand-over benchmark: one QLocalSocket round trip (connect, the frame,
// the one-byte answer) to the socket named on the command line, with the frame's arguments.

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QtEndian>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return 2;
  QStringList arguments;
  for (int i = 2; i < argc; ++i) arguments.push_back(QString::fromUtf8(argv[i]));
  QLocalSocket socket;
  socket.connectToServer(QString::fromLocal8Bit(argv[1]));
  if (!socket.waitForConnected(2000)) return 1;
  // The frame as the host writes it; the client links Qt alone, not the host.
  const QByteArray body = QJsonDocument(QJsonObject{{"v", 1}, {"args", QJsonArray::fromStringList(arguments)}})
                              .toJson(QJsonDocument::Compact);
  QByteArray frame(4, '\0');
  qToBigEndian<quint32>(static_cast<quint32>(body.size()), frame.data());
  socket.write(frame + body);
  if (!socket.waitForBytesWritten(2000)) return 1;
  if (!socket.waitForReadyRead(2000)) return 1;
  return socket.read(1) == QByteArray(1, '\x06') ? 0 : 1;
}
