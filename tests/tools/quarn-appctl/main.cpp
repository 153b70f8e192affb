// quarn-appctl-full: reads and changes the application's data in a data folder of the caller's
// choosing (it becomes the XDG data folder), without a window. quarn-appctl runs the commands that
// need no more than the subscription parser itself and hands every other command to this program.

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QUuid>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/db/db.h"
#include "app/core/directories/app_directories.h"
#include "app/core/preferences/preferences_store.h"
#include "app/features/profile/data/profile_dao.h"
#include "app/features/profile/details/json_editor/json_text.h"
#include "app/features/settings/data/config_options.h"
#include "app/core/localization/translations.h"
#include "app/core/notification/toasts.h"
#include "app/core/preferences/preferences.h"
#include "app/features/per_app_proxy/per_app_proxy.h"
#include "app/features/settings/notifier/config_option_notifier.h"
#include "parse_remote.h"
#include "profile_commands.h"

namespace {

using app::features::settings::data::ConfigOptionFailure;
using app::features::settings::data::ConfigOptionRepository;
using app::features::settings::data::ConfigOptions;
namespace model = app::features::settings::model;

// Returns exit code 2, so a caller can tell wrong words from a failed operation, for which Fail
// returns 1. Both write to standard error and leave standard output to results.
int Usage() {
  std::cerr << "usage: quarn-appctl --data-dir DIR options settings-json\n"
               "       quarn-appctl --data-dir DIR options set KEY VALUE\n"
               "       quarn-appctl --data-dir DIR options reset KEY\n"
               "       quarn-appctl --data-dir DIR options override TEXT\n"
               "       quarn-appctl --data-dir DIR options export [--all] [--file PATH]\n"
               "       quarn-appctl --data-dir DIR options import PATH\n"
               "       quarn-appctl --data-dir DIR options import-text TEXT\n"
               "       quarn-appctl --data-dir DIR options reset\n"
               "       quarn-appctl --data-dir DIR perapp export [--file PATH]\n"
               "       quarn-appctl --data-dir DIR perapp import --file PATH | TEXT\n"
               "       quarn-appctl perapp apps\n"
               "       quarn-appctl --data-dir DIR profiles insert NAME URL [--active]\n"
               "       quarn-appctl --data-dir DIR profiles list\n"
               << quarn_appctl::ProfileUsage()
            << "       quarn-appctl json-layout FILE\n"
               "       quarn-appctl json-copy FILE\n";
  return 2;
}

int Fail(const std::string& text) {
  std::cerr << "quarn-appctl: " << text << "\n";
  return 1;
}

// Null for an unknown key, which the callers turn into a "no option" failure. The pointer refers
// to an element of the option list, so use it no longer than `options` lives.
const app::features::settings::data::PreferenceHandle* Find(ConfigOptions& options,
                                                            const std::string& key) {
  for (const auto& handle : options.preferences()) {
    if (handle.key == key) return &handle;
  }
  return nullptr;
}

// A JSON boolean, integer or real keeps its kind; any other text is stored as text.
app::core::preferences::PreferenceValue StoredForm(const std::string& text) {
  // Without exceptions a failed parse gives a discarded value, for which every kind test below is
  // false, so the text falls through to the last line. Thus `true` becomes a bool, `12` an int64,
  // `1.5` a double, `"12"` in quotes the text 12, and `abc` the text abc.
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_boolean()) return json.get<bool>();
  if (json.is_number_integer()) return json.get<int64_t>();
  if (json.is_number_float()) return json.get<double>();
  if (json.is_string()) return QString::fromStdString(json.get<std::string>());
  // JSON null, arrays and objects also end here and keep their original spelling: `[1]` is stored
  // as the text [1].
  return QString::fromStdString(text);
}

// The toast an operation left on screen, on its own line ("" without one).
void PrintToast(const app::core::notification::ToastOverlay& overlay) {
  // Only the newest toast, the one with the highest index, is printed. Without a toast nothing is
  // written, not even an empty line.
  if (overlay.count() > 0) {
    std::cout << overlay.messageAt(overlay.count() - 1).toStdString() << "\n";
  }
}

