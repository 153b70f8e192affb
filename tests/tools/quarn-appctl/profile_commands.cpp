/*
 * Runs one profile command and turns its outcome into an exit code. ProfileCommands reads the
 * words, finds the command in a table, builds a Session and starts it, then calls the command's
 * function, which drives the repository's coroutines to their end with QCoro::waitFor. The Session
 * owns the database, the parser, the core service and the repository, and its destructor shuts
 * them down after the command. Start has to succeed before a command uses the repository.
 * parse-remote leaves before the table and needs no Session.
 */
#include "profile_commands.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "app/core/db/db.h"
#include "app/core/http_client/http_client.h"
#include "app/features/profile/data/profile_dao.h"
#include "app/features/profile/data/profile_parser.h"
#include "app/features/profile/data/profile_repository.h"
#include "app/gen/quarnvpn_core_native_library.h"
#include "app/quarnvpncore/core_interface.h"
#include "app/quarnvpncore/core_service.h"
#include "parse_remote.h"

namespace quarn_appctl {
namespace {

using app::core::db::ProfileEntry;
using app::core::http_client::DioHttpClient;
using app::features::profile::data::ProfileDao;
using app::features::profile::data::ProfileParser;
using app::features::profile::data::ProfileRepositoryImpl;
using app::features::profile::data::ProfileStatus;
using app::features::profile::data::PublishFaults;
using app::features::profile::model::ProfileFailure;
using app::features::settings::data::ConfigOptionRepository;
using app::features::settings::data::ConfigOptions;
namespace model = app::features::settings::model;

int Usage() {
  std::cerr << "usage: " << ProfileUsage();
  return 2;
}

int Fail(const std::string& text) {
  std::cerr << "quarn-appctl: " << text << "\n";
  return 1;
}

// Faults for the publish steps named in QUARN_TEST_FAIL ("copy", "rename", "commit", "restore",
// separated by commas).
PublishFaults FaultsFromEnvironment() {
  PublishFaults faults;
  const QStringList names =
      QString::fromLocal8Bit(qgetenv("QUARN_TEST_FAIL")).split(',', Qt::SkipEmptyParts);
  // A step that is not named gets an empty function, so with "copy,commit" only those two hooks
  // are set. Names must match exactly: in "copy, commit" the second keeps its leading space and is
  // not found. The inner lambda copies its text because it outlives the local list of names.
  auto hook = [&names](const char* step) -> std::function<tarvex::Status()> {
    if (!names.contains(QString::fromLatin1(step))) return {};
    const std::string text = std::string("injected ") + step + " fault";
    return [text] { return tarvex::Status(tarvex::Error::New(text)); };
  };
  faults.copy = hook("copy");
  faults.rename = hook("rename");
  faults.commit = hook("commit");
  faults.restore = hook("restore");
  return faults;
}

// A port on 127.0.0.1 that was free a moment ago, for the core's server.
int FreePort() {
  QTcpServer server;
  // Port 0 lets the system choose. The listener closes when the function returns, which frees the
  // port for the core; 0 is returned if listening fails.
  if (!server.listen(QHostAddress::LocalHost, 0)) return 0;
  return server.serverPort();
}

nlohmann::ordered_json RowLine(const ProfileEntry& row) {
  return {{"id", row.id},
          {"name", row.name},
          {"active", row.active},
          {"url", row.url ? nlohmann::ordered_json(*row.url) : nlohmann::ordered_json(nullptr)}};
}

// The repository over the data folder's database and the core library, as the application
// builds it; the core's server runs for the life of the object once `SetUpCore` succeeded.
class Session {
 public:
  // The options are captured by reference and read again at each call of the lambdas, so they must
  // outlive the Session.
  Session(const app::core::directories::AppDirectories& dirs, ConfigOptions& options,
          const std::string& library_path)
      : folders_(dirs),
        db_(QDir(dirs.GetDatabaseDirectory()).filePath(app::core::db::Db::kFileName)),
        dao_(db_),
        option_repository_([&options]() -> tarvex::Result<model::TarvexConfigOption> {
          return options.TarvexConfigOptions();
        }),
        http_(std::chrono::seconds(15), kUserAgent),
        parser_(http_, [&options] { return options.useXrayCoreWhenPossible().Read(); }),
        library_(library_path) {
    // The core's own temporary files stay in the data folder too.
    folders_.temp_dir = QDir(dirs.base_dir).filePath("tmp");
    app::quarnvpncore::CoreServiceDependencies deps;
    // Reads folders_ at the time of the call, through this; the Session must therefore stay at one
    // address while the service lives.
    deps.folders = [this] { return folders_; };
    deps.debug_mode = [] { return false; };
    deps.show_error_toast = [](const std::string& text) { std::cerr << text << "\n"; };
    service_ = std::make_unique<app::quarnvpncore::QuarnVPNCoreService>(
        std::make_unique<app::quarnvpncore::CoreInterfaceDesktop>(library_, FreePort()),
        std::move(deps));
    calls_ = std::make_unique<
        app::features::profile::data::CoreServiceCalls<app::quarnvpncore::QuarnVPNCoreService>>(
        *service_);
    repository_ = std::make_unique<ProfileRepositoryImpl>(
        dao_, app::features::profile::model::ProfilePathResolver(dirs.base_dir), *calls_,
        option_repository_, parser_, FaultsFromEnvironment());
  }
  ~Session() {
    // The repository goes first, while the calls_ and service_ it was built on still exist. The
    // bridge is closed only if Setup succeeded, so a delete, or a start that failed, skips that
    // step.
    repository_.reset();
    service_->PrepareForExit();
    if (core_set_up_) (void)QCoro::waitFor(service_->CloseBridge());
  }

