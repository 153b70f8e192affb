/*
 * Keeps each package's marks as bits of one "flags" number and changes them with SQL. Bulk changes
 * are batches of three kinds of statement: clear some bits, delete the rows whose flags equal a
 * value, and add a bit by upsert. Their order within a batch decides the result and keeps rows
 * from staying behind at 0. The user's tap is different: its new flags depend on the old ones, so
 * it reads and writes inside a transaction. The watch reads a whole list and narrows it in memory.
 */
#include "app/features/per_app_proxy/app_proxy_dao.h"

#include <memory>

namespace app::features::per_app_proxy {
namespace {

using core::db::SqlValue;
using core::db::Statement;

// Shared by the watch and by the statements that `Write` builds. The SQL texts below spell the
// table's name out, so a rename must change them too.
constexpr const char* kTable = core::db::kAppProxyEntries;

// Adds the flag to a row, making it when missing.
constexpr const char* kUpsertSql =
    "INSERT INTO \"app_proxy_entries\" (\"mode\", \"pkg_name\", \"flags\") VALUES (?, ?, ?) "
    "ON CONFLICT(\"mode\", \"pkg_name\") DO UPDATE SET \"flags\" = \"flags\" | excluded.\"flags\"";

constexpr const char* kListSql = "SELECT * FROM \"app_proxy_entries\" WHERE \"mode\" = ?";
// Tests for a shared bit, not for equality: a row at 5 is found with 1 and with 4.
constexpr const char* kByFlagSql =
    "SELECT \"pkg_name\" FROM \"app_proxy_entries\" WHERE \"mode\" = ? AND (\"flags\" & ?) != 0";
constexpr const char* kNotText = "pkg_name: not a text";
constexpr const char* kRowWhere = "\"mode\" = ? AND \"pkg_name\" = ?";
constexpr const char* kModeWhere = "\"mode\" = ?";

SqlValue ModeValue(AppProxyMode mode) { return SqlValue(core::db::NameOf(mode)); }

Statement Write(std::string sql, std::vector<SqlValue> params) {
  return Statement{kTable, std::move(sql), std::move(params)};
}

// Clears `bits` in every row of the list (or of both lists).
Statement ClearBits(int64_t bits, const AppProxyMode* mode) {
  // A row that held nothing but `bits` is left at 0 by this, so a batch must delete such rows,
  // either before by their exact value or afterwards by 0.
  if (!mode) {
    return Write("UPDATE \"app_proxy_entries\" SET \"flags\" = \"flags\" & ~?", {bits});
  }
  // The parameters are bound by position: the bits come first here, while `DeleteFlags` puts the
  // mode first.
  return Write("UPDATE \"app_proxy_entries\" SET \"flags\" = \"flags\" & ~? WHERE \"mode\" = ?",
               {bits, ModeValue(*mode)});
}

// Deletes by the exact value, not by a bit held: with 4, a row at 4 goes and a row at 5 stays. A
// null mode means both lists.
Statement DeleteFlags(int64_t flags, const AppProxyMode* mode) {
  if (!mode) return Write("DELETE FROM \"app_proxy_entries\" WHERE \"flags\" = ?", {flags});
  return Write("DELETE FROM \"app_proxy_entries\" WHERE \"mode\" = ? AND \"flags\" = ?",
               {ModeValue(*mode), flags});
}

// The upsert joins flags with OR, so a package named twice does no harm, and a row at 4 that gets
// the bit 1 ends at 5.
void AddUpserts(std::vector<Statement>& batch, AppProxyMode mode,
                const std::vector<std::string>& packages, PkgFlag flag) {
  for (const auto& package : packages) {
    batch.push_back(Write(kUpsertSql, {ModeValue(mode), package, Bit(flag)}));
  }
}

// Braced lists stay out of the coroutines below (g++ 12 miscompiles them there).
std::vector<SqlValue> ModeParams(AppProxyMode mode) { return {ModeValue(mode)}; }

core::db::Filter RowFilter(AppProxyMode mode, const std::string& package) {
  return core::db::Filter{kRowWhere, {ModeValue(mode), package}, {}};
}

// Lets `watchFilterForDisplay`, which is not a coroutine itself, answer the id 0 as a task.
QCoro::Task<int> NoWatch() { co_return 0; }

}  // namespace

QCoro::Task<int> AppProxyDao::watchFilterForDisplay(AppProxyMode mode,
                                                    std::set<std::string> packages,
                                                    EntriesListener listener) {
  if (packages.empty()) {
    // Called directly, before the task is even returned to the caller.
    listener(std::vector<AppProxyEntry>());
    return NoWatch();
  }
  // The rows of the list are read whole and filtered here: the set of installed packages can
  // outgrow the statement's parameter limit.
  auto wanted = std::make_shared<const std::set<std::string>>(std::move(packages));
  // The callback owns the set through the shared pointer, so the set lives as long as the watch,
  // and copying the callback does not copy the set.
  return db_.Watch(
      {kTable}, kListSql, ModeParams(mode),
      [wanted, listener = std::move(listener)](const tarvex::Result<core::db::SqlRows>& rows) {
        if (!rows.ok()) {
          listener(rows.error());
          return;
        }
        std::vector<AppProxyEntry> entries;
        for (size_t i = 0; i < rows->rows.size(); ++i) {
          auto entry = AppProxyEntry::FromRow(*rows, i);
          // One unreadable row turns the whole answer into an error, even when its package is not
          // wanted, because rows are parsed before they are filtered.
          if (!entry.ok()) {
            listener(entry.error());
            return;
          }
          if (wanted->count(entry->pkg_name)) entries.push_back(std::move(*entry));
        }
        listener(std::move(entries));
      });
}

void AppProxyDao::Unwatch(int id) {
  // 0 is the answer for an empty set and has no watch behind it.
  if (id != 0) db_.Unwatch(id);
}

QCoro::Task<tarvex::Result<std::vector<std::string>>> AppProxyDao::getPkgsByFlag(
    PkgFlag flag, AppProxyMode mode) {
  // The mode goes first and the bit second, in the order of the placeholders in `kByFlagSql`.
  std::vector<SqlValue> params = ModeParams(mode);
  params.push_back(Bit(flag));
  auto rows = co_await db_.Select(kByFlagSql, std::move(params));
  if (!rows.ok()) co_return rows.error();
  std::vector<std::string> names;
  names.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    const auto* name = std::get_if<std::string>(&row.at(0));
    if (!name) co_return tarvex::Error::New(kNotText);
    names.push_back(*name);
  }
  co_return names;
}

