/*
 * Serves the installed applications to QML as rows with a check box and runs the page's actions on
 * the current mode's list. Load() fetches the applications and then starts the holder in lists_.
 * The holder's states come back through OnState(), which keeps form_ and flags_ and either
 * rebuilds shown_ in Recompute() or only refreshes the boxes. ChooseMode() stores a mode, swaps
 * the holder in Rebuild() and starts it again. Actions called from QML run detached, so their
 * effects arrive as signals, not as return values.
 */
#include "app/features/per_app_proxy/per_app_proxy_page_model.h"

#include <QQmlEngine>

#include <cmath>

#include "app/core/logger/logger_controller.h"

namespace app::features::per_app_proxy {
namespace {

using core::preferences::PerAppProxyMode;

// An absent package gives nullopt rather than 0, because PriorityOf() ranks a missing entry (4)
// below an entry with any flags (at most 3).
std::optional<int64_t> FlagsOf(const std::map<std::string, int64_t>& flags,
                               const QString& package) {
  const auto it = flags.find(package.toStdString());
  if (it == flags.end()) return std::nullopt;
  return it->second;
}

// An entry that is only automatically selected is mixed and so comes out as Qt::PartiallyChecked,
// which sets it apart from the user's own Qt::Checked.
Qt::CheckState BoxOf(std::optional<int64_t> flags) {
  switch (checkboxValue(flags)) {
    case CheckState::kChecked:
      return Qt::Checked;
    case CheckState::kMixed:
      return Qt::PartiallyChecked;
    case CheckState::kUnchecked:
      break;
  }
  return Qt::Unchecked;
}

// Runs an action whose answer the page does not need.
QCoro::Task<void> Discard(QCoro::Task<bool> task) { co_await std::move(task); }

// ShareToAll() and SetAutoSelection() return the task of Busy() and are not coroutines themselves,
// so they cannot co_return a refusal. This gives them a finished task to return instead.
QCoro::Task<bool> False() { co_return false; }

}  // namespace

// The order of the tests matters: a user selection wins over every other flag. With user 1,
// deselection 2 and automatic 4, the values 3 and 5 give 1, 4 gives 2, and 6 falls through to 3
// because the deselection cancels the automatic mark.
int PriorityOf(std::optional<int64_t> flags) {
  if (!flags) return 4;
  if (Has(*flags, PkgFlag::kUserSelection)) return 1;
  if (Has(*flags, PkgFlag::kAutoSelection) && !Has(*flags, PkgFlag::kForceDeselection)) return 2;
  return 3;
}

std::vector<AppPackageInfo> ShownApps(const std::vector<AppPackageInfo>& apps,
                                      const std::map<std::string, int64_t>& flags,
                                      const QString& search) {
  if (search.trimmed().isEmpty()) {
    std::vector<AppPackageInfo> sorted = apps;
    // The sort has to be stable: applications of equal priority keep the query's order, so rows do
    // not shuffle among themselves from one sort to the next.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&flags](const AppPackageInfo& a, const AppPackageInfo& b) {
                       return PriorityOf(FlagsOf(flags, a.package_name)) <
                              PriorityOf(FlagsOf(flags, b.package_name));
                     });
    return sorted;
  }
  const QString needle = search.toLower();
  std::vector<AppPackageInfo> found;
  for (const auto& app : apps) {
    if (app.display_name.toLower().contains(needle)) found.push_back(app);
  }
  return found;
}

bool ResortsOn(const std::map<std::string, int64_t>& previous,
               const std::map<std::string, int64_t>& next) {
  // An emptied map keeps the rows where they are, however many entries went; only the boxes
  // change.
  if (next.empty()) return false;
  // The sizes are made signed before subtracting, since 1 - 3 on size_t would wrap to a huge
  // number instead of giving -2.
  const auto a = static_cast<int64_t>(previous.size());
  const auto b = static_cast<int64_t>(next.size());
  return std::llabs(a - b) > 1;
}

namespace {
// Not owned. The model's destructor clears it, so QML is not handed a destroyed model.
PerAppProxyPageModel* g_instance = nullptr;
}  // namespace

