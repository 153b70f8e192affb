/*
 * Turns changes of the option record into a reconnect or disconnect of a live connection, and
 * moves the option set as JSON to and from files and the clipboard. The subscription made in
 * Rebuild feeds OnRecord, which hands the old and new record to HandleChange unless a batch is
 * open; RunBatch then compares the records from before and after its writes. The file and
 * clipboard operations share ExportJson and ImportJson and add the dialogs, logging and toasts
 * around them.
 */
#include "app/features/settings/notifier/config_option_notifier.h"

#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "app/core/logger/logger_controller.h"

namespace app::features::settings::notifier {
namespace {

using core::notification::NotificationType;
using Json = nlohmann::ordered_json;

// The splits of a dotted key: "warp.license-key" gives "warp", "license-key".
std::vector<std::string> SplitKey(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = key.find('.', start);
    // At the last part dot is npos, and the oversized count makes substr stop at the end of the
    // key. A key without a dot gives one part, so the result is never empty and callers may use
    // back().
    parts.push_back(key.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// The value at a dotted key, following objects from the top; null when any step is missing.
const Json* Follow(const Json& root, const std::string& key) {
  const Json* at = &root;
  for (const auto& part : SplitKey(key)) {
    if (!at->is_object()) return nullptr;
    const auto it = at->find(part);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// A JSON value in the preferences' stored form: booleans, whole numbers, real numbers and texts.
tarvex::Result<core::preferences::PreferenceValue> StoredForm(const Json& value) {
  if (value.is_boolean()) return core::preferences::PreferenceValue(value.get<bool>());
  // Tested before is_number_integer, which is true for unsigned numbers as well. Without the range
  // check a value above INT64_MAX would turn negative in the cast; one too large even for uint64_t
  // is parsed as a real number and leaves through the double branch.
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(INT64_MAX)) {
      return tarvex::Error::New("number out of range: " + value.dump());
    }
    return core::preferences::PreferenceValue(static_cast<int64_t>(number));
  }
  if (value.is_number_integer()) return core::preferences::PreferenceValue(value.get<int64_t>());
  if (value.is_number_float()) return core::preferences::PreferenceValue(value.get<double>());
  if (value.is_string()) {
    return core::preferences::PreferenceValue(
        QString::fromStdString(value.get<std::string>()));
  }
  return tarvex::Error::New(std::string("a JSON ") + value.type_name() + " is no option value");
}

}  // namespace

ConfigOptionNotifier::ConfigOptionNotifier(ConfigOptionNotifierDependencies dependencies,
                                           QObject* parent)
    : QObject(parent),
      AppLogger("ConfigOptionNotifier"),
      deps_(std::move(dependencies)),
      clock_(deps_.clock ? deps_.clock : &utils::Clock::System()) {
  Rebuild();
}

ConfigOptionNotifier::~ConfigOptionNotifier() = default;

void ConfigOptionNotifier::Rebuild() {
  subscription_.reset();
  service_running_ = deps_.connection && deps_.connection->ServiceRunning();
  last_applied_ = deps_.connection ? deps_.connection->LastAppliedOptions() : std::nullopt;
  // The first call, with the current record and no previous one, does nothing but remember it.
  previous_ = deps_.options->TarvexConfigOptions();
  // Listening starts last, because OnRecord dereferences previous_ without a check and
  // HandleChange reads the running flag and the applied record taken above.
  subscription_ = deps_.options->ListenTarvexConfigOptions(
      [this](const model::TarvexConfigOption& next) { OnRecord(next); });
}

void ConfigOptionNotifier::OnRecord(const model::TarvexConfigOption& next) {
  // Copied before the overwrite below. previous_ moves on even inside a batch, which is how
  // RunBatch finds the final record there.
  const model::TarvexConfigOption previous = *previous_;
  previous_ = next;
  if (batch_depth_ == 0) HandleChange(previous, next);
}

void ConfigOptionNotifier::HandleChange(const model::TarvexConfigOption& previous,
                                        const model::TarvexConfigOption& next) {
  if (previous.enable_tun != next.enable_tun ||
      previous.set_system_proxy != next.set_system_proxy) {
    return;  // a change of service mode: the connection side handles it
  }
  if (!service_running_ || !deps_.connection) return;
  // A TUN connection, or one with no applied record, is disconnected instead of reconnected. This
  // path neither consults nor starts the window below.
  if (next.enable_tun || !last_applied_ || last_applied_->enable_tun) {
    core::logger::RunDetached(deps_.connection->DisconnectForConfigurationChange());
    return;
  }
  // Going back to the last applied record needs no reconnect, and leaving here does not start a
  // window.
  if (next == previous || next == *last_applied_) return;
  const auto now = clock_->Now();
  // Measured from the last handled change, with the limit included: after one at 0 ms, a change at
  // 100 ms is dropped and one at 101 ms passes. A dropped change does not move the mark, so
  // changes at 0, 60 and 120 ms give two reconnects.
  if (last_handled_ && now - *last_handled_ <= kWindow) return;
  last_handled_ = now;
  core::logger::RunDetached(deps_.connection->ReconnectWithActiveProfile());
}

void ConfigOptionNotifier::RunBatch(const std::function<void()>& writes) {
  const model::TarvexConfigOption before = *previous_;
  // A depth instead of a flag, so that in nested batches only the outermost one reports. An import
  // that changes three options may reach OnRecord three times but HandleChange once.
  ++batch_depth_;
  writes();
  --batch_depth_;
  if (batch_depth_ == 0) HandleChange(before, *previous_);
}

QCoro::Task<void> ConfigOptionNotifier::resetOption() {
  // Nothing here suspends and QCoro tasks start at once, so the reset is complete when the call
  // returns.
  Reset();
  co_return;
}

void ConfigOptionNotifier::Reset() {
  RunBatch([this] {
    for (const auto& handle : deps_.options->preferences()) handle.reset();
  });
  Rebuild();
}

std::optional<std::string> ConfigOptionNotifier::ExportJson(bool exclude_private) {
  try {
    Json object = deps_.options->TarvexConfigOptions().ToJson();
    if (exclude_private) {
      for (const auto& key : data::ConfigOptions::privatePreferencesKeys()) {
        const auto parts = SplitKey(key);
        Json* at = &object;
        // Stops one part short, at the object that holds the key: for warp.license-key it steps
        // into warp and then erases license-key. If a group is missing, at becomes null and
        // nothing is erased.
        for (size_t i = 0; at && i + 1 < parts.size(); ++i) {
          const auto it = at->find(parts[i]);
          at = it != at->end() && it->is_object() ? &*it : nullptr;
        }
        if (at) at->erase(parts.back());
      }
    }
    // dump throws on text that is not valid UTF-8; the catch turns that into a logged empty
    // result.
    return object.dump(2);
  } catch (const std::exception& error) {
    logger().Warning("error creating config options json", std::string(error.what()));
    return std::nullopt;
  }
}

tarvex::Status ConfigOptionNotifier::ImportJson(const std::string& text) {
  const Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return tarvex::Error::New("the text is not JSON");
  // Text that is JSON but no object imports nothing: a failure, not a success.
  if (!json.is_object()) {
    return tarvex::Error::New(std::string("a JSON ") + json.type_name() + " is no option set");
  }
  // Refused values are only logged, so an object whose every value is refused still counts as a
  // successful import.
  RunBatch([&] { ImportValues(json); });
  return tarvex::Ok();
}

void ConfigOptionNotifier::ImportValues(const nlohmann::ordered_json& json) {
  // Goes by the option table, not by the text, so unknown keys are passed over silently. Missing
  // and null values leave the option as it is, which lets a partial text change just what it
  // names.
  for (const auto& handle : deps_.options->preferences()) {
    const Json* value = Follow(json, handle.key);
    if (!value || value->is_null()) continue;
    auto stored = StoredForm(*value);
    if (!stored.ok()) {
      logger().Debug("error updating [" + handle.key + "]: " + stored.error().message());
      continue;
    }
    if (!handle.update_raw(*stored)) {
      logger().Debug("error updating [" + handle.key + "]: " + value->dump() +
                     " is not taken");
    }
  }
}

void ConfigOptionNotifier::Toast(NotificationType type, const QString& text,
                                 std::chrono::milliseconds duration) {
  // Without a toast controller the outcome shows only in the result and the log. Callers build the
  // text first, so the translations have to be present even then.
  if (!deps_.toasts) return;
  switch (type) {
    case NotificationType::kSuccess:
      deps_.toasts->showSuccessToast(text);
      break;
    case NotificationType::kError:
      deps_.toasts->showErrorToast(text);
      break;
    case NotificationType::kInfo:
      deps_.toasts->showInfoToast(text, static_cast<int>(duration.count()));
      break;
  }
}

// The coroutines only await the dialogs; the rest is plain code (string literals inside
// coroutine bodies trip g++ 12).
QCoro::Task<bool> ConfigOptionNotifier::exportJsonFile(bool exclude_private) {
  // Taken before the dialog opens, so the file holds the options as they were when the export was
  // asked for, and a failed export shows no dialog.
  const auto text = ExportJson(exclude_private);
  if (!text) co_return false;
  const auto path = co_await deps_.file_dialogs->SaveFile(OptionsFileName(), JsonExtensions());
  co_return WriteFile(path, QByteArray::fromStdString(*text));
}

QCoro::Task<bool> ConfigOptionNotifier::exportJsonClipboard(bool exclude_private) {
  co_return ToClipboard(exclude_private);
}

QCoro::Task<bool> ConfigOptionNotifier::importFromJsonFile() {
  const auto path = co_await deps_.file_dialogs->OpenFile(JsonExtensions());
  co_return ReadFile(path);
}

QCoro::Task<bool> ConfigOptionNotifier::importFromClipboard() { co_return FromClipboard(); }

namespace {
QCoro::Task<void> Discard(QCoro::Task<bool> task) { co_await std::move(task); }
}  // namespace

void ConfigOptionNotifier::resetOptions() { core::logger::RunDetached(resetOption()); }

void ConfigOptionNotifier::exportToFile(bool all) {
  core::logger::RunDetached(Discard(exportJsonFile(!all)));
}

void ConfigOptionNotifier::exportToClipboard(bool all) {
  core::logger::RunDetached(Discard(exportJsonClipboard(!all)));
}

void ConfigOptionNotifier::importOptionsFromFile() {
  core::logger::RunDetached(Discard(importFromJsonFile()));
}

void ConfigOptionNotifier::importOptionsFromClipboard() {
  core::logger::RunDetached(Discard(importFromClipboard()));
}

QString ConfigOptionNotifier::OptionsFileName() { return QStringLiteral("options.json"); }

QStringList ConfigOptionNotifier::JsonExtensions() { return {QStringLiteral("json")}; }

bool ConfigOptionNotifier::WriteFile(const std::optional<QString>& path, const QByteArray& bytes) {
  // Cancelling or a refused name ends without a toast; only an attempted write reports.
  if (!path || !HasJsonExtension(*path)) return false;
  if (auto written = WriteExportFile(*path, bytes); !written.ok()) {
    logger().Warning("error exporting config options to json file", written.error());
    Toast(NotificationType::kError, tr().common().msg().export_().file().failure());
    return false;
  }
  Toast(NotificationType::kSuccess, tr().common().msg().export_().file().success());
  return true;
}

bool ConfigOptionNotifier::ToClipboard(bool exclude_private) {
  const auto text = ExportJson(exclude_private);
  if (!text) return false;
  const auto written = deps_.clipboard->SetText(QString::fromStdString(*text));
  if (!written.ok()) {
    logger().Warning("error exporting config options to clipboard", written.error());
    Toast(NotificationType::kError, tr().common().msg().export_().clipboard().failure());
    return false;
  }
  if (*written == Clipboard::Write::kRefused) {
    Toast(NotificationType::kInfo, tr().common().msg().export_().clipboard().contentTooLarge(),
          std::chrono::seconds(5));
    return false;
  }
  Toast(NotificationType::kSuccess, tr().common().msg().export_().clipboard().success());
  return true;
}

bool ConfigOptionNotifier::ReadFile(const std::optional<QString>& path) {
  if (!path || !QFileInfo(*path).isFile()) return false;
  const auto bytes = ReadImportFile(*path);
  // Read and parse failures are folded into one status, so both take the same log and toast. The
  // bytes go over unconverted, which leaves the UTF-8 check to the parser.
  const tarvex::Status imported =
      bytes.ok() ? ImportJson(bytes->toStdString()) : tarvex::Status(bytes.error());
  if (!imported.ok()) {
    logger().Warning("error importing config options from json file", imported.error());
    Toast(NotificationType::kError, tr().common().msg().import().failure());
    return false;
  }
  Toast(NotificationType::kSuccess, tr().common().msg().import().success());
  return true;
}

bool ConfigOptionNotifier::FromClipboard() {
  const auto text = deps_.clipboard->Text();
  if (!text) return false;
  if (auto imported = ImportJson(text->toStdString()); !imported.ok()) {
    logger().Warning("error importing config options from clipboard", imported.error());
    Toast(NotificationType::kError, tr().common().msg().import().failure());
    return false;
  }
  Toast(NotificationType::kSuccess, tr().common().msg().import().success());
  return true;
}

}  // namespace app::features::settings::notifier
