// Registration against the real XDG tools, in the test process's own XDG data and config
// folders: desktop-file-validate, xdg-mime and gio.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include "app/core/desktop_entry/desktop_entry.h"
#include "app/core/router/deep_linking/deep_link_service.h"
#include "app/core/router/deep_linking/protocol_handler.h"

namespace app::core::router::deep_linking {
namespace {

// The result of one tool run. `code` stays -1 when the program is missing, cannot start or runs
// out of time, so a check for 0 fails in those cases too.
struct ToolRun {
  int code = -1;
  QString output;
};

ToolRun RunProgram(const QString& program, const QStringList& arguments) {
  const QString path = QStandardPaths::findExecutable(program);
  EXPECT_FALSE(path.isEmpty()) << program.toStdString() << " is missing (scripts/install-deps.sh)";
  ToolRun run;
  if (path.isEmpty()) return run;
  QProcess process;
  // Errors written to stderr end up in `output` as well, where the failure messages can show them.
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(path, arguments);
  // Also false when the program could not start. After a kill, the second wait lets the process
  // end before `process` is destroyed.
  if (!process.waitForFinished(20000)) {
    process.kill();
    process.waitForFinished();
    return run;
  }
  run.code = process.exitCode();
  run.output = QString::fromUtf8(process.readAll()).trimmed();
  return run;
}

// A stand-in program under a folder with spaces that writes its argument count and arguments.
QString WriteRecorder(const QTemporaryDir& dir, const QString& out) {
  QDir().mkpath(dir.filePath("Quarn VPN/bin"));
  const QString path = dir.filePath("Quarn VPN/bin/QuarnVPN");
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  // `printf` repeats its format for each argument, so the file holds the count and then one
  // argument per line. The script writes to a ".part" name and renames it at the end, so the
  // polling test never reads a half-written file.
  file.write(("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + out + ".part'\nmv '" + out +
              ".part' '" + out + "'\n")
                 .toUtf8());
  file.close();
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

// Registers all schemes with the default options and checks the result three ways: with the
// validator, by reading the entry back, and by asking `xdg-mime` for each type's default.
// XDG_DATA_HOME must be set, because the expected path is built from it.
TEST(XdgRegistrationTest, EntryValidatesAndIsTheDefaultOfEveryScheme) {
  const QString data_home = qEnvironmentVariable("XDG_DATA_HOME");
  ASSERT_FALSE(data_home.isEmpty());
  XdgProtocolHandler handler;
  EXPECT_EQ(handler.desktopFilePath(), data_home + "/applications/quarnvpn.desktop");
  RegisterSchemes(handler);

  ToolRun validate = RunProgram("desktop-file-validate", {handler.desktopFilePath()});
  EXPECT_EQ(validate.code, 0) << validate.output.toStdString();
  // The output is checked besides the exit code because the validator can print warnings or hints
  // and still exit with 0.
  EXPECT_EQ(validate.output.toStdString(), "");

  auto entry = desktop_entry::DesktopEntry::Read(handler.desktopFilePath());
  ASSERT_TRUE(entry.ok());
  QStringList types;
  for (const QString& scheme : Schemes()) types.push_back("x-scheme-handler/" + scheme);
  // The order matches `Schemes()` because each registration appends its type to the list; an entry
  // already holding the types in another order would fail here.
  EXPECT_EQ(entry->List(desktop_entry::kDesktopEntryGroup, "MimeType"), types);
  auto exec = desktop_entry::SplitExec(entry->Value(desktop_entry::kDesktopEntryGroup, "Exec"));
  ASSERT_TRUE(exec.ok());
  EXPECT_EQ(*exec, (QStringList{QCoreApplication::applicationFilePath(), "%u"}));

  for (const QString& scheme : Schemes()) {
    ToolRun query = RunProgram("xdg-mime", {"query", "default", "x-scheme-handler/" + scheme});
    EXPECT_EQ(query.code, 0);
    EXPECT_EQ(query.output, "quarnvpn.desktop") << scheme.toStdString();
  }
}

// Two handlers with different executables share one folder. The second registration replaces
// `Exec` but keeps `clash` in `MimeType`, ahead of the new `tarvex`, and the space in the new path
// makes the quoting visible.
TEST(XdgRegistrationTest, ReRegistrationFollowsTheRunningExecutable) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  XdgProtocolHandler::Options first;
  // `Register` does not check that the executable exists, so an invented path will do.
  first.executable = "/old/place/QuarnVPN";
  first.applications_dir = dir.path();
  ASSERT_TRUE(XdgProtocolHandler(first).Register("clash").ok());
  XdgProtocolHandler::Options second;
  second.executable = "/new place/QuarnVPN";
  second.applications_dir = dir.path();
  XdgProtocolHandler moved(second);
  ASSERT_TRUE(moved.Register("tarvex").ok());
  auto entry = desktop_entry::DesktopEntry::Read(moved.desktopFilePath());
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->Value(desktop_entry::kDesktopEntryGroup, "Exec"), "\"/new place/QuarnVPN\" %u");
  EXPECT_EQ(entry->List(desktop_entry::kDesktopEntryGroup, "MimeType"),
            (QStringList{"x-scheme-handler/clash", "x-scheme-handler/tarvex"}));
}

// Follows a link all the way: the entry is pointed at the recorder script, `gio` looks up the
// handler of the scheme, and the script's file shows what reached the program.
TEST(XdgRegistrationTest, GioOpenStartsAProgramUnderAPathWithSpacesWithTheLink) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString out = dir.filePath("arguments.txt");
  // `applications_dir` stays empty so that the entry lands in the user's applications folder,
  // where `gio` finds it; the temporary folder holds only the script and its output.
  XdgProtocolHandler::Options options;
  options.executable = WriteRecorder(dir, out);
  XdgProtocolHandler handler(options);
  RegisterSchemes(handler);

