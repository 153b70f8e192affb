#include "app/features/profile/add/profile_actions.h"

#include <QScopeGuard>

#include "app/utils/async_event.h"

namespace app::features::profile::add {

QCoro::Task<data::ProfileStatus> RepositoryActions::addLocal(std::string content) {
  co_return co_await repository_.addLocal(std::move(content));
}

QCoro::Task<data::ProfileStatus> RepositoryActions::upsertRemote(
    std::string url, std::optional<model::UserOverride> user_override,
    std::shared_ptr<core::http_client::CancelToken> cancel) {
  co_return co_await repository_.upsertRemote(std::move(url), std::move(user_override),
                                              std::move(cancel));
}

QCoro::Task<data::ProfileResult<std::vector<model::ProfileEntity>>>
RepositoryActions::firstList() {
  using List = data::ProfileResult<std::vector<model::ProfileEntity>>;
  // The list lives in this frame and the listener only points at it: the watch ends here,
  // whether the list came or the task was dropped, so the listener never outlives the frame.
  std::optional<List> first;
  utils::AsyncEvent arrived;
  int id = -1;
  auto unwatch = qScopeGuard([this, &id] {
    if (id >= 0) repository_.Unwatch(id);
  });
  id = co_await repository_.watchAll(data::ProfilesSort::kLastUpdate, data::SortMode::kAscending,
                                     [&first, &arrived](const List& list) {
                                       if (first) return;
                                       first = list;
                                       arrived.Set();
                                     });
  co_await arrived.Wait();
  co_return std::move(*first);
}

}  // namespace app::features::profile::add