// Export, import and reset of the whole option set, as the settings page's menu runs them: the
// chosen path stands for the file dialog, a text for the clipboard; the toast shown is printed
// and the operation's result is the exit status.
int OptionSet(ConfigOptions& options, const std::vector<std::string>& args) {
  namespace notifier = app::features::settings::notifier;
  // The overlay, toasts, dialogs and clipboard are handed to `set` as plain pointers. They are
  // declared before it so that they are destroyed after it; keep that order.
  app::core::notification::ToastOverlay overlay(nullptr);
  app::core::notification::InAppNotificationController toasts(&overlay);
  notifier::FixedFileDialogs dialogs;
  notifier::MemoryClipboard clipboard;
  notifier::ConfigOptionNotifier set({&options, nullptr, &toasts, &dialogs, &clipboard,
                                      app::core::localization::Translations::CreateEnglish(),
                                      nullptr});
  // Options has already refused an empty list, so the first word exists.
  const std::string& command = args[0];
  bool all = false;
  std::optional<std::string> file;
  // For `export --all --file out.json`, the first round sets `all` and the second takes the path
  // and steps over it. An --file without a path matches no branch and gives the usage text.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--all" && command == "export") {
      all = true;
    } else if (args[i] == "--file" && i + 1 < args.size() && command == "export") {
      file = args[++i];
    } else if (i == 1 && args.size() == 2 && command != "export") {
      // The single word after the command: a path for import, the text itself for import-text.
      // Reset refuses it further down.
      file = args[i];
    } else {
      return Usage();
    }
  }
  bool done = false;
  if (command == "reset") {
    if (file) return Usage();
    // waitFor runs the event loop until the task ends, so these calls need the QCoreApplication
    // that main creates first.
    QCoro::waitFor(set.resetOption());
    done = true;
  } else if (command == "export" && !file) {
    // The flag is passed inverted: plain `export` passes true and `--all` passes false. The text
    // goes straight to standard output, and no text means exit status 1.
    const auto text = set.ExportJson(!all);
    if (text) std::cout << *text << "\n";
    done = text.has_value();
  } else if (command == "export") {
    // The path must be in place before the export starts, since the dialog object answers with it
    // instead of asking anyone. The import branches prepare their path or clipboard text in the
    // same way.
    dialogs.save_path = QString::fromStdString(*file);
    done = QCoro::waitFor(set.exportJsonFile(!all));
  } else if (command == "import" && file) {
    dialogs.open_path = QString::fromStdString(*file);
    done = QCoro::waitFor(set.importFromJsonFile());
  } else if (command == "import-text" && file) {
    clipboard.text = QString::fromStdString(*file);
    done = QCoro::waitFor(set.importFromClipboard());
  } else {
    return Usage();
  }
  // Printed on success and failure alike; only the exit status tells them apart.
  PrintToast(overlay);
  return done ? 0 : 1;
}

int Options(ConfigOptions& options, const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  const std::string& command = args[0];
  // `reset` alone resets the whole set and goes to OptionSet, while `reset KEY` has two words and
  // is handled below for that one option. The other three commands go there with any number of
  // words, and OptionSet checks them.
  if (command == "export" || command == "import" || command == "import-text" ||
      (command == "reset" && args.size() == 1)) {
    return OptionSet(options, args);
  }
  if (command == "settings-json" && args.size() == 1) {
    std::cout << options.TarvexConfigOptions().ToJson().dump() << "\n";
    return 0;
  }
  if (command == "set" && args.size() == 3) {
    const auto* handle = Find(options, args[1]);
    if (!handle) return Fail("no option \"" + args[1] + "\"");
    // The typed value is offered to the option itself, which may turn it down. The message then
    // names the key but not the value.
    if (!handle->update_raw(StoredForm(args[2]))) return Fail("refused: " + args[1]);
    return 0;
  }
  if (command == "reset" && args.size() == 2) {
    const auto* handle = Find(options, args[1]);
    if (!handle) return Fail("no option \"" + args[1] + "\"");
    handle->reset();
    return 0;
  }
  if (command == "override" && args.size() == 2) {
    // The repository asks for the current options through this callback, which holds `options` by
    // reference, so it must not outlive the caller's object.
    ConfigOptionRepository repository(
        [&options]() -> tarvex::Result<model::TarvexConfigOption> {
          return options.TarvexConfigOptions();
        });
    auto result = repository.FullOptionsOverrided(args[1]);
    // The result holds either a failure or the options. The failure has to be ruled out first,
    // because std::get throws when the other alternative is held.
    if (const auto* failure = std::get_if<ConfigOptionFailure>(&result)) {
      return Fail(failure->ToString());
    }
    std::cout << std::get<model::TarvexConfigOption>(result).ToJson().dump() << "\n";
    return 0;
  }
  return Usage();
}

