/*
 * Keeps one per-application list's flags in memory by following its stored rows, and carries out
 * the user's actions on the lists. build queries the installed applications and registers a
 * listener with the DAO; rows then arrive in OnEntries, which replaces the state through SetState.
 * The actions write to the DAO and leave the in-memory state alone. Export, import and automatic
 * selection await their input in a coroutine, then hand the outcome to a plain method that logs,
 * shows the toast and gives the boolean. The shared alive_ flag tells the row listener, and build
 * after its query, that the holder is gone.
 */
#include "app/features/per_app_proxy/per_app_proxy.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "app/utils/uri_utils.h"

namespace app::features::per_app_proxy {
namespace {

using core::notification::NotificationType;
using core::preferences::PerAppProxyMode;

QString BackupFileName() { return QStringLiteral("per-app proxy.json"); }
QStringList JsonExtensions() { return {QStringLiteral("json")}; }

// Texts of the coroutines below (string literals inside coroutine bodies trip g++ 12).
constexpr std::array<AppProxyMode, 2> kBothLists = {AppProxyMode::kInclude,
                                                    AppProxyMode::kExclude};
constexpr const char* kUpdating = "Updationg ";
constexpr const char* kStatus = " status";
constexpr const char* kUpdateFailed = "error updating package";
constexpr const char* kClearing = "Clearing all items";
constexpr const char* kClearFailed = "error clearing the list";
constexpr const char* kApplying = "Performming auto selection";
constexpr const char* kClearingAuto = "Clearing auto selected";
constexpr const char* kClearAutoFailed = "error clearing the auto selection";
constexpr const char* kReverting = "Reverting force deselection";
constexpr const char* kRevertFailed = "error reverting the deselections";

// The form is kData with no flags, so a holder without a list counts as loaded and does not stay
// in kLoading.
PerAppProxyState Empty() { return PerAppProxyState{PerAppProxyState::Form::kData, {}, {}}; }
PerAppProxyState Failed(const tarvex::Error& error) {
  return PerAppProxyState{PerAppProxyState::Form::kError, {}, error.message()};
}

// Takes its argument by value: callers may move a list in, or pass an lvalue and keep their own
// order untouched.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::unique_ptr<AutoAppsRegionOption> MakeAutoAppsSelectionRegion(
    std::shared_ptr<core::preferences::PreferencesStore> store) {
  AutoAppsRegionOption::Options options;
  // Empty text is a valid stored value meaning no region, so it is answered before the name
  // lookup, which would otherwise have to treat it as a name. A name that ByName does not know is
  // returned as an error, not as a region.
  options.mapping.map_from = [](const QString& text) -> tarvex::Result<std::optional<Region>> {
    if (text.isEmpty()) return std::optional<Region>();
    auto region = settings::model::ByName<Region>(text.toStdString());
    if (!region.ok()) return region.error();
    return std::optional<Region>(*region);
  };
  // For no region the result is an optional that holds an empty text, not an empty optional. That
  // text is what map_from turns back into no region, so the value survives a round trip.
  options.mapping.map_to = [](const std::optional<Region>& region) -> std::optional<QString> {
    return region ? QString::fromStdString(settings::model::NameOf(*region)) : QString();
  };
  return AutoAppsRegionOption::Create(std::move(store), "auto_apps_selection_region",
                                      std::nullopt, std::move(options));
}

// kOff leaves the switch and reaches the final return, so callers test the optional once instead
// of comparing modes.
std::optional<AppProxyMode> ListOf(PerAppProxyMode mode) {
  switch (mode) {
    case PerAppProxyMode::kInclude:
      return AppProxyMode::kInclude;
    case PerAppProxyMode::kExclude:
      return AppProxyMode::kExclude;
    case PerAppProxyMode::kOff:
      break;
  }
  return std::nullopt;
}

PerAppProxy::PerAppProxy(PerAppProxyDependencies dependencies, std::optional<AppProxyMode> list)
    : AppLogger("PerAppProxy"), deps_(std::move(dependencies)), list_(list) {
  // Filled in once here so that shareOnGithub can call launch without testing it. confirm gets no
  // default: when it is empty, the question is skipped.
  if (!deps_.launch) {
    deps_.launch = [](QUrl url) { return utils::UriUtils::TryLaunch(std::move(url)); };
  }
  if (deps_.issue_url.isEmpty()) deps_.issue_url = QStringLiteral(QUARN_PER_APP_ISSUE_URL);
}

// The flag is cleared before anything else, because listeners and suspended coroutines hold their
// own reference to it and outlive the member. watch_ is still 0 if no watch was ever stored.
PerAppProxy::~PerAppProxy() {
  *alive_ = false;
  deps_.dao->Unwatch(watch_);
}

// The member is replaced before the callback runs, so a callback that reads state() sees the same
// state it was handed.
void PerAppProxy::SetState(PerAppProxyState state) {
  state_ = std::move(state);
  if (on_state) on_state(state_);
}

QCoro::Task<void> PerAppProxy::build() {
  if (!list_) {
    SetState(Empty());
    co_return;
  }
  // A local copy of the pointer lives in the coroutine frame, so the flag can still be read after
  // the holder and its alive_ member are destroyed.
  auto alive = alive_;
  auto apps = co_await deps_.apps->Query();
  // The query runs elsewhere and the page may have closed meanwhile. This test has to come before
  // any use of a member, error handling included.
  if (!*alive) co_return;
  if (!apps.ok()) {
    SetState(Failed(apps.error()));
    co_return;
  }
  std::set<std::string> names;
  for (const auto& app : *apps) names.insert(app.package_name.toStdString());
  // A second build drops the earlier watch first, so two listeners do not both feed the state. The
  // exchange also sets watch_ to 0 before the next suspension, so the destructor cannot pass the
  // old id to Unwatch again.
  deps_.dao->Unwatch(std::exchange(watch_, 0));
  // The listener is made outside the awaited call: g++ 12 destroys lambda temporaries of an
  // awaited expression twice.
  AppProxyDao::EntriesListener listener = EntriesListenerFor(alive);
  const int id = co_await deps_.dao->watchFilterForDisplay(*list_, std::move(names),
                                                           std::move(listener));
  if (*alive) {
    watch_ = id;
  } else {
    deps_.dao->Unwatch(id);
  }
}

// The lambda captures a bare this, which is valid only while the flag is true; hence the flag is
// captured by shared pointer and tested before the call.
AppProxyDao::EntriesListener PerAppProxy::EntriesListenerFor(std::shared_ptr<bool> alive) {
  return [this, alive](const tarvex::Result<std::vector<AppProxyEntry>>& entries) {
    if (*alive) OnEntries(entries);
  };
}

// Each delivery is a full replacement: the map is built from nothing, so a package whose row is
// gone disappears from the state. An error likewise drops the flags held so far and keeps only the
// message.
void PerAppProxy::OnEntries(const tarvex::Result<std::vector<AppProxyEntry>>& entries) {
  if (!entries.ok()) {
    SetState({PerAppProxyState::Form::kError, {}, entries.error().message()});
    return;
  }
  PerAppProxyState state{PerAppProxyState::Form::kData, {}, {}};
  for (const auto& entry : *entries) state.flags[entry.pkg_name] = entry.flags;
  SetState(std::move(state));
}

// Nothing is written to state_ here. The changed flags come back through the listener that build
// registered, and a failed update is only logged, which leaves the shown flags as they were.
QCoro::Task<void> PerAppProxy::updatePkg(std::string package) {
  if (!list_) co_return;
  logger().Info(kUpdating + package + kStatus);
  auto status = co_await deps_.dao->updatePkg(*list_, package);
  if (!status.ok()) logger().Warning(kUpdateFailed, status.error());
}

QCoro::Task<void> PerAppProxy::clearAll() {
  if (!list_) co_return;
  logger().Info(kClearing);
  auto status = co_await deps_.dao->clearAll(*list_);
  if (!status.ok()) {
    logger().Warning(kClearFailed, status.error());
    co_return;
  }
  // Reached only after the rows are cleared. A failed clear returns earlier and keeps the region,
  // so the option does not say that automatic selection is off while its marks are still stored.
  deps_.auto_apps_region->Notifier().Update(std::nullopt);
}

// Covers both lists whatever list_ holds, so it also works on a holder made for the mode off. Four
// reads run one after another and the first failure ends the whole backup; a partly filled one is
// never returned.
QCoro::Task<tarvex::Result<PerAppProxyBackup>> PerAppProxy::Backup() {
  PerAppProxyBackup backup;
  for (const AppProxyMode mode : kBothLists) {
    // The pointer picks the half to fill: with kInclude the two reads end in
    // backup.include.selected and backup.include.deselected, with kExclude in the same fields of
    // backup.exclude.
    PerAppProxyBackupMode* part = mode == AppProxyMode::kInclude ? &backup.include : &backup.exclude;
    auto selected = co_await deps_.dao->getPkgsByFlag(PkgFlag::kUserSelection, mode);
    if (!selected.ok()) co_return selected.error();
    auto deselected = co_await deps_.dao->getPkgsByFlag(PkgFlag::kForceDeselection, mode);
    if (!deselected.ok()) co_return deselected.error();
    // Sorting makes the exported text independent of the order in which the DAO returns the names,
    // so equal selections give equal files.
    part->selected = Sorted(std::move(*selected));
    part->deselected = Sorted(std::move(*deselected));
  }
  co_return backup;
}

// The backup is read before the dialog opens, so the file holds the selection as it was at that
// moment. A failed read does not stop the dialog; WriteFile reports it once a path is known.
QCoro::Task<bool> PerAppProxy::exportFile() {
  auto backup = co_await Backup();
  const auto path = co_await deps_.file_dialogs->SaveFile(BackupFileName(), JsonExtensions());
  co_return WriteFile(path, backup);
}

// As an ordinary function it can hold the string literals that the coroutines keep out of their
// bodies. A cancelled dialog or a path without the JSON extension gives false with no toast, even
// if the backup failed.
bool PerAppProxy::WriteFile(const std::optional<QString>& path,
                            const tarvex::Result<PerAppProxyBackup>& backup) {
  if (!path || !settings::notifier::HasJsonExtension(*path)) return false;
  // A failed backup becomes the status without touching the file, so read and write failures share
  // the one branch below.
  tarvex::Status written = backup.ok() ? settings::notifier::WriteExportFile(
                                             *path, QByteArray::fromStdString(backup->ToFileForm()))
                                       : tarvex::Status(backup.error());
  if (!written.ok()) {
    logger().Warning("error exporting config options to json file", written.error());
    deps_.toasts->showErrorToast(tr().common().msg().export_().file().failure());
    return false;
  }
  deps_.toasts->showSuccessToast(tr().common().msg().export_().file().success());
  return true;
}

QCoro::Task<bool> PerAppProxy::exportClipboard() {
  auto backup = co_await Backup();
  co_return ToClipboard(backup);
}

bool PerAppProxy::ToClipboard(const tarvex::Result<PerAppProxyBackup>& backup) {
  auto failed = [this](const tarvex::Error& error) {
    logger().Warning("error exporting to clipboard", error);
    deps_.toasts->showErrorToast(tr().common().msg().export_().clipboard().failure());
    return false;
  };
  if (!backup.ok()) return failed(backup.error());
  const auto written = deps_.clipboard->SetText(QString::fromStdString(backup->ToDocument()));
  if (!written.ok()) return failed(written.error());
  // A refusal arrives as a successful result with its own value, not as an error, so it needs this
  // separate test; without it the success toast would appear for text that was not placed on the
  // clipboard.
  if (*written == settings::notifier::Clipboard::Write::kRefused) {
    deps_.toasts->showInfoToast(tr().common().msg().export_().clipboard().contentTooLarge(), 5000);
    return false;
  }
  deps_.toasts->showSuccessToast(tr().common().msg().export_().clipboard().success());
  return true;
}

QCoro::Task<bool> PerAppProxy::importFile() {
  const auto path = co_await deps_.file_dialogs->OpenFile(JsonExtensions());
  // Cancelling is not a failure and shows no toast. ReadFile dereferences the path without a test
  // and relies on this return.
  if (!path) co_return false;
  // Named first: g++ 12 may destroy temporaries of an awaited expression twice.
  tarvex::Result<PerAppProxyBackup> backup = ReadFile(path);
  co_return co_await Import(std::move(backup), true);
}

// The path must hold a value. Read and parse errors are both returned in the result, and Import
// turns either into the failure toast.
tarvex::Result<PerAppProxyBackup> PerAppProxy::ReadFile(const std::optional<QString>& path) {
  const auto bytes = settings::notifier::ReadImportFile(*path);
  if (!bytes.ok()) return bytes.error();
  return PerAppProxyBackup::FromFileForm(bytes->toStdString());
}

// Expects the plain document, whereas importFile expects it wrapped in a JSON string; neither
// reader accepts the other's form. A clipboard without text ends quietly.
QCoro::Task<bool> PerAppProxy::importClipboard() {
  const auto text = deps_.clipboard->Text();
  if (!text) co_return false;
  tarvex::Result<PerAppProxyBackup> backup = PerAppProxyBackup::FromDocument(text->toStdString());
  co_return co_await Import(std::move(backup), false);
}

// The DAO is called only with a backup that parsed completely, so malformed input changes no
// stored row. A parse error takes the same way out as a storage error.
QCoro::Task<bool> PerAppProxy::Import(tarvex::Result<PerAppProxyBackup> backup, bool from_file) {
  tarvex::Status status = tarvex::Ok();
  if (backup.ok()) {
    status = co_await deps_.dao->importPkgs(std::move(*backup));
  } else {
    status = backup.error();
  }
  co_return Imported(status, from_file);
}

bool PerAppProxy::Imported(const tarvex::Status& status, bool from_file) {
  if (!status.ok()) {
    logger().Warning(from_file ? "error importing config options from json file"
                               : "error importing from clipboard",
                     status.error());
    deps_.toasts->showErrorToast(tr().common().msg().import().failure());
    return false;
  }
  deps_.toasts->showSuccessToast(tr().common().msg().import().success());
  return true;
}

QCoro::Task<bool> PerAppProxy::applyAutoSelection() {
  if (!list_) co_return false;
  logger().Info(kApplying);
  // Read once before the download and passed on, so the toast and the stored region name the list
  // that was really fetched, even if the option changes during the wait.
  const Region region = deps_.options->region().Read();
  const auto download = co_await deps_.auto_selection->getByAppProxyMode(*list_, region);
  tarvex::Status stored = tarvex::Ok();
  // packages has a value only for a successful download, so it must not be dereferenced for the
  // other results. For those, stored stays Ok and AfterDownload returns before looking at it.
  if (download.result == AutoSelectionResult::kSuccess) {
    stored = co_await deps_.dao->applyAutoSelection(*download.packages, *list_);
  }
  co_return AfterDownload(download, region, stored);
}

bool PerAppProxy::AfterDownload(const AutoSelectionDownload& download, Region region,
                                const tarvex::Status& stored) {
  const auto& toast = tr().pages().settings().routing().perAppProxy().autoSelection().toast();
  switch (download.result) {
    case AutoSelectionResult::kNotFound:
      deps_.toasts->showInfoToast(
          toast.regionNotFound(QString::fromStdString(settings::model::NameOf(region))), 5000);
      return false;
    case AutoSelectionResult::kFailure:
      deps_.toasts->showErrorToast(toast.failure());
      return false;
    case AutoSelectionResult::kSuccess:
      break;
  }
  if (!stored.ok()) {
    logger().Warning("error storing the auto selection", stored.error());
    deps_.toasts->showErrorToast(toast.failure());
    return false;
  }
  // Region and time are written only when the marks are stored. After a missing list, a failed
  // download or a failed store, both options still describe the last selection that worked.
  deps_.auto_apps_region->Notifier().Update(region);
  deps_.preferences->autoAppsSelectionLastUpdate().Notifier().Update(
      QDateTime::currentDateTime());
  return true;
}

QCoro::Task<void> PerAppProxy::clearAutoSelected() {
  if (!list_) co_return;
  logger().Info(kClearingAuto);
  auto status = co_await deps_.dao->clearAutoSelected(*list_);
  if (!status.ok()) {
    logger().Warning(kClearAutoFailed, status.error());
    co_return;
  }
  // Both options are reset together and only after the marks are gone; on failure they keep
  // describing the marks that remain.
  deps_.auto_apps_region->Notifier().Update(std::nullopt);
  deps_.preferences->autoAppsSelectionLastUpdate().Notifier().Update(std::nullopt);
}

QCoro::Task<void> PerAppProxy::revertForceDeselection() {
  if (!list_) co_return;
  logger().Info(kReverting);
  auto status = co_await deps_.dao->revertForceDeselection(*list_);
  if (!status.ok()) logger().Warning(kRevertFailed, status.error());
}

QUrl PerAppProxy::ShareUrl(Region region, const std::vector<std::string>& added,
                           const std::vector<std::string>& removed) const {
  const auto& modes = tr().pages().settings().routing().perAppProxy().modes();
  const QString list_title =
      list_ == AppProxyMode::kInclude ? modes.proxy() : modes.bypass();
  const QString title = QString::fromStdString(settings::model::NameOf(region)) +
                        QStringLiteral(" | ") + list_title;
  // The ordered JSON type keeps addedPkgs ahead of removedPkgs; the default type would sort keys
  // by name. An empty list is written as an empty array.
  const nlohmann::ordered_json changes = {{"addedPkgs", added}, {"removedPkgs", removed}};
  const QString body = QStringLiteral("```\n") + QString::fromStdString(changes.dump(2)) +
                       QStringLiteral("\n```");
  // Title and body are encoded separately, so an "&" or a line break inside them cannot end the
  // parameter. The " | " of the title, for example, becomes "%20%7C%20".
  const QByteArray query = "title=" + QUrl::toPercentEncoding(title) +
                           "&body=" + QUrl::toPercentEncoding(body);
  // The query is already encoded, so it is parsed as encoded text. issue_url must not carry a
  // query of its own, since the "?" is always added.
  return QUrl::fromEncoded(deps_.issue_url.toUtf8() + "?" + query, QUrl::StrictMode);
}

QCoro::Task<bool> PerAppProxy::shareOnGithub() {
  const auto list = ListOf(deps_.preferences->perAppProxyMode().Read());
  if (!list) co_return false;
  const Region region = deps_.options->region().Read();
  const auto download = co_await deps_.auto_selection->getByAppProxyMode(*list, region);
  // Without the published list there is nothing to compare with, so a missing or failed download
  // ends here with no toast.
  if (download.result != AutoSelectionResult::kSuccess) co_return false;
  auto selected = co_await deps_.dao->getPkgsByFlag(PkgFlag::kUserSelection, *list);
  auto deselected = co_await deps_.dao->getPkgsByFlag(PkgFlag::kForceDeselection, *list);
  if (!selected.ok() || !deselected.ok()) co_return false;
  // Only real differences are proposed. With a published list of a and b, user selections b and c
  // and deselections a and d, added is c and removed is a: b is already published, and d is not
  // there to remove.
  std::vector<std::string> added, removed;
  for (const auto& name : Sorted(*selected)) {
    if (!download.packages->count(name)) added.push_back(name);
  }
  for (const auto& name : Sorted(*deselected)) {
    if (download.packages->count(name)) removed.push_back(name);
  }
  const auto& share = tr().dialogs().confirmation().perAppProxy().shareOnGithub();
  if (added.empty() && removed.empty()) {
    deps_.toasts->showInfoToast(
        tr().pages().settings().routing().perAppProxy().autoSelection().toast().alreadyInAuto(),
        5000);
    co_return false;
  }
  // An unset confirm counts as consent. Otherwise the user's answer is awaited before the address
  // is built or anything is opened.
  if (deps_.confirm &&
      !co_await deps_.confirm(share.title(), share.msg(), tr().common().kContinue())) {
    co_return false;
  }
  co_await deps_.launch(ShareUrl(region, added, removed));
  co_return true;
}

}  // namespace app::features::per_app_proxy