  // The repository's folder, then the core's server.
  std::optional<std::string> Start(bool with_core) {
    // An empty result means success here and in the calls below; a value is the failure text. The
    // repository is initialised for every command, also for those that run without the core.
    if (auto failure = QCoro::waitFor(repository_->init())) return failure->ToString();
    if (!with_core) return std::nullopt;
    if (!QDir().mkpath(folders_.temp_dir))
      return "cannot create " + folders_.temp_dir.toStdString();
    // The temp folder is created before this call because the service is given its path through
    // deps.folders. The flag is set only after success, since the destructor relies on it.
    if (auto failure = QCoro::waitFor(service_->Setup())) return "core setup failed: " + *failure;
    core_set_up_ = true;
    return std::nullopt;
  }

  ProfileRepositoryImpl& repository() { return *repository_; }
  ProfileDao& dao() { return dao_; }
  tarvex::Result<std::vector<ProfileEntry>> Rows() { return QCoro::waitFor(db_.SelectProfiles()); }

 private:
  // Members are built in this order and destroyed in reverse: dao_ is made from db_, parser_ from
  // http_, and the three pointers from what stands above them. Moving a line can hand a
  // constructor a member that does not exist yet.
  app::core::directories::AppDirectories folders_;
  app::core::db::Db db_;
  ProfileDao dao_;
  ConfigOptionRepository option_repository_;
  DioHttpClient http_;
  ProfileParser parser_;
  app::gen::QuarnVPNCoreNativeLibrary library_;
  std::unique_ptr<app::quarnvpncore::QuarnVPNCoreService> service_;
  std::unique_ptr<app::features::profile::data::ProfileCore> calls_;
  std::unique_ptr<ProfileRepositoryImpl> repository_;
  bool core_set_up_ = false;
};

// A status that holds a value is a failure; an empty one is success.
int Finish(const ProfileStatus& status) { return status ? Fail(status->ToString()) : 0; }

// Prints the row stored under the URL after an add.
int AddUrl(Session& session, const Command& command) {
  const std::string& url = command.operands[0];
  ProfileStatus status = QCoro::waitFor(
      session.repository().upsertRemote(url, std::nullopt, CancelAfter(command.cancel_after_ms)));
  if (status) return Finish(status);
  auto row = QCoro::waitFor(session.dao().getByUrl(url));
  if (!row.ok()) return Fail(row.error().message());
  if (*row) std::cout << RowLine(**row).dump() << "\n";
  return 0;
}

// Adds the text of a file as a local profile and prints its new row.
int AddText(Session& session, const Command& command) {
  QFile file(QString::fromStdString(command.operands[0]));
  if (!file.open(QIODevice::ReadOnly)) {
    return Fail("cannot read " + command.operands[0] + ": " + file.errorString().toStdString());
  }
  const std::string content = file.readAll().toStdString();
  auto before = session.Rows();
  if (!before.ok()) return Fail(before.error().message());
  // addLocal reports only a status, so the new row is found by comparing ids: with a and b known
  // before and a, b and c after, c is printed.
  std::set<std::string> known;
  for (const auto& row : *before) known.insert(row.id);
  ProfileStatus status = QCoro::waitFor(session.repository().addLocal(content));
  if (status) return Finish(status);
  auto after = session.Rows();
  if (!after.ok()) return Fail(after.error().message());
  for (const auto& row : *after) {
    if (!known.count(row.id)) std::cout << RowLine(row).dump() << "\n";
  }
  return 0;
}

// Refreshes the remote profiles by id, all started together; one line per id in the given
// order: "<id> ok" or "<id> <failure>". Fails when any refresh failed.
int Update(Session& session, const Command& command) {
  std::vector<std::string> urls;
  // Every id is resolved before any refresh starts, so one unknown or local profile ends the
  // command with nothing refreshed.
  for (const std::string& id : command.operands) {
    auto row = QCoro::waitFor(session.dao().getById(id));
    if (!row.ok()) return Fail(row.error().message());
    if (!*row || !(*row)->url) return Fail("no remote profile " + id);
    urls.push_back(*(*row)->url);
  }
  const auto cancel = CancelAfter(command.cancel_after_ms);
  // A QCoro task starts running when it is called, so this loop sets all downloads going before
  // the first wait. They share one cancel token, and urls is not changed again, which keeps
  // references into it valid while they run.
  std::vector<std::optional<QCoro::Task<ProfileStatus>>> running;
  for (const std::string& url : urls) {
    running.emplace_back(session.repository().upsertRemote(url, std::nullopt, cancel));
  }
  int code = 0;
  for (size_t i = 0; i < running.size(); ++i) {
    // Waiting in the given order fixes the order of the output, whichever download ends first; the
    // others go on in the event loop meanwhile. A failure does not stop the loop: if b of a, b and
    // c fails, three lines are printed and the code is 1.
    ProfileStatus status = QCoro::waitFor(std::move(*running[i]));
    std::cout << command.operands[i] << " " << (status ? status->ToString() : "ok") << "\n";
    if (status) code = 1;
  }
  return code;
}

// The row is read first because deleteById has to be told whether the profile is active, and so
// that an unknown id is reported by name. Success prints nothing.
int Delete(Session& session, const Command& command) {
  const std::string& id = command.operands[0];
  auto row = QCoro::waitFor(session.dao().getById(id));
  if (!row.ok()) return Fail(row.error().message());
  if (!*row) return Fail("no profile " + id);
  return Finish(QCoro::waitFor(session.repository().deleteById(id, (*row)->active)));
}

}  // namespace

const char* ProfileUsage() {
  // Static, so the pointer returned by c_str() stays valid after the return.
  static const std::string usage =
      std::string(ParseRemoteUsage()) +
      "       quarn-appctl --data-dir DIR profile add-url URL [--core LIB] [--cancel-after MS]\n"
         "       quarn-appctl --data-dir DIR profile add-text FILE [--core LIB]\n"
         "       quarn-appctl --data-dir DIR profile update ID... [--core LIB] [--cancel-after "
         "MS]\n"
         "       quarn-appctl --data-dir DIR profile delete ID\n";
  return usage.c_str();
}

int ProfileCommands(const app::core::directories::AppDirectories& dirs, ConfigOptions& options,
                    std::vector<std::string> args) {
  std::optional<Command> command = ReadCommand(args);
  if (!command) return Usage();
  // The core's setup moves the process into its working folder: file names are taken as the
  // caller meant them before.
  if (command->name == "add-text") {
    // Only add-text has file names as operands; the same change would spoil a URL or a profile id.
    for (std::string& file : command->operands) {
      file = QFileInfo(QString::fromStdString(file)).absoluteFilePath().toStdString();
    }
  }
  // The application's log lines go to the standard error; the standard output keeps the results.
  LogToStandardError();
  if (command->name == "parse-remote") return ParseRemote(options, *command);

  using Run = int (*)(Session&, const Command&);
  // One row of the command table; with_core is handed to Session::Start and decides whether the
  // core's server is set up.
  struct Entry {
    const char* name;
    Run run;
    bool with_core;
    bool many;  // one operand or more, else exactly one
  };
  static constexpr Entry kCommands[] = {{"add-url", AddUrl, true, false},
                                        {"add-text", AddText, true, false},
                                        {"update", Update, true, true},
                                        {"delete", Delete, false, false}};
  for (const Entry& entry : kCommands) {
    if (command->name != entry.name) continue;
    const size_t operands = command->operands.size();
    // Checked before the Session is built, so update without an id or delete with two ids prints
    // the usage and opens no database.
    if (operands == 0 || (!entry.many && operands != 1)) return Usage();
    // As the application: the library beside the program unless the caller names one.
    const std::string library = command->core_library
                                    ? QFileInfo(QString::fromStdString(*command->core_library))
                                          .absoluteFilePath()
                                          .toStdString()
                                    : app::gen::QuarnVPNCoreNativeLibrary::DefaultPath();
    // The library path is absolute by now, so the core's change of working folder cannot affect
    // it. The Session is destroyed on leaving this block, after the command has produced its exit
    // code or when Start has failed.
    Session session(dirs, options, library);
    if (auto failure = session.Start(entry.with_core)) return Fail(*failure);
    return entry.run(session, *command);
  }
  // Reached when the name matches no entry of the table.
  return Usage();
}

}  // namespace quarn_appctl
