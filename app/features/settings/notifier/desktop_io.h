#pragma once

// The desktop services that exports and imports talk to: the save and open file dialogs and the
// clipboard's plain text. Behind interfaces so that tests (and the command-line tool) hand in
// paths and texts of their own.
//
// Used on the UI thread only.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <optional>

#include "tarvex/common/error.h"

namespace app::features::settings::notifier {

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // The path the user chose to save to, or nothing when cancelled. The extensions are offered,
  // not enforced.
  virtual QCoro::Task<std::optional<QString>> SaveFile(QString suggested_name,
                                                       QStringList extensions) = 0;
  // The one file the user picked, or nothing when cancelled.
  virtual QCoro::Task<std::optional<QString>> OpenFile(QStringList extensions) = 0;
};

// Dialogs that answer with fixed paths: the chosen path of every save and open (nothing:
// cancelled).
class FixedFileDialogs : public FileDialogs {
 public:
  std::optional<QString> save_path;
  std::optional<QString> open_path;

  // FileDialogs implementation.
  QCoro::Task<std::optional<QString>> SaveFile(QString suggested_name,
                                               QStringList extensions) override;
  QCoro::Task<std::optional<QString>> OpenFile(QStringList extensions) override;
};

class Clipboard {
 public:
  enum class Write { kDone, kRefused };

  virtual ~Clipboard() = default;
  // The plain text on the clipboard, nothing when it holds none.
  virtual std::optional<QString> Text() = 0;
  // Puts `text` on the clipboard; `kRefused` when the platform will not take it (too large),
  // an error for any other failure.
  virtual tarvex::Result<Write> SetText(const QString& text) = 0;
};

// The system clipboard of the running GUI application. Texts above `kMaxText` characters are
// refused, as the desktop clipboards have no refusal of their own and every client that asks
// would be handed the whole text.
class SystemClipboard : public Clipboard {
 public:
  static constexpr size_t kMaxText = 8 * 1024 * 1024;

  // Clipboard implementation.
  std::optional<QString> Text() override;
  tarvex::Result<Write> SetText(const QString& text) override;
};

// A clipboard held in memory (tests and the command-line tool).
class MemoryClipboard : public Clipboard {
 public:
  std::optional<QString> text;
  bool refuse = false;

  // Clipboard implementation.
  std::optional<QString> Text() override { return text; }
  tarvex::Result<Write> SetText(const QString& value) override;
};

// Whether a chosen path may be written as JSON: its file name ends in ".json", exactly so
// (".JSON" does not count), after at least one other character.
bool HasJsonExtension(const QString& path);

// Reads a file picked for an import: at most `kMaxImportFile` bytes (a larger file fails, so a
// wrong pick cannot take the memory); a missing file fails with "File does not exist: path = "
// and the path.
inline constexpr qint64 kMaxImportFile = 16 * 1024 * 1024;
tarvex::Result<QByteArray> ReadImportFile(const QString& path);

// Writes `bytes` to `path` (replacing a former file through a temporary one), making the missing
// folders first. A file made here is owner-only (0600): exports may carry credentials.
tarvex::Status WriteExportFile(const QString& path, const QByteArray& bytes);

}  // namespace app::features::settings::notifier