void PerAppProxyPageModel::SetInstance(PerAppProxyPageModel* model) { g_instance = model; }

PerAppProxyPageModel* PerAppProxyPageModel::Instance() { return g_instance; }

PerAppProxyPageModel* PerAppProxyPageModel::create(QQmlEngine*, QJSEngine*) {
  // An engine normally takes ownership of what a singleton's create() returns and would delete it
  // on shutdown. This model belongs to C++ code, so ownership is pinned there first.
  if (g_instance) QQmlEngine::setObjectOwnership(g_instance, QQmlEngine::CppOwnership);
  return g_instance;
}

// A key whose value is not a plain string comes back as the key itself, so a missing label shows
// up as its key on the page.
QString PerAppProxyPageModel::text(const QString& key) const {
  const auto value = (*deps_.lists.translations)[key];
  if (const auto* found = std::get_if<QString>(&value)) return *found;
  return key;
}

// Rebuild() gives lists_ a holder at once, so the other methods can use it without a null check.
// Nothing is fetched until Load() runs.
PerAppProxyPageModel::PerAppProxyPageModel(Dependencies dependencies, QObject* parent)
    : QAbstractListModel(parent), PresLogger("PerAppProxyPageModel"), deps_(std::move(dependencies)) {
  deps_.loading->on_change = [this](bool) { emit busyChanged(); };
  Rebuild();
}

// Setting the shared flag tells tasks still suspended in Load() or ChooseMode() to stop when they
// resume. The loading holder is only borrowed and may live longer, so its callback into this
// object is removed.
PerAppProxyPageModel::~PerAppProxyPageModel() {
  if (g_instance == this) g_instance = nullptr;
  *alive_ = false;
  deps_.loading->on_change = nullptr;
}

// Reads the mode from the preferences, so a new mode must be stored before this call. Resetting
// form_ to loading makes the new holder's first data count as a change of kind, which forces a
// full Recompute() instead of a comparison with the old mode's flags. A caller that already shows
// rows must call Recompute() itself.
void PerAppProxyPageModel::Rebuild() {
  lists_ = std::make_unique<PerAppProxy>(
      deps_.lists, ListOf(deps_.lists.preferences->perAppProxyMode().Read()));
  form_ = PerAppProxyState::Form::kLoading;
  flags_.clear();
  lists_->on_state = [this](const PerAppProxyState& state) { OnState(state); };
}

QCoro::Task<void> PerAppProxyPageModel::Load() {
  // A copy of the shared pointer lives in the coroutine, so the flag can still be read after the
  // model has been destroyed during the wait.
  auto alive = alive_;
  auto apps = co_await deps_.lists.apps->Query();
  if (!*alive) co_return;
  if (apps.ok()) {
    apps_ = std::move(*apps);
  } else {
    // apps_ stays unset on a failure, so shown_ stays unset too and loading() remains true.
    logger().Warning("error listing the installed applications", apps.error());
  }
  // Normally the list has no data yet and the rows appear on its first state. If a mode change
  // brought the data while the query was running, this call shows them.
  Recompute();
  co_await lists_->build();
}

void PerAppProxyPageModel::OnState(const PerAppProxyState& state) {
  // Both comparisons need the previous form_ and flags_, so they come before the two assignments.
  const bool kind_changed = state.form != form_;
  const bool resort = !kind_changed && state.form == PerAppProxyState::Form::kData &&
                      ResortsOn(flags_, state.flags);
  form_ = state.form;
  flags_ = state.flags;
  if (kind_changed || resort) {
    Recompute();
  } else if (shown_ && !shown_->empty()) {
    emit dataChanged(index(0), index(static_cast<int>(shown_->size()) - 1),
                     {kCheckStateRole, kForceDeselectedRole});
  }
  emit autoSelectionChanged();
}

