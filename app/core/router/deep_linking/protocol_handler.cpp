/*
 * Makes the application the user's handler of its URL schemes by writing a desktop entry and
 * running the desktop's own tools. `RegisterSchemes` calls `Register` once per scheme, and each
 * call reads the entry the previous one left, adds a type and writes it back, so the calls must
 * not overlap. The entry is written before the tools run, because `xdg-mime` refers to it by file
 * name.
 */
#include "app/core/router/deep_linking/protocol_handler.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "app/core/desktop_entry/desktop_entry.h"
#include "app/core/logger/logger.h"
#include "app/core/router/deep_linking/deep_link_service.h"

namespace app::core::router::deep_linking {

namespace {

namespace de = core::desktop_entry;

const core::logger::Logger& Log() {
  static const core::logger::Logger log("ProtocolHandler");
  return log;
}

constexpr const char* kSchemeMimePrefix = "x-scheme-handler/";

// Runs a helper program; its failure is an error naming the program only.
tarvex::Status RunTool(const QString& program, const QStringList& arguments,
                       std::chrono::milliseconds timeout) {
  const QString path = QStandardPaths::findExecutable(program);
  if (path.isEmpty()) return tarvex::Error::New(program.toStdString() + " not found");
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(path, arguments);
  // Start and finish each get the full limit, and a killed program one more second. With the
  // default of 5000 ms, one tool can block the caller for about 11 s.
  if (!process.waitForStarted(static_cast<int>(timeout.count()))) {
    return tarvex::Error::New(program.toStdString() + " did not start");
  }
  if (!process.waitForFinished(static_cast<int>(timeout.count()))) {
    process.kill();
    process.waitForFinished(1000);
    return tarvex::Error::New(program.toStdString() + " did not finish in time");
  }
  // A crash is tested separately because the exit code means something only after a normal exit.
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    return tarvex::Error::New(program.toStdString() + " failed with exit code " +
                              std::to_string(process.exitCode()));
  }
  return tarvex::Ok();
}

}  // namespace

QString OpenCommand(const QString& executable, const QStringList& arguments) {
  QStringList words{de::QuoteExecArgument(executable)};
  for (const QString& argument : arguments) {
    // The link's placeholder becomes the field code that passes one URL as one argument.
    if (argument == QStringLiteral("%s")) {
      // Left unquoted, since the desktop entry format does not allow field codes inside a quoted
      // argument. Only an argument that is exactly "%s" gets here; "--url=%s" would be quoted as
      // ordinary text.
      words.push_back(QStringLiteral("%u"));
    } else {
      words.push_back(de::QuoteExecArgument(argument));
    }
  }
  return words.join(' ');
}

XdgProtocolHandler::XdgProtocolHandler(Options options)
    : executable_(options.executable), applications_dir_(options.applications_dir),
      tool_timeout_(options.tool_timeout) {
  // `applicationFilePath` needs the application object, so a handler without an explicit
  // executable has to be built after it.
  if (executable_.isEmpty()) executable_ = QCoreApplication::applicationFilePath();
  if (applications_dir_.isEmpty()) {
    applications_dir_ = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
  }
}

QString XdgProtocolHandler::desktopFilePath() const {
  return QDir(applications_dir_).filePath(QString::fromLatin1(kDesktopFileName));
}

tarvex::Status XdgProtocolHandler::Register(const QString& scheme, const QStringList& arguments) {
  if (!QDir().mkpath(applications_dir_)) {
    return tarvex::Error::New("cannot create the applications folder");
  }
  const QString path = desktopFilePath();
  // The entry is ours; one that cannot be read is replaced.
  de::DesktopEntry entry;
  if (QFileInfo::exists(path)) {
    // When the read fails, `entry` stays empty and the file will list this scheme alone until the
    // others are registered again.
    if (auto existing = de::DesktopEntry::Read(path); existing.ok()) entry = std::move(*existing);
  }
  const QString group = QString::fromLatin1(de::kDesktopEntryGroup);
  entry.Set(group, "Type", "Application");
  entry.Set(group, "Version", "1.4");
  entry.Set(group, "Name", "QuarnVPN");
  entry.Set(group, "GenericName", "VPN and proxy client");
  entry.Set(group, "Comment", "Connect through VPN and proxy profiles");
  entry.Set(group, "Icon", "quarnvpn");
  entry.Set(group, "Exec", OpenCommand(executable_, arguments));
  entry.Set(group, "Terminal", "false");
  entry.Set(group, "Categories", "Network;");
  entry.Set(group, "StartupWMClass", "QuarnVPN");
  // Starts from the types already in the entry, so earlier schemes survive. Registering "clash"
  // and then "Clash" leaves one type, because the scheme is lowered before the lookup.
  QStringList types = entry.List(group, "MimeType");
  const QString type = kSchemeMimePrefix + scheme.toLower();
  if (!types.contains(type)) types.push_back(type);
  entry.SetList(group, "MimeType", types);
  // Stops before the tools run, so `xdg-mime` is not told to use an entry that could not be
  // written.
  if (auto written = entry.Write(path); !written.ok()) return written;

  // The status is kept for the end, so the database is refreshed even when this step fails.
  tarvex::Status status = RunTool("xdg-mime", {"default", kDesktopFileName, type}, tool_timeout_);
  if (!QStandardPaths::findExecutable("update-desktop-database").isEmpty()) {
    auto refreshed = RunTool("update-desktop-database", {applications_dir_}, tool_timeout_);
    // The first error wins: a failed refresh is reported only if `xdg-mime` succeeded.
    if (status.ok() && !refreshed.ok()) status = refreshed;
  }
  return status;
}

void RegisterSchemes(ProtocolHandler& handler) {
  // With the XDG handler each pass waits for up to two tools, so seven schemes mean up to 14
  // program runs on the calling thread.
  for (const QString& scheme : Schemes()) {
    if (auto status = handler.Register(scheme); !status.ok()) {
      Log().Warning("registering the scheme " + scheme.toStdString() + " failed", status.error());
    }
  }
}

}  // namespace app::core::router::deep_linking
