/*
 * Builds a working connection stack in a temporary folder and lets a test steer both ends of it. A
 * test sets options and a mode, runs the repository, and then reads back what the peer wrote to
 * its record file; the script file decides how the peer answers. The settings, mode and terms are
 * read through live callbacks and pointers, so a change made while a connect is waiting is seen by
 * that same connect. The record grows over the life of the bench, so call counts are totals.
 */
#pragma once

// The connection's test bench: the core facade over the fake core library and its scripted
// python3-grpcio peer, a real preferences store with the connection options, the profile path
// resolver in a temporary support folder, the repository, an active profile the test sets and
// WARP terms whose dialog the test answers (or holds open).

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/preferences/preferences_store.h"
#include "app/domain/vpn/vpn_repository.h"
#include "app/features/settings/data/config_options.h"
#include "app/infrastructure/vpn/connection_repository.h"
#include "app/quarnvpncore/core_service.h"
#include "app/testing/event_loop.h"
#include "app/testing/log_recorder.h"
#include "app/testing/manual_clock.h"
#include "app/utils/async_event.h"
#include "fake_core_control.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace app::infrastructure::vpn::testing {

// Runs the event loop until `done` holds (10 s at most).
inline bool WaitUntil(const std::function<bool()>& done) { return app::testing::WaitUntil(done); }

// Runs the event loop for a moment, for what must not happen.
inline void Settle(int turns = 50) {
  // With the default 50 turns the sleeps alone take about 100 ms, and each turn may spend up to
  // about 5 ms more on events.
  for (int i = 0; i < turns; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(2);
  }
}

// Consent changes only in Agree, not in ShowDialog, so a test can tell an accepted dialog from
// stored consent. The public fields are both the inputs and the counters.
class ScriptedWarpTerms : public domain::vpn::WarpTerms {
 public:
  bool ConsentGiven() override { return consent; }
  QCoro::Task<bool> ShowDialog() override {
    ++shown;
    if (hold) {
      // A new event for each held dialog, since one that is already set would let the next dialog
      // through without waiting.
      open_ = std::make_unique<utils::AsyncEvent>();
      utils::AsyncEvent* closed = open_.get();
      co_await closed->Wait();
    }
    // Read after the wait, so a held dialog returns the value given to Close and not the one set
    // when it opened.
    co_return answer;
  }
  QCoro::Task<void> Agree() override {
    consent = true;
    ++agreed;
    co_return;
  }
  bool dialog_open() const { return open_ && !open_->is_set(); }
  void Close(bool accept) {
    // Stored before the event is set, because the resumed dialog reads it. The answer also stays
    // for later dialogs.
    answer = accept;
    if (open_) open_->Set();
  }

  bool consent = false;
  bool answer = false;
  bool hold = false;  // the dialog stays open until `Close`
  int shown = 0;
  int agreed = 0;

 private:
  std::unique_ptr<utils::AsyncEvent> open_;
};

class FakeActiveProfile : public domain::vpn::ActiveProfileSource {
 public:
  bool loaded() const override { return loaded_; }
  std::optional<domain::vpn::ProfileEntity> Current() const override { return profile_; }
  QCoro::Task<std::optional<domain::vpn::ProfileEntity>> Load() override {
    loaded_ = true;
    // A copy: GCC 12 moves a member named in co_return out of the object.
    std::optional<domain::vpn::ProfileEntity> profile = profile_;
    co_return profile;
  }
  std::shared_ptr<void> Listen(
      std::function<void(const std::optional<domain::vpn::ProfileEntity>&)> listener) override {
    auto it = listeners_.insert(listeners_.end(), std::move(listener));
    // The handle holds a null pointer and exists only for its deleter, which a shared_ptr runs
    // even for null once the last copy is gone. It therefore compares equal to null while the
    // listener is still registered. List iterators stay valid when other entries are removed, so
    // `it` still names this listener. The deleter uses `this`, so the handle must be released
    // before the source is destroyed.
    return std::shared_ptr<void>(nullptr, [this, it](void*) { listeners_.erase(it); });
  }
  void Set(std::optional<domain::vpn::ProfileEntity> profile) {
    // Stored before the listeners run, so one that calls Current sees the new profile. An empty
    // value also counts as loaded and is passed on.
    profile_ = std::move(profile);
    loaded_ = true;
    for (auto& listener : listeners_) listener(profile_);
  }