void PerAppProxyPageModel::Recompute() {
  beginResetModel();
  // Rows need both the list's data and the applications, whichever comes last. Until then shown_
  // is unset, which is what loading() reports; an empty result of a search is set and does not
  // count as loading.
  if (form_ != PerAppProxyState::Form::kData || !apps_) {
    shown_.reset();
  } else {
    std::vector<AppPackageInfo> apps;
    for (const auto& app : *apps_) {
      if (!hide_system_ || !app.system) apps.push_back(app);
    }
    shown_ = ShownApps(apps, flags_, search_);
  }
  endResetModel();
  emit shownChanged();
}

void PerAppProxyPageModel::setSearchText(const QString& text) {
  // An unchanged text must not reset the model, since a reset makes the view rebuild its rows.
  if (text == search_) return;
  search_ = text;
  emit searchTextChanged();
  Recompute();
}

void PerAppProxyPageModel::setHideSystemApps(bool hide) {
  if (hide == hide_system_) return;
  hide_system_ = hide;
  emit hideSystemAppsChanged();
  Recompute();
}

int PerAppProxyPageModel::mode() const {
  return static_cast<int>(deps_.lists.preferences->perAppProxyMode().Read());
}

bool PerAppProxyPageModel::busy() const { return deps_.loading->state(); }

// There is no separate switch: automatic selection is on exactly while a region is stored for it.
bool PerAppProxyPageModel::autoSelectionOn() const {
  return deps_.lists.auto_apps_region->Read().has_value();
}

bool PerAppProxyPageModel::regionIsOther() const {
  return deps_.lists.options->region().Read() == Region::kOther;
}

double PerAppProxyPageModel::autoUpdateInterval() const {
  return deps_.lists.preferences->autoAppsSelectionUpdateInterval().Read();
}

void PerAppProxyPageModel::setAutoUpdateInterval(double days) {
  deps_.lists.preferences->autoAppsSelectionUpdateInterval().Notifier().Update(days);
  emit autoSelectionChanged();
}

QString PerAppProxyPageModel::intervalText(double days) const {
  // Rounds to the nearest whole day, so both 3.571 and 4.429 read as 4 days.
  return deps_.lists.translations->common().interval().day(std::llround(days));
}

void PerAppProxyPageModel::tap(const QString& package) {
  core::logger::RunDetached(lists_->updatePkg(package.toStdString()));
}

void PerAppProxyPageModel::chooseMode(int mode) {
  // The number comes from QML, so it is checked before the cast to the enum.
  if (mode < 0 || mode > 2) return;
  core::logger::RunDetached(ChooseMode(static_cast<PerAppProxyMode>(mode)));
}

QCoro::Task<void> PerAppProxyPageModel::ChooseMode(PerAppProxyMode mode) {
  auto alive = alive_;
  // The marks must be cleared while lists_ is still the holder of the old mode; after Rebuild()
  // the call would go to the new mode's list.
  if (autoSelectionOn()) co_await lists_->clearAutoSelected();
  if (!*alive) co_return;
  if (mode == PerAppProxyMode::kOff) emit closeRequested();
  deps_.lists.preferences->perAppProxyMode().Notifier().Update(mode);
  emit modeChanged();
  emit autoSelectionChanged();
  Rebuild();
  // Drops the old mode's rows now, so the page shows loading until the new holder reports its
  // data.
  Recompute();
  co_await lists_->build();
}

QCoro::Task<bool> PerAppProxyPageModel::ImportClipboard() {
  const auto& tr = *deps_.lists.translations;
  // Without a confirm callback the import goes ahead unasked; a refused confirmation ends it with
  // false.
  if (deps_.lists.confirm &&
      !co_await deps_.lists.confirm(tr.common().msg().import().confirm(),
                                    tr.dialogs().confirmation().perAppProxy().import().msg(),
                                    tr.common().ok())) {
    co_return false;
  }
  co_return co_await lists_->importClipboard();
}

QCoro::Task<bool> PerAppProxyPageModel::ImportFile() {
  const auto& options = deps_.lists.translations->pages().settings().routing().perAppProxy()
                            .options();
  if (deps_.lists.confirm &&
      !co_await deps_.lists.confirm(options.import().file(), options.import().msg(),
                                    deps_.lists.translations->common().ok())) {
    co_return false;
  }
  co_return co_await lists_->importFile();
}