QCoro::Task<tarvex::Status> AppProxyDao::updatePkg(AppProxyMode mode, std::string package) {
  // Reading and writing share the transaction, since a change made between them would otherwise be
  // overwritten. `Toggle` takes its arguments by value, so its frame does not lean on the lambda's
  // captures; this object must outlive the task.
  return db_.Transaction([this, mode, package](core::db::Db& tx) {
    return Toggle(tx, mode, package);
  });
}

QCoro::Task<tarvex::Status> AppProxyDao::Toggle(core::db::Db& tx, AppProxyMode mode,
                                                std::string package) {
  const core::db::Filter row = RowFilter(mode, package);
  auto found = co_await tx.SelectAppProxies(row);
  if (!found.ok()) co_return found.error();
  if (found->empty()) {
    co_return co_await tx.InsertAppProxy(
        core::db::AppProxyEntriesCompanion::Insert(mode, package, Bit(PkgFlag::kUserSelection)));
  }
  const int64_t flags = found->front().flags;
  // Without the automatic bit the row exists through the user's marks alone, so the tap removes it
  // whole instead of changing a bit.
  if (!Has(flags, PkgFlag::kAutoSelection)) {
    auto deleted = co_await tx.DeleteAppProxies(row);
    if (!deleted.ok()) co_return deleted.error();
    co_return tarvex::Ok();
  }
  int64_t next = flags;
  // Deselection is tested before selection, so a row that holds both user bits also goes back to
  // its automatic mark alone.
  if (Has(flags, PkgFlag::kForceDeselection)) {
    next = Remove(Remove(flags, PkgFlag::kUserSelection), PkgFlag::kForceDeselection);
  } else if (Has(flags, PkgFlag::kUserSelection)) {
    next = Add(flags, PkgFlag::kForceDeselection);
  } else {
    next = Add(flags, PkgFlag::kUserSelection);
  }
  core::db::AppProxyEntriesCompanion update;
  update.flags = next;
  auto updated = co_await tx.UpdateAppProxies(update, row);
  if (!updated.ok()) co_return updated.error();
  co_return tarvex::Ok();
}

