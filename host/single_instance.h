#pragma once

// One instance per user. The first start holds a lock file and listens on a local socket, both
// in the user's runtime folder; a later start connects, hands its arguments over in one frame,
// waits for a one-byte acknowledgement and ends. The running instance then puts the link on its
// deep-link stream and brings its window back.
//
// The runtime folder is $XDG_RUNTIME_DIR when it is the user's own with mode 0700, else Qt's
// runtime location (created 0700 and owner-checked). The socket has mode 0600 and both sides
// check the other's uid with SO_PEERCRED, so links (which carry tokens) never reach or come from
// another user. The lock is a QLockFile: a lock left by a dead process is taken over.
//
// Frame: a 4-byte big-endian length, then that many bytes of JSON {"v":1,"args":[...]}; at most
// 64 KiB of JSON. Anything else, a frame from another uid or one that does not arrive within 2 s
// is dropped without an answer.

#include <QByteArray>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>

#include "host/handover_client.h"
#include "tarvex/common/error.h"

namespace host {

// The frame of `arguments` (`EncodeHandOverFrame`).
QByteArray EncodeHandOver(const QStringList& arguments);

struct ParsedFrame {
  enum class State { kIncomplete, kComplete, kInvalid };
  State state = State::kIncomplete;
  QStringList arguments;
  qsizetype consumed = 0;  // bytes of the frame, when complete
};
// Reads a frame from the start of `buffer`.
ParsedFrame ParseHandOver(const QByteArray& buffer);

// The runtime folder, checked: the user's own, mode 0700.
tarvex::Result<QString> RuntimeFolder();
bool IsPrivateFolder(const QString& path);

// The peer's uid of a connected local socket.
std::optional<uid_t> PeerUid(int fd);

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  struct Options {
    QString folder;
  };

  explicit SingleInstance(Options options, QObject* parent = nullptr);
  ~SingleInstance() override;

  QString socketPath() const;
  QString lockPath() const;

  using HandOverResult = host::HandOverResult;
  // A later start's hand-over: connect, send, wait for the acknowledgement, all within `limit`.
  // Needs no event loop.
  HandOverResult HandOver(const QStringList& arguments,
                          std::chrono::milliseconds limit = kHandOverLimit) const;
  // `HandOver` again and again (every 100 ms) for at most `limit`, for a start that finds the lock
  // held by an instance that has not opened its socket yet.
  HandOverResult HandOverWithRetry(const QStringList& arguments,
                                   std::chrono::milliseconds limit = kHandOverLimit) const;

  // Takes the lock: true when this process is the first instance.
  bool TryLock();
  // The first instance's socket (after `TryLock`).
  tarvex::Status Listen();
  // Closes the socket (its file goes) and releases the lock.
  void Close();

 signals:
  // The arguments of a later start, after its frame was acknowledged.
  void handOver(const QStringList& arguments);

 private:
  void OnConnection();

  Options options_;
  std::unique_ptr<QLockFile> lock_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace host
