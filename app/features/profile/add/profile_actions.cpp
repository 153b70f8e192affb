#include "app/features/profile/add/profile_actions.h"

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
  struct First {
    std::optional<List> list;
    utils::AsyncEvent arrived;
  };
  auto first = std::make_shared<First>();
  const int id = co_await repository_.watchAll(
      data::ProfilesSort::kLastUpdate, data::SortMode::kAscending, [first](const List& list) {
        if (first->list) return;
        first->list = list;
        first->arrived.Set();
      });
  co_await first->arrived.Wait();
  repository_.Unwatch(id);
  co_return std::move(*first->list);
}

}  // namespace app::features::profile::add