QCoro::Task<tarvex::Status> AppProxyDao::clearAll(AppProxyMode mode) {
  core::db::Filter list;
  // The filter names just the list, so automatic marks go along with the user's.
  list.where = kModeWhere;
  list.params = ModeParams(mode);
  auto deleted = co_await db_.DeleteAppProxies(std::move(list));
  if (!deleted.ok()) co_return deleted.error();
  co_return tarvex::Ok();
}

QCoro::Task<tarvex::Status> AppProxyDao::importPkgs(PerAppProxyBackup backup) {
  const int64_t user_bits = Bit(PkgFlag::kUserSelection) | Bit(PkgFlag::kForceDeselection);
  // With the user bits 1 and 2 cleared, a row at 1 falls to 0 and is taken by the last delete,
  // while a row at 5 stays as 4. The upserts must follow, or the clear would wipe the marks just
  // imported.
  std::vector<Statement> batch = {DeleteFlags(0, nullptr), ClearBits(user_bits, nullptr),
                                  DeleteFlags(0, nullptr)};
  AddUpserts(batch, AppProxyMode::kInclude, backup.include.selected, PkgFlag::kUserSelection);
  AddUpserts(batch, AppProxyMode::kInclude, backup.include.deselected,
             PkgFlag::kForceDeselection);
  AddUpserts(batch, AppProxyMode::kExclude, backup.exclude.selected, PkgFlag::kUserSelection);
  AddUpserts(batch, AppProxyMode::kExclude, backup.exclude.deselected,
             PkgFlag::kForceDeselection);
  return db_.Batch(std::move(batch));
}

QCoro::Task<tarvex::Status> AppProxyDao::applyAutoSelection(std::set<std::string> packages,
                                                            AppProxyMode mode) {
  const int64_t automatic = Bit(PkgFlag::kAutoSelection);
  // The delete has to come first: it takes the rows at exactly 4, and the clear then turns 5 into
  // 1. The other way round, rows at 4 would become 0 and stay. An empty `packages` therefore just
  // removes the automatic marks.
  std::vector<Statement> batch = {DeleteFlags(automatic, &mode), ClearBits(automatic, &mode)};
  batch.reserve(packages.size() + 2);
  for (const auto& package : packages) {
    batch.push_back(Write(kUpsertSql, {ModeValue(mode), package, automatic}));
  }
  return db_.Batch(std::move(batch));
}

QCoro::Task<tarvex::Status> AppProxyDao::clearAutoSelected(AppProxyMode mode) {
  const int64_t automatic = Bit(PkgFlag::kAutoSelection);
  // The same pair in the same order as in `applyAutoSelection`, with no upserts after it.
  return db_.Batch({DeleteFlags(automatic, &mode), ClearBits(automatic, &mode)});
}

QCoro::Task<tarvex::Status> AppProxyDao::revertForceDeselection(AppProxyMode mode) {
  // Here the clear comes first, because the delete looks for 0: a row at 2 falls to 0 and goes, a
  // row at 6 stays as 4.
  return db_.Batch({ClearBits(Bit(PkgFlag::kForceDeselection), &mode), DeleteFlags(0, &mode)});
}

}  // namespace app::features::per_app_proxy
