/*
 * Fetches one region's package list over HTTP and turns the reply into an `AutoSelectionDownload`.
 * `getByAppProxyMode` builds the address, awaits the client and hands the result to `Outcome`,
 * which logs a failure and reports it as a value without packages. A list that does not exist is
 * told apart from the other failures.
 */
#include "app/features/per_app_proxy/auto_selection_repository.h"

namespace app::features::per_app_proxy {

QString AutoSelectionRepositoryImpl::DefaultBaseUrl() {
  // The macro must expand to a string literal, as `QStringLiteral` builds its data at compile
  // time.
  return QStringLiteral(QUARN_PER_APP_LIST_URL);
}

AutoSelectionRepositoryImpl::AutoSelectionRepositoryImpl(core::http_client::DioHttpClient& http,
                                                         QString base_url)
    : InfraLogger("AutoSelectionRepositoryImpl"), http_(http), base_url_(std::move(base_url)) {}

QString AutoSelectionRepositoryImpl::GenUrl(core::db::AppProxyMode mode,
                                            settings::model::Region region) const {
  const QString prefix = mode == core::db::AppProxyMode::kInclude ? QStringLiteral("proxy_")
                                                                  : QStringLiteral("direct_");
  // The parts are joined with no separator, so the base address has to bring its own final slash.
  return base_url_ + prefix + QString::fromStdString(settings::model::NameOf(region));
}

std::set<std::string> AutoSelectionRepositoryImpl::ParseToListOfString(const QString& body) {
  std::set<std::string> packages;
  for (const auto& line : body.split(QLatin1Char('\n'))) {
    // Trimming also drops the carriage return of a body with CRLF line ends.
    const QString name = line.trimmed();
    if (!name.isEmpty()) packages.insert(name.toStdString());
  }
  return packages;
}

QCoro::Task<AutoSelectionDownload> AutoSelectionRepositoryImpl::getByAppProxyMode(
    core::db::AppProxyMode mode, settings::model::Region region) {
  const auto result = co_await http_.Get(GenUrl(mode, region));
  co_return Outcome(result, region);
}

AutoSelectionDownload AutoSelectionRepositoryImpl::Outcome(
    const core::http_client::HttpResult& result, settings::model::Region region) const {
  using core::http_client::HttpFailureKind;
  if (result.ok()) {
    const auto& response = result.response();
    // A success for the client is not enough: 200 is the one status taken as a list.
    if (response.status != 200) {
      logger().Error("Auto selection failed. status code : " + std::to_string(response.status));
      return {std::nullopt, AutoSelectionResult::kFailure};
    }
    const auto* text = std::get_if<QString>(&response.body);
    if (!text) {
      logger().Error("Failed to fetch auto selection with unexpected error",
                     std::string("the list is not plain text"));
      return {std::nullopt, AutoSelectionResult::kFailure};
    }
    // An empty body is still a success, with an empty set rather than no set.
    return {ParseToListOfString(*text), AutoSelectionResult::kSuccess};
  }
  const auto& failure = result.failure();
  // A failure may carry no response, so that is checked before the status is read.
  if (failure.kind == HttpFailureKind::kBadResponse && failure.response &&
      failure.response->status == 404) {
    logger().Error("Auto selection region not found. region : " + settings::model::NameOf(region),
                   failure.message);
    return {std::nullopt, AutoSelectionResult::kNotFound};
  }
  logger().Error("Failed to fetch auto selection", failure.message);
  return {std::nullopt, AutoSelectionResult::kFailure};
}

}  // namespace app::features::per_app_proxy
