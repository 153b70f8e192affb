#pragma once

// Registration of the application as the user's handler of its URL schemes.
//
// On this platform a scheme is handled by an XDG desktop entry that lists
// "x-scheme-handler/<scheme>" in its `MimeType` and is the default application of that type.
// `XdgProtocolHandler` keeps one entry, "quarnvpn.desktop" in the user's applications folder
// ($XDG_DATA_HOME/applications), rewritten for the running executable at every registration, and
// sets it as the default with `xdg-mime`, then refreshes the desktop database with
// `update-desktop-database` when that program exists. Failures do not stop the application; they
// are logged (without links) on "ProtocolHandler".

#include <QString>
#include <QStringList>

#include <chrono>

#include "tarvex/common/error.h"

namespace app::core::router::deep_linking {

class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  // The default argument list of the open command: the link's placeholder alone.
  static QStringList getArguments() { return {"%s"}; }
  // Registers `scheme`; `arguments` follow the executable on the open command, "%s" standing
  // for the link.
  virtual tarvex::Status Register(const QString& scheme,
                                  const QStringList& arguments = getArguments()) = 0;
};

class XdgProtocolHandler : public ProtocolHandler {
 public:
  static constexpr const char* kDesktopFileName = "quarnvpn.desktop";

  struct Options {
    // The program the entry starts; empty: the running executable.
    QString executable;
    // The applications folder; empty: $XDG_DATA_HOME/applications.
    QString applications_dir;
    // Each helper program's limit.
    std::chrono::milliseconds tool_timeout{5000};
  };

  XdgProtocolHandler() : XdgProtocolHandler(Options{}) {}
  explicit XdgProtocolHandler(Options options);

  QString desktopFilePath() const;

  // Adds the scheme to the entry (the entry's other schemes stay), rewrites its `Exec` for the
  // executable and `arguments`, writes it, and sets it as the scheme's default.
  tarvex::Status Register(const QString& scheme,
                          const QStringList& arguments = getArguments()) override;

 private:
  QString executable_;
  QString applications_dir_;
  std::chrono::milliseconds tool_timeout_;
};

// The `Exec` value for an executable and the open command's arguments: "%s" becomes the field
// code %u (the link as one argument), every other argument is quoted for the entry.
QString OpenCommand(const QString& executable, const QStringList& arguments);

// Registers every scheme of `Schemes()` in order with `handler`; failures are logged and do not
// stop the others.
void RegisterSchemes(ProtocolHandler& handler);

}  // namespace app::core::router::deep_linking
