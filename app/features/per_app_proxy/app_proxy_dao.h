#pragma once

// `AppProxyDao`: the rows of the per-application lists in the app database (`app_proxy_entries`,
// one row per list and package, never with flags 0). Every operation that writes more than one
// statement runs in one transaction, so a watcher sees all of it or none.
//
// UI thread only; the statements run on the database's worker.

#include <qcoro/qcorotask.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/core/db/db.h"
#include "app/features/per_app_proxy/per_app_proxy_backup.h"
#include "app/features/per_app_proxy/pkg_flag.h"
#include "tarvex/common/error.h"

namespace app::features::per_app_proxy {

using core::db::AppProxyEntry;
using core::db::AppProxyMode;

class AppProxyDao {
 public:
  using EntriesListener = std::function<void(const tarvex::Result<std::vector<AppProxyEntry>>&)>;

  explicit AppProxyDao(core::db::Db& db) : db_(db) {}

  // The rows of the list whose package is in `packages`: the first result before this answers,
  // then a new one after every committed change of the table. The id ends the watch with
  // `Unwatch`; an empty set gives one empty list, no watch and the id 0.
  QCoro::Task<int> watchFilterForDisplay(AppProxyMode mode, std::set<std::string> packages,
                                         EntriesListener listener);
  void Unwatch(int id);

  // The packages of the list whose flags hold `flag`, in no defined order.
  QCoro::Task<tarvex::Result<std::vector<std::string>>> getPkgsByFlag(PkgFlag flag,
                                                                      AppProxyMode mode);
  // The user's tap on a package: no row gives 1; a row without the automatic bit goes; with it,
  // 4 gives 5, 5 gives 6 and 6 gives 4.
  QCoro::Task<tarvex::Status> updatePkg(AppProxyMode mode, std::string package);
  // Deletes every row of the list.
  QCoro::Task<tarvex::Status> clearAll(AppProxyMode mode);
  // Replaces the user's marks in both lists by the backup's, keeping the automatic marks.
  QCoro::Task<tarvex::Status> importPkgs(PerAppProxyBackup backup);

  // The list's automatic marks become exactly `packages`; user marks stay.
  QCoro::Task<tarvex::Status> applyAutoSelection(std::set<std::string> packages, AppProxyMode mode);
  // Removes the list's automatic marks (rows with nothing else go).
  QCoro::Task<tarvex::Status> clearAutoSelected(AppProxyMode mode);
  // Removes the list's deselections (rows with nothing else go).
  QCoro::Task<tarvex::Status> revertForceDeselection(AppProxyMode mode);

 private:
  QCoro::Task<tarvex::Status> Toggle(core::db::Db& tx, AppProxyMode mode, std::string package);

  core::db::Db& db_;
};

}  // namespace app::features::per_app_proxy
