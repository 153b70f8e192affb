/*
 * Makes the first start the only one and brings it the arguments of later starts. `TryLock`
 * decides who is first, and `Listen` comes after it because it deletes any socket file at the
 * path. From then on `OnConnection` serves each caller on the event loop: uid check, deadline,
 * frame, signal, acknowledgement. A later start goes the other way, through `HandOver`, which
 * blocks and sends the kind of frame that `ParseHandOver` reads.
 */
#include "host/single_instance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>


namespace host {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> Utf8(const QStringList& arguments) {
  std::vector<std::string> out;
  out.reserve(arguments.size());
  for (const QString& argument : arguments) out.push_back(argument.toStdString());
  return out;
}

}  // namespace

QByteArray EncodeHandOver(const QStringList& arguments) {
  return QByteArray::fromStdString(EncodeHandOverFrame(Utf8(arguments)));
}

ParsedFrame ParseHandOver(const QByteArray& buffer) {
  ParsedFrame parsed;
  if (buffer.size() < 4) return parsed;
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.constData());
  // Big-endian: the bytes 00 00 00 11 make 17, so the frame is 21 bytes with its header. The casts
  // come before the shifts, as a byte of 0x80 or more shifted by 24 would not fit a signed int.
  const quint32 length = (quint32(bytes[0]) << 24) | (quint32(bytes[1]) << 16) |
                         (quint32(bytes[2]) << 8) | quint32(bytes[3]);
  // Checked before the body has arrived, so an oversized frame is refused on its first four bytes.
  if (length == 0 || length > kMaxFrameBytes) {
    parsed.state = ParsedFrame::State::kInvalid;
    return parsed;
  }
  if (buffer.size() < 4 + qsizetype(length)) return parsed;
  // The whole frame is here, so each early return below means a bad frame, not one to wait for.
  parsed.state = ParsedFrame::State::kInvalid;
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(buffer.mid(4, length), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return parsed;
  const QJsonObject object = document.object();
  // A missing `v`, or the string "1", differs from the number 1 and is refused.
  if (object.value("v") != QJsonValue(1) || !object.value("args").isArray()) return parsed;
  QStringList arguments;
  for (const QJsonValue& value : object.value("args").toArray()) {
    if (!value.isString()) return parsed;
    arguments.push_back(value.toString());
  }
  parsed.state = ParsedFrame::State::kComplete;
  parsed.arguments = std::move(arguments);
  parsed.consumed = 4 + length;
  return parsed;
}

bool IsPrivateFolder(const QString& path) {
  return IsPrivateFolder(QFile::encodeName(path).toStdString());
}

tarvex::Result<QString> RuntimeFolder() {
  const QString from_environment = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!from_environment.isEmpty() && QDir::isAbsolutePath(from_environment) &&
      IsPrivateFolder(from_environment)) {
    return QDir::cleanPath(from_environment);
  }
  // Qt's runtime location makes a private folder of the user's own when the variable is unset
  // or unfit.
  const QString fallback = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (!fallback.isEmpty() && IsPrivateFolder(fallback)) return QDir::cleanPath(fallback);
  return tarvex::Error::New("no private runtime folder");
}

std::optional<uid_t> PeerUid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

SingleInstance::SingleInstance(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

SingleInstance::~SingleInstance() { Close(); }

QString SingleInstance::socketPath() const {
  return QDir(options_.folder).filePath(QString::fromLatin1(kSocketName));
}

QString SingleInstance::lockPath() const {
  return QDir(options_.folder).filePath(QString::fromLatin1(kLockName));
}

SingleInstance::HandOverResult SingleInstance::HandOver(const QStringList& arguments,
                                                        std::chrono::milliseconds limit) const {
  // The path goes in the file system's encoding, the arguments as UTF-8.
  return HandOverTo(QFile::encodeName(socketPath()).toStdString(), Utf8(arguments), limit);
}

SingleInstance::HandOverResult SingleInstance::HandOverWithRetry(
    const QStringList& arguments, std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  HandOverResult result = HandOverResult::kNoInstance;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A limit of zero or less ends here before any attempt, with `kNoInstance`; otherwise the last
    // attempt's failure is returned.
    if (left.count() <= 0) return result;
    result = HandOver(arguments, left);
    if (result == HandOverResult::kDelivered) return result;
    QThread::msleep(static_cast<unsigned long>(std::min<int64_t>(100, left.count())));
  }
}

bool SingleInstance::TryLock() {
  lock_ = std::make_unique<QLockFile>(lockPath());
  // A lock is stale only when its process is gone; age alone never makes it so.
  lock_->setStaleLockTime(0);
  if (lock_->tryLock(0)) return true;
  // Without the lock no object is kept, so `Close` has nothing to release.
  lock_.reset();
  return false;
}

tarvex::Status SingleInstance::Listen() {
  const QString path = socketPath();
  // Safe: the lock is ours, so a socket file there is a dead instance's.
  QLocalServer::removeServer(path);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path)) {
    auto error = tarvex::Error::New("cannot listen for later starts: " +
                                    server_->errorString().toStdString());
    // A failed listen leaves the lock held until `Close`.
    server_.reset();
    return error;
  }
  ::chmod(QFile::encodeName(path).constData(), 0600);
  connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::OnConnection);
  return tarvex::Ok();
}

// The socket goes before the lock. In the other order a new first instance could bind the path in
// between, and closing here would delete its socket file. A second call finds both pointers null.
void SingleInstance::Close() {
  if (server_) {
    server_->close();
    server_.reset();
  }
  if (lock_) {
    lock_->unlock();
    lock_.reset();
  }
}

void SingleInstance::OnConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // An empty result also differs from our uid, so a peer whose credentials can't be read is
    // refused.
    if (PeerUid(static_cast<int>(socket->socketDescriptor())) != ::getuid()) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
    // One limit for the whole frame: arriving bytes don't restart it, so a slow trickle is cut off
    // as well.
    timer->start(kHandOverLimit);
    // The frame may come in pieces; the handler's copy of the pointer keeps this connection's
    // bytes between reads.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, timer, buffer] {
      // Takes at most one byte more than the largest frame, which bounds the memory a peer can
      // fill.
      buffer->append(socket->read(4 + kMaxFrameBytes + 1 - buffer->size()));
      const ParsedFrame frame = ParseHandOver(*buffer);
      if (frame.state == ParsedFrame::State::kIncomplete) {
        if (buffer->size() <= 4 + kMaxFrameBytes) return;
      }
      timer->stop();
      if (frame.state != ParsedFrame::State::kComplete) {
        socket->abort();
        socket->deleteLater();
        return;
      }
      // The link is queued before the later start hears that it was delivered.
      emit handOver(frame.arguments);
      socket->write(&kAcknowledgement, 1);
      socket->flush();
      socket->disconnectFromServer();
    });
  }
}

}  // namespace host