// One JSON object a line per profile, in the profiles screen's order (by name).
int Profiles(app::core::db::Db& db, const std::vector<std::string>& args) {
  using app::features::profile::data::ProfileDao;
  ProfileDao dao(db);
  // `insert NAME URL` is three words, and a fourth is accepted only if it is --active.
  if (args.size() >= 3 && args.size() <= 4 && args[0] == "insert") {
    const bool active = args.size() == 4 && args[3] == "--active";
    if (args.size() == 4 && !active) return Usage();
    // The id is a fresh UUID on each run, so inserting the same name and URL again makes a row
    // with another id.
    auto row = app::core::db::ProfileEntriesCompanion::Insert(
        QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(),
        app::core::db::ProfileType::kRemote, active, args[1], QDateTime::currentDateTimeUtc());
    row.url = std::optional<std::string>(args[2]);
    auto status = QCoro::waitFor(dao.insert(row));
    if (!status.ok()) return Fail(status.error().message());
    return 0;
  }
  if (args.size() == 1 && args[0] == "list") {
    // Starts as an error, so if the watch delivers nothing before waitFor returns, the command
    // fails with "no result" instead of looking like an empty list.
    tarvex::Result<std::vector<app::core::db::ProfileEntry>> rows = tarvex::Error::New("no result");
    // The callback writes into the local `rows`, and a later delivery replaces an earlier one. The
    // watch is used for a single reading, so it is ended before the rows are examined.
    const int watch = QCoro::waitFor(dao.watchAll(
        app::features::profile::data::ProfilesSort::kName,
        app::features::profile::data::SortMode::kAscending,
        [&rows](const tarvex::Result<std::vector<app::core::db::ProfileEntry>>& result) {
          rows = result;
        }));
    dao.Unwatch(watch);
    if (!rows.ok()) return Fail(rows.error().message());
    for (const auto& row : *rows) {
      // The ordered type keeps the keys as written here, where plain nlohmann::json would sort
      // them by name. A profile without a URL still has the key, with null.
      nlohmann::ordered_json line = {{"id", row.id},
                                     {"name", row.name},
                                     {"active", row.active},
                                     {"url", row.url ? nlohmann::ordered_json(*row.url)
                                                     : nlohmann::ordered_json(nullptr)}};
      std::cout << line.dump() << "\n";
    }
    return 0;
  }
  return Usage();
}

// The per-application lists' backup, as the list page's menu runs it: `--file` stands for the
// file dialog's choice, a bare text (or nothing, for an export) for the clipboard.
int PerApp(app::core::db::Db& db,
           const std::shared_ptr<app::core::preferences::PreferencesStore>& store,
           const std::vector<std::string>& args) {
  namespace per_app_proxy = app::features::per_app_proxy;
  namespace notifier = app::features::settings::notifier;
  if (args.empty()) return Usage();
  // Everything `deps` points to is a local of this function, and `lists` is declared last so that
  // it is destroyed first. A new dependency belongs above `lists` as well.
  app::core::notification::ToastOverlay overlay(nullptr);
  app::core::notification::InAppNotificationController toasts(&overlay);
  notifier::FixedFileDialogs dialogs;
  notifier::MemoryClipboard clipboard;
  app::core::preferences::Preferences preferences(store);
  ConfigOptions options(store);
  auto region = per_app_proxy::MakeAutoAppsSelectionRegion(store);
  per_app_proxy::AppProxyDao dao(db);
  per_app_proxy::PerAppProxyDependencies deps;
  deps.dao = &dao;
  deps.preferences = &preferences;
  // Only borrowed: `region` keeps ownership and has to stay alive as long as `lists`.
  deps.auto_apps_region = region.get();
  deps.options = &options;
  deps.toasts = &toasts;
  deps.file_dialogs = &dialogs;
  deps.clipboard = &clipboard;
  deps.translations = app::core::localization::Translations::CreateEnglish();
  per_app_proxy::PerAppProxy lists(std::move(deps), std::nullopt);
  // True for exactly three words, such as `import --file apps.json`; a two-word import takes its
  // second word as the text.
  const bool with_file = args.size() == 3 && args[1] == "--file";
  bool done = false;
  if (args[0] == "export" && args.size() == 1) {
    // Returns without printing the toast, so standard output holds the exported text alone. The
    // text is read only when the export succeeded.
    done = QCoro::waitFor(lists.exportClipboard());
    if (done) std::cout << clipboard.text->toStdString() << "\n";
    return done ? 0 : 1;
  } else if (args[0] == "export" && with_file) {
    dialogs.save_path = QString::fromStdString(args[2]);
    done = QCoro::waitFor(lists.exportFile());
  } else if (args[0] == "import" && with_file) {
    dialogs.open_path = QString::fromStdString(args[2]);
    done = QCoro::waitFor(lists.importFile());
  } else if (args[0] == "import" && args.size() == 2) {
    clipboard.text = QString::fromStdString(args[1]);
    done = QCoro::waitFor(lists.importClipboard());
  } else {
    return Usage();
  }
  PrintToast(overlay);
  return done ? 0 : 1;
}

