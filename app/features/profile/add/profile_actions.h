#pragma once

// `ProfileActions`: what adding and updating profiles ask of the profile repository, and
// `RepositoryActions`, the same calls on the application's repository.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/http_client/http_client.h"
#include "app/features/profile/data/profile_repository.h"
#include "app/features/profile/model/profile_entity.h"

namespace app::features::profile::add {

class ProfileActions {
 public:
  virtual ~ProfileActions() = default;
  virtual QCoro::Task<data::ProfileStatus> addLocal(std::string content) = 0;
  virtual QCoro::Task<data::ProfileStatus> upsertRemote(
      std::string url, std::optional<model::UserOverride> user_override,
      std::shared_ptr<core::http_client::CancelToken> cancel) = 0;
  // The first list of the profile stream, in its default order.
  virtual QCoro::Task<data::ProfileResult<std::vector<model::ProfileEntity>>> firstList() = 0;
};

class RepositoryActions : public ProfileActions {
 public:
  explicit RepositoryActions(data::ProfileRepositoryImpl& repository) : repository_(repository) {}
  QCoro::Task<data::ProfileStatus> addLocal(std::string content) override;
  QCoro::Task<data::ProfileStatus> upsertRemote(
      std::string url, std::optional<model::UserOverride> user_override,
      std::shared_ptr<core::http_client::CancelToken> cancel) override;
  QCoro::Task<data::ProfileResult<std::vector<model::ProfileEntity>>> firstList() override;

 private:
  data::ProfileRepositoryImpl& repository_;
};

}  // namespace app::features::profile::add