  const QString link = "clashmeta://install-config?url=http%3A%2F%2F127.0.0.1%3A8000%2Fs&name=a b";
  ToolRun open = RunProgram("gio", {"open", link});
  EXPECT_EQ(open.code, 0) << open.output.toStdString();
  // `gio open` can return before the started program has written anything, so the file is polled
  // every 20 ms for up to 20 s.
  QDeadlineTimer deadline(20000);
  while (!QFile::exists(out) && !deadline.hasExpired()) QThread::msleep(20);
  QFile recorded(out);
  ASSERT_TRUE(recorded.open(QIODevice::ReadOnly)) << "the registered program did not start";
  const QStringList lines = QString::fromUtf8(recorded.readAll()).split('\n', Qt::SkipEmptyParts);
  // One line for the count and one for the link. A link split at its space would give a count of 2
  // and three lines.
  ASSERT_EQ(lines.size(), 2) << lines.join('|').toStdString();
  EXPECT_EQ(lines[0], "1");
  // gio hands the URI over as it was given, or percent-encodes the space.
  QString expected = link;
  // The order of the two comparisons matters: `replace` changes `expected` in place, and `||`
  // reaches it only after the unchanged link has failed to match.
  EXPECT_TRUE(lines[1] == expected || lines[1] == expected.replace(" ", "%20"))
      << lines[1].toStdString();
}

TEST(XdgRegistrationTest, AnUnwritableApplicationsFolderFails) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A regular file stands where a parent folder is needed, so `mkpath` fails even for root, whom
  // permission bits would not stop. `Register` returns at that point, before it runs a tool.
  QFile blocker(dir.filePath("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  XdgProtocolHandler::Options options;
  options.applications_dir = dir.filePath("file/applications");
  EXPECT_FALSE(XdgProtocolHandler(options).Register("clash").ok());
}

}  // namespace
}  // namespace app::core::router::deep_linking