// Runs the action under the shared loading state, which busy() reads and whose changes are passed
// on as busyChanged().
QCoro::Task<bool> PerAppProxyPageModel::Busy(std::function<QCoro::Task<bool>()> action) {
  return deps_.loading->doAsync<bool>(std::move(action));
}

QCoro::Task<bool> PerAppProxyPageModel::ShareToAll() {
  // With the mode off there is no list to share, so the request is refused before the busy state
  // is touched.
  if (regionIsOther() || !lists_->list()) return False();
  return Busy([this] { return lists_->shareOnGithub(); });
}

QCoro::Task<bool> PerAppProxyPageModel::SetAutoSelection(bool on) {
  if (!lists_->list()) return False();
  if (on) return Busy([this] { return lists_->applyAutoSelection(); });
  return Busy([this]() -> QCoro::Task<bool> {
    // The sheet is asked to close only once the automatic marks are gone.
    co_await lists_->clearAutoSelected();
    emit closeAutoSelectionSheet();
    co_return true;
  });
}

void PerAppProxyPageModel::importClipboard() {
  core::logger::RunDetached(Discard(ImportClipboard()));
}

void PerAppProxyPageModel::importFile() {
  core::logger::RunDetached(Discard(ImportFile()));
}

void PerAppProxyPageModel::exportClipboard() {
  core::logger::RunDetached(Discard(lists_->exportClipboard()));
}

void PerAppProxyPageModel::exportFile() {
  core::logger::RunDetached(Discard(lists_->exportFile()));
}

void PerAppProxyPageModel::shareToAll() {
  core::logger::RunDetached(Discard(ShareToAll()));
}

void PerAppProxyPageModel::clearAllSelections() {
  core::logger::RunDetached(lists_->clearAll());
}

void PerAppProxyPageModel::setAutoSelection(bool on) {
  core::logger::RunDetached(Discard(SetAutoSelection(on)));
}

void PerAppProxyPageModel::performNow() { setAutoSelection(true); }

void PerAppProxyPageModel::resetToDefault() {
  core::logger::RunDetached(Discard(Busy([this]() -> QCoro::Task<bool> {
    co_await lists_->revertForceDeselection();
    co_return true;
  })));
}

void PerAppProxyPageModel::autoSelectionSheetOpened() {
  // With a region already stored, opening the sheet starts no download.
  if (!autoSelectionOn()) setAutoSelection(true);
}

int PerAppProxyPageModel::rowCount(const QModelIndex& parent) const {
  // The list is flat, so a valid parent has no children, as Qt's item models require.
  if (parent.isValid() || !shown_) return 0;
  return static_cast<int>(shown_->size());
}

QVariant PerAppProxyPageModel::data(const QModelIndex& index, int role) const {
  if (!shown_ || !index.isValid() || index.row() >= rowCount()) return {};
  const auto& app = (*shown_)[static_cast<size_t>(index.row())];
  // Flags are looked up at each read rather than stored with the row, so a box is current even
  // when the rows were not recomputed.
  const auto flags = FlagsOf(flags_, app.package_name);
  switch (role) {
    case kPackageNameRole:
      return app.package_name;
    case kDisplayNameRole:
    case Qt::DisplayRole:
      return app.display_name;
    case kIconRole:
      return app.icon;
    case kCheckStateRole:
      return static_cast<int>(BoxOf(flags));
    case kForceDeselectedRole:
      return flags && Has(*flags, PkgFlag::kForceDeselection);
    default:
      return {};
  }
}

// QML delegates bind to these names, so a renamed one must be changed there as well.
QHash<int, QByteArray> PerAppProxyPageModel::roleNames() const {
  return {{kPackageNameRole, "packageName"},
          {kDisplayNameRole, "displayName"},
          {kIconRole, "appIcon"},
          {kCheckStateRole, "boxState"},
          {kForceDeselectedRole, "forceDeselected"}};
}

}  // namespace app::features::per_app_proxy
