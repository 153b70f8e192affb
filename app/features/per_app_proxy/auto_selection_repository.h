#pragma once

// The published per-region application lists: "proxy_<region>" (the applications that need the
// proxy there, for the include list) and "direct_<region>" (those that should go direct, for the
// exclude list) under a base address set at build time. A body holds one package name a line;
// lines are trimmed, blank ones dropped and repeats collapse. Logger
// "AutoSelectionRepositoryImpl".

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>
#include <set>
#include <string>

#include "app/core/db/tables.h"
#include "app/core/http_client/http_client.h"
#include "app/core/logger/logger.h"
#include "app/features/settings/model/option_enums.h"

namespace app::features::per_app_proxy {

enum class AutoSelectionResult { kSuccess, kFailure, kNotFound };

struct AutoSelectionDownload {
  std::optional<std::set<std::string>> packages;  // with kSuccess only
  AutoSelectionResult result = AutoSelectionResult::kFailure;
};

class AutoSelectionRepository {
 public:
  virtual ~AutoSelectionRepository() = default;
  virtual QCoro::Task<AutoSelectionDownload> getByAppProxyMode(core::db::AppProxyMode mode,
                                                               settings::model::Region region) = 0;
};

class AutoSelectionRepositoryImpl : public AutoSelectionRepository,
                                    public core::logger::InfraLogger {
 public:
  // The build's list repository.
  static QString DefaultBaseUrl();

  // `base_url` ends with "/"; the client must outlive this.
  AutoSelectionRepositoryImpl(core::http_client::DioHttpClient& http,
                              QString base_url = DefaultBaseUrl());

  // AutoSelectionRepository implementation.
  QCoro::Task<AutoSelectionDownload> getByAppProxyMode(core::db::AppProxyMode mode,
                                                       settings::model::Region region) override;

  // The address of a list.
  QString GenUrl(core::db::AppProxyMode mode, settings::model::Region region) const;
  static std::set<std::string> ParseToListOfString(const QString& body);

 private:
  AutoSelectionDownload Outcome(const core::http_client::HttpResult& result,
                                settings::model::Region region) const;

  core::http_client::DioHttpClient& http_;
  QString base_url_;
};

}  // namespace app::features::per_app_proxy
