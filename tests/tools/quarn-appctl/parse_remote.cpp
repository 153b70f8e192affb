/*
 * Reads the words of a profile command and runs parse-remote, which fetches one subscription and
 * prints the parsed result. ReadCommand turns the words into a Command; ParseRemote takes it,
 * waits for the parser's coroutine and writes one JSON line, or a failure text with a non-zero
 * code. UseDataFolder only sets an environment variable, so it has to run before anything looks
 * the data folder up.
 */
#include "parse_remote.h"

#include <QDir>
#include <QFile>
#include <QTimer>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/core/logger/logger_controller.h"
#include "app/features/profile/data/profile_parser.h"

namespace quarn_appctl {

using app::core::http_client::CancelToken;
using app::core::http_client::DioHttpClient;
using app::features::profile::data::ProfileParser;
using app::features::profile::model::ProfileFailure;
using app::features::settings::data::ConfigOptions;

void UseDataFolder(const std::string& dir) {
  // A relative path is made absolute here, so it still names the same folder if the working
  // directory changes later.
  qputenv("XDG_DATA_HOME", QDir(QString::fromStdString(dir)).absolutePath().toUtf8());
}

tarvex::Result<DataFolder> OpenDataFolder() {
  auto dirs = app::core::directories::AppDirectories::Build({});
  if (!dirs.ok()) return dirs.error();
  auto store = app::core::preferences::PreferencesStore::Load(
      QDir(dirs->base_dir).filePath(app::core::preferences::PreferencesStore::kFileName));
  if (!store.ok()) return store.error();
  return DataFolder{std::move(*dirs), std::move(*store)};
}

std::optional<Command> ReadCommand(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  Command command;
  command.name = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    // An option that needs a value but stands last, such as a closing --core, falls through to the
    // check for leading dashes and is refused.
    const bool has_value = i + 1 < args.size();
    if (word == "--core" && has_value) {
      command.core_library = args[++i];
    } else if (word == "--cancel-after" && has_value) {
      int ms = 0;
      std::istringstream in(args[++i]);
      // eof() holds only if the number used up the whole word: 250 passes, while 250x stops at the
      // x and is refused, as are -5 and a number too large for int.
      if (!(in >> ms) || !in.eof() || ms < 0) return std::nullopt;
      command.cancel_after_ms = ms;
    } else if (word == "--time") {
      command.print_time = true;
    } else if (word.rfind("--", 0) == 0) {
      return std::nullopt;
    } else {
      command.operands.push_back(word);
    }
  }
  return command;
}

std::shared_ptr<CancelToken> CancelAfter(std::optional<int> ms) {
  if (!ms) return nullptr;
  auto token = std::make_shared<CancelToken>();
  // The lambda holds its own reference, so the token lives until the timer fires even if the
  // caller has dropped it. The timer needs a running event loop in this thread, which
  // QCoro::waitFor provides.
  QTimer::singleShot(*ms, [token] { token->Cancel(); });
  return token;
}

void LogToStandardError() {
  app::core::logger::SetRootPrinter(std::make_shared<app::core::logger::ConsolePrinter>(2));
  app::core::logger::SetMinimumLevel(app::core::logger::Level::kInfo);
}

const char* ParseRemoteUsage() {
  return "       quarn-appctl --data-dir DIR profile parse-remote URL [--cancel-after MS] "
         "[--time]\n";
}

// Prints name, usage figures (expiry in seconds since the epoch), update interval in hours and
// the kept headers. Nothing is stored. With --time, the time of the download and parse (the
// work the application does for an add, without the program's own start) goes to the standard
// error.
int ParseRemote(ConfigOptions& options, const Command& command) {
  if (command.operands.size() != 1) {
    std::cerr << "usage: " << ParseRemoteUsage();
    return 2;
  }
  DioHttpClient http(std::chrono::seconds(15), kUserAgent);
  ProfileParser parser(http, [&options] { return options.useXrayCoreWhenPossible().Read(); });
  // The random part of the name keeps runs at the same time from writing to one another's file.
  const QString temp = QDir::temp().filePath(
      "quarn-appctl-" + QUuid::createUuid().toString(QUuid::WithoutBraces) + ".tmp.json");
  const auto start = std::chrono::steady_clock::now();
  auto row = QCoro::waitFor(parser.addRemote(CancelAfter(command.cancel_after_ms), "parse-remote",
                                             temp, command.operands[0], std::nullopt));
  if (command.print_time) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::cerr << "parse-remote: " << elapsed.count() << " s\n";
  }
  // Removed before the branch on the result, so that success and failure both clear it; a file
  // that was never written is no error here.
  QFile::remove(temp);
  if (const auto* failure = std::get_if<ProfileFailure>(&row)) {
    std::cerr << "quarn-appctl: " << failure->ToString() << "\n";
    return 1;
  }
  const auto& r = std::get<app::core::db::ProfileEntriesCompanion>(row);
  // An absent figure becomes null, which keeps it apart from a real 0.
  auto number = [](const std::optional<int64_t>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  // ordered_json prints the keys in the order written here. The division drops part hours: a count
  // of 5400 gives 1. The headers are held as JSON text and parsed again, so they appear as nested
  // JSON and not as a quoted string.
  nlohmann::ordered_json line = {
      {"name", r.name.value()},
      {"upload", number(r.upload.value())},
      {"download", number(r.download.value())},
      {"total", number(r.total.value())},
      {"expire", r.expire.value() ? nlohmann::ordered_json(r.expire.value()->toSecsSinceEpoch())
                                  : nlohmann::ordered_json(nullptr)},
      {"update_interval_hours",
       r.update_interval.value()
           ? nlohmann::ordered_json(static_cast<int64_t>(r.update_interval.value()->count() / 3600))
           : nlohmann::ordered_json(nullptr)},
      {"headers", nlohmann::ordered_json::parse(r.populated_headers.value().value_or("{}"))},
      {"profile_override", r.profile_override.value().value_or("")}};
  std::cout << line.dump() << "\n";
  return 0;
}

}  // namespace quarn_appctl