 private:
  bool loaded_ = false;
  std::optional<domain::vpn::ProfileEntity> profile_;
  std::list<std::function<void(const std::optional<domain::vpn::ProfileEntity>&)>> listeners_;
};

// Only fills in the entity and writes no configuration file. The id decides the path sent to the
// core: "p1" gives configs/p1.json.
inline domain::vpn::ProfileEntity Profile(std::string id, std::string name,
                                          std::optional<std::string> override_text = {}) {
  features::profile::model::LocalProfileEntity profile;
  profile.id = std::move(id);
  profile.active = true;
  profile.name = std::move(name);
  profile.profile_override = std::move(override_text);
  return profile;
}

class ConnectionBench {
 public:
  // Over the fake core by default, else over the core library at `core_library` (then without
  // the peer's script and record).
  explicit ConnectionBench(const std::string& core_library = QUARN_FAKE_CORE) {
    const std::string library_path = dir.File("libquarnvpn-core.so");
    // Each bench loads its own copy of the library, and the fake's controls open that same path,
    // so both work on one library.
    std::filesystem::copy_file(core_library, library_path);
    library = std::make_unique<gen::QuarnVPNCoreNativeLibrary>(library_path);
    // With another library `fake` stays null, so a test that reads its counters needs the default
    // one.
    if (core_library == QUARN_FAKE_CORE) {
      fake = std::make_unique<quarn_fake_core::FakeCore>(library_path);
      fake->Set("record", dir.File("record.jsonl"));
      fake->Set("script", dir.File("script.json"));
      Script("{}");
    }
    for (const char* sub : {"base", "work", "tmp"}) {
      std::filesystem::create_directories(dir.File(sub));
    }
    quarnvpncore::CoreServiceDependencies deps;
    // This callback and those below capture `this`, so the bench must stay at one address; its
    // unique_ptr members rule out copying and its declared destructor leaves it without an
    // implicit move.
    deps.folders = [this] {
      return core::directories::AppDirectories{QString::fromStdString(dir.File("base")),
                                               QString::fromStdString(dir.File("work")),
                                               QString::fromStdString(dir.File("tmp"))};
    };
    deps.debug_mode = [] { return false; };
    deps.show_error_toast = [](const std::string&) {};
    deps.restart_signal = &restart;
    deps.clock = &clock;
    service = std::make_unique<quarnvpncore::QuarnVPNCoreService>(
        std::make_unique<quarnvpncore::CoreInterfaceDesktop>(*library,
                                                             tarvex::testing::FreePort(), clock),
        std::move(deps));

    store = *core::preferences::PreferencesStore::Load(
        QString::fromStdString(dir.File("base/preferences.json")));
    options = std::make_unique<features::settings::data::ConfigOptions>(store);
    option_repository = std::make_unique<features::settings::data::ConfigOptionRepository>(
        [this]() -> tarvex::Result<features::settings::model::TarvexConfigOption> {
          return options->TarvexConfigOptions();
        });
    ConnectionRepositoryDependencies repository_deps;
    repository_deps.core_service = service.get();
    repository_deps.config_option_repository = option_repository.get();
    repository_deps.profile_path_resolver =
        std::make_shared<features::profile::model::ProfilePathResolver>(
            QString::fromStdString(dir.File("base")));
    // Reads the current mode on each call, which is how a SetMode during a waiting reconnect
    // becomes visible to it.
    repository_deps.service_mode = [this] { return options->serviceMode().Read(); };
    repository_deps.warp_terms = &warp;
    repository = std::make_unique<ConnectionRepositoryImpl>(std::move(repository_deps));
  }
  ~ConnectionBench() {
    // Goes first because it holds plain pointers to the service, the option repository and the
    // terms.
    repository.reset();
    // As the guarded exit does: the bridge closed before the facade goes.
    service->PrepareForExit();
    (void)QCoro::waitFor(service->CloseBridge());
    service.reset();
    // Runs events left over from the teardown while the library, clock and folder still exist.
    QCoreApplication::processEvents();
  }