// The installed applications of the environment's desktop entries, one JSON object a line.
int PerAppApps() {
  namespace per_app_proxy = app::features::per_app_proxy;
  // Uses the environment's own data folders, not a --data-dir, which is why main runs this command
  // before any data folder is set.
  const auto dirs = per_app_proxy::XdgDataDirs::FromEnvironment();
  for (const auto& app : per_app_proxy::ScanDesktopEntries(dirs)) {
    nlohmann::ordered_json line = {{"package", app.package_name.toStdString()},
                                   {"name", app.display_name.toStdString()},
                                   {"icon", app.icon.toStdString()},
                                   {"system", app.system}};
    std::cout << line.dump() << "\n";
  }
  return 0;
}

// The JSON editor's forms of a document file: its text editor's layout or its copied text, each
// with one final line end.
int JsonForm(const std::string& command, const std::string& path) {
  namespace json_editor = app::features::profile::details::json_editor;
  std::ifstream file(path, std::ios::binary);
  if (!file) return Fail("cannot read " + path);
  std::ostringstream text;
  text << file.rdbuf();
  // Both forms are made from the decoded document, so a file that does not decode prints nothing
  // to standard output and fails with its path and the reason.
  auto document = json_editor::DecodeStrict(text.str());
  if (!document.ok()) return Fail(path + ": " + document.error().message());
  // Any command other than json-layout gets the copied form; main lets only the two names through.
  std::cout << (command == "json-layout" ? json_editor::StringifyData(*document)
                                         : json_editor::CopyText(*document))
            << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // These commands need no data folder, so they are answered before one is chosen and before Qt is
  // started.
  if (args.size() == 2 && args[0] == "perapp" && args[1] == "apps") return PerAppApps();
  if (args.size() == 2 && (args[0] == "json-layout" || args[0] == "json-copy")) {
    return JsonForm(args[0], args[1]);
  }
  // Three words guarantee that `args[2]` exists and that `rest` below starts no later than the
  // end: `--data-dir D options` gives an empty `rest`.
  if (args.size() < 3 || args[0] != "--data-dir") return Usage();
  // The folder must be chosen before OpenDataFolder looks for it.
  quarn_appctl::UseDataFolder(args[1]);
  QCoreApplication application(argc, argv);
  auto folder = quarn_appctl::OpenDataFolder();
  if (!folder.ok()) return Fail(folder.error().message());
  // References into `folder`, which lives until main returns and so outlasts the commands that use
  // them.
  const auto& dirs = folder->dirs;
  const auto& store = folder->store;
  // The command group is dropped: `--data-dir D options set KEY VALUE` leaves set, KEY and VALUE,
  // and the word counts tested in the command functions refer to this shorter list.
  const std::vector<std::string> rest(args.begin() + 3, args.end());
  if (args[2] == "options") {
    ConfigOptions options(store);
    return Options(options, rest);
  }
  if (args[2] == "profile") {
    ConfigOptions options(store);
    return quarn_appctl::ProfileCommands(dirs, options, rest);
  }
  if (args[2] == "perapp") {
    // The database is opened here only for the groups that work on it, perapp and profiles; both
    // use the same file.
    app::core::db::Db db(
        QDir(dirs.GetDatabaseDirectory()).filePath(app::core::db::Db::kFileName));
    return PerApp(db, store, rest);
  }
  if (args[2] == "profiles") {
    app::core::db::Db db(
        QDir(dirs.GetDatabaseDirectory()).filePath(app::core::db::Db::kFileName));
    return Profiles(db, rest);
  }
  return Usage();
}
