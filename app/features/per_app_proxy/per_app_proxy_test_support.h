#pragma once

// Test support for the per-app proxy lists (tests only): real preferences and a real app
// database in a temporary folder, toasts on an overlay of their own, and dialogs and a clipboard
// that answer as the test sets them; `Deps` hands them to a list holder.

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <string>

#include "app/features/per_app_proxy/per_app_proxy.h"

namespace app::features::per_app_proxy::testing {

class ListsBench {
 public:
  ListsBench() {
    EXPECT_TRUE(dir.isValid());
    auto loaded = core::preferences::PreferencesStore::Load(dir.filePath("preferences.json"));
    EXPECT_TRUE(loaded.ok());
    store = *loaded;
    preferences = std::make_unique<core::preferences::Preferences>(store);
    options = std::make_unique<settings::data::ConfigOptions>(store);
    region = MakeAutoAppsSelectionRegion(store);
    db = std::make_unique<core::db::Db>(dir.filePath("db.sqlite"));
    dao = std::make_unique<AppProxyDao>(*db);
    EXPECT_TRUE(QCoro::waitFor(db->EnsureOpen()).ok());
  }

  // The holder's dependencies over this bench, with the given sources.
  PerAppProxyDependencies Deps(InstalledApps* apps, AutoSelectionRepository* lists) {
    PerAppProxyDependencies deps;
    deps.dao = dao.get();
    deps.apps = apps;
    deps.auto_selection = lists;
    deps.preferences = preferences.get();
    deps.auto_apps_region = region.get();
    deps.options = options.get();
    deps.toasts = &toasts;
    deps.file_dialogs = &dialogs;
    deps.clipboard = &clipboard;
    deps.translations = core::localization::Translations::CreateEnglish();
    return deps;
  }

  // The toast on screen as "kind: message", or "" without one.
  std::string LastToast() const {
    if (overlay.count() == 0) return "";
    const int last = overlay.count() - 1;
    return (overlay.kindAt(last) + ": " + overlay.messageAt(last)).toStdString();
  }

  QTemporaryDir dir;
  std::shared_ptr<core::preferences::PreferencesStore> store;
  std::unique_ptr<core::preferences::Preferences> preferences;
  std::unique_ptr<settings::data::ConfigOptions> options;
  std::unique_ptr<AutoAppsRegionOption> region;
  std::unique_ptr<core::db::Db> db;
  std::unique_ptr<AppProxyDao> dao;
  core::notification::ToastOverlay overlay{nullptr};
  core::notification::InAppNotificationController toasts{&overlay};
  settings::notifier::FixedFileDialogs dialogs;
  settings::notifier::MemoryClipboard clipboard;
};

}  // namespace app::features::per_app_proxy::testing