  // Replaces the whole script: an answer set earlier is gone unless it is repeated, and "{}"
  // clears them all.
  void Script(const std::string& json) { tarvex::testing::WriteText(dir.File("script.json"), json); }
  void SetMode(features::settings::model::ServiceMode mode) {
    options->serviceMode().Notifier().Update(mode);
  }
  // The calls the peer received, in order, each as {"method", "request", ...}.
  std::vector<QJsonObject> Records() const {
    std::vector<QJsonObject> out;
    // Read from disk on every call, so WaitUntil can poll it while the peer is still adding lines.
    const std::string text = tarvex::testing::ReadText(dir.File("record.jsonl"));
    for (const QString& line : QString::fromStdString(text).split('\n', Qt::SkipEmptyParts)) {
      // A line that does not parse, such as one only half written, becomes an empty object, whose
      // empty method name matches none of the names asked for.
      out.push_back(QJsonDocument::fromJson(line.toUtf8()).object());
    }
    return out;
  }
  // The method names among `of` that the peer received, in order.
  std::vector<std::string> Calls(const std::vector<std::string>& of = {"ChangeQuarnVPNSettings",
                                                                      "Start", "Restart",
                                                                      "Stop"}) const {
    std::vector<std::string> out;
    for (const QJsonObject& record : Records()) {
      const std::string method = record["method"].toString().toStdString();
      // Leaves out calls a test did not ask about, so exact comparisons are not upset by others
      // the service makes.
      if (std::find(of.begin(), of.end(), method) != of.end()) out.push_back(method);
    }
    return out;
  }
  int CallCount(const std::string& method) const {
    return static_cast<int>(Calls({method}).size());
  }
  // The requests of `method`, in order.
  std::vector<QJsonObject> Requests(const std::string& method) const {
    std::vector<QJsonObject> out;
    for (const QJsonObject& record : Records()) {
      if (record["method"].toString().toStdString() == method) {
        out.push_back(record["request"].toObject());
      }
    }
    return out;
  }
  // The settings JSON of the last ChangeQuarnVPNSettings.
  QJsonObject LastSettings() const {
    const auto requests = Requests("ChangeQuarnVPNSettings");
    // Nothing sent gives an empty object, which a test can check with isEmpty.
    if (requests.empty()) return {};
    // The settings travel as JSON text inside a string field of the request, so they are parsed a
    // second time here.
    return QJsonDocument::fromJson(requests.back()["quarnvpn_settings_json"].toString().toUtf8())
        .object();
  }

  // Members are destroyed in reverse order, so the log recorder and the temporary folder outlast
  // everything below that logs or uses files.
  app::testing::ScopedLogRecorder log;
  tarvex::testing::TempDir dir;
  std::unique_ptr<gen::QuarnVPNCoreNativeLibrary> library;
  std::unique_ptr<quarn_fake_core::FakeCore> fake;
  app::testing::ManualClock clock;
  quarnvpncore::CoreRestartSignal restart;
  std::unique_ptr<quarnvpncore::QuarnVPNCoreService> service;
  std::shared_ptr<core::preferences::PreferencesStore> store;
  std::unique_ptr<features::settings::data::ConfigOptions> options;
  std::unique_ptr<features::settings::data::ConfigOptionRepository> option_repository;
  ScriptedWarpTerms warp;
  // Not connected to the repository, which takes its profile as an argument; a test that needs a
  // source passes this one on itself.
  FakeActiveProfile active_profile;
  std::unique_ptr<ConnectionRepositoryImpl> repository;
};

}  // namespace app::infrastructure::vpn::testing
