/*
 * Answers file questions from preset paths, moves plain text to and from a clipboard, and reads
 * and writes the files of an import or export. Outcomes come back as values: an empty optional for
 * no answer or no text, `kRefused` for text that is not taken, and an error with its message for a
 * failure. Reading is capped in size, and writing replaces the target only once the whole content
 * is down.
 */
#include "app/features/settings/notifier/desktop_io.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSaveFile>

namespace app::features::settings::notifier {

// The answers are copied first: g++ 12 moves from a member named in `co_return`.
QCoro::Task<std::optional<QString>> FixedFileDialogs::SaveFile(QString, QStringList) {
  std::optional<QString> path = save_path;
  co_return path;
}

QCoro::Task<std::optional<QString>> FixedFileDialogs::OpenFile(QStringList) {
  std::optional<QString> path = open_path;
  co_return path;
}

std::optional<QString> SystemClipboard::Text() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  // The cast gives null both without an application object and under a plain QCoreApplication;
  // QGuiApplication::clipboard() needs a GUI one.
  if (!app) return std::nullopt;
  const QString text = QGuiApplication::clipboard()->text();
  // A null string means no text, while an empty but non-null one is returned as text.
  if (text.isNull()) return std::nullopt;
  return text;
}

tarvex::Result<Clipboard::Write> SystemClipboard::SetText(const QString& text) {
  // Checked before the application, so an oversized text is refused even without a GUI. Exactly
  // 8388608 UTF-16 units still pass.
  if (static_cast<size_t>(text.size()) > kMaxText) return Write::kRefused;
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app) return tarvex::Error::New("no clipboard without a GUI application");
  QGuiApplication::clipboard()->setText(text);
  return Write::kDone;
}

tarvex::Result<Clipboard::Write> MemoryClipboard::SetText(const QString& value) {
  if (refuse) return Write::kRefused;
  text = value;
  return Write::kDone;
}

bool HasJsonExtension(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  // "a.json" has 6 characters and passes; ".json" has 5 and fails, even inside a folder.
  return name.size() > 5 && name.endsWith(QStringLiteral(".json"), Qt::CaseSensitive);
}

tarvex::Result<QByteArray> ReadImportFile(const QString& path) {
  const QFileInfo info(path);
  if (!info.isFile()) {
    return tarvex::Error::New("File does not exist: path = " + path.toStdString());
  }
  if (info.size() > kMaxImportFile) {
    return tarvex::Error::New("file too large to import: " + path.toStdString());
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return tarvex::Error::New("cannot read " + path.toStdString() + ": " +
                              file.errorString().toStdString());
  }
  // Read with the cap again: the file may have grown since it was looked at.
  QByteArray bytes = file.read(kMaxImportFile + 1);
  // The one extra byte tells a full file from a larger one: 16777216 bytes pass, 16777217 fail.
  if (bytes.size() > kMaxImportFile) {
    return tarvex::Error::New("file too large to import: " + path.toStdString());
  }
  return bytes;
}

tarvex::Status WriteExportFile(const QString& path, const QByteArray& bytes) {
  const QFileInfo info(path);
  const bool existed = info.exists();
  if (!existed && !QDir().mkpath(info.absolutePath())) {
    return tarvex::Error::New("cannot create the folder " + info.absolutePath().toStdString());
  }
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    return tarvex::Error::New("cannot open " + path.toStdString() + ": " +
                              file.errorString().toStdString());
  }
  // Set before commit, so the file never appears under its name with wider permissions.
  if (!existed) file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  // A short write skips the commit, and the QSaveFile then drops its temporary file, leaving the
  // former one untouched.
  if (file.write(bytes) != bytes.size() || !file.commit()) {
    return tarvex::Error::New("cannot write " + path.toStdString() + ": " +
                              file.errorString().toStdString());
  }
  return tarvex::Ok();
}

}  // namespace app::features::settings::notifier
