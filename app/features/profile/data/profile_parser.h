#pragma once

// `ProfileParser` turns a subscription URL or a pasted text into the stored form of a profile:
// it downloads the subscription into a temporary file, replaces every nested subscription URL in
// the body by that URL's own body, collects the subscription headers from the response and from
// comment lines at the top of the body, and derives the profile's name, update interval, usage
// figures, provider links and option override from them. It writes no rows; the only files it
// changes are the temporary file it is given and short-lived files beside it.
//
// The nested downloads start as their lines arrive, while the body itself still downloads, and the
// expanded text is written while they run; a body of declared length, received in place, is
// written out as it arrives, each nested body going in as soon as the lines before it are out. The
// downloaded body and the nested bodies are held in memory (each below the cap) rather than in work
// files that would be read back once: the temporary file is written once, with the nested lines
// expanded. A pasted text's file is read into memory once, and header collection reads no more
// than its first ten lines.
//
// Outside input is bounded: a subscription or nested body above `kMaxBodyBytes` is refused, and a
// nested URL may not point at a link-local address, nor at a loopback one unless the subscription
// itself comes from a loopback host, so that a remote body cannot make the app call local
// services.
//
// Stateless between calls; one instance serves all concurrent adds and updates. UI thread only.

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/db/tables.h"
#include "app/core/http_client/http_client.h"
#include "app/core/logger/logger.h"
#include "app/features/profile/model/profile_entity.h"
#include "app/features/settings/model/tarvex_config_option.h"
#include "tarvex/common/error.h"

namespace app::features::profile::data {

using model::ProfileFailure;

// A failure of a profile operation or its value.
template <class T>
using ProfileResult = std::variant<ProfileFailure, T>;
// A failure of a profile operation, or none on success.
using ProfileStatus = std::optional<ProfileFailure>;

// The response headers of a subscription download: each lower-cased name with its single value,
// or with the list of its values when it arrived more than once.
using ResponseHeaders = std::map<std::string, std::variant<std::string, std::vector<std::string>>>;

class ProfileParser : public core::logger::InfraLogger {
 public:
  static constexpr int64_t kMaxBodyBytes = int64_t{32} << 20;
  static constexpr int kNestedWorkers = 4;
  static constexpr const char* kCancelMessage =
      "HTTP request for getting profile content canceled by user.";
  // The figures a subscription gives for "no limit".
  static constexpr int64_t kUnlimitedTotal = 920233720369;
  static constexpr int64_t kUnlimitedExpire = 92233720368;
  static constexpr int64_t kMaxExpireSeconds = 8'640'000'000'000;

  // `use_xray_core` reads the option that makes downloads announce the X variant of the agent.
  ProfileParser(core::http_client::DioHttpClient& http, std::function<bool()> use_xray_core);

  // Downloads `url` into `temp_path` and gives the insert form of a new active remote profile.
  QCoro::Task<ProfileResult<core::db::ProfileEntriesCompanion>> addRemote(
      std::shared_ptr<core::http_client::CancelToken> cancel, std::string id, QString temp_path,
      std::string url, std::optional<model::UserOverride> user_override);
  // Downloads the profile's own URL into `temp_path`; the update form of its refreshed state.
  QCoro::Task<ProfileResult<core::db::ProfileEntriesCompanion>> updateRemote(
      std::shared_ptr<core::http_client::CancelToken> cancel, model::RemoteProfileEntity profile,
      QString temp_path);
  // `temp_path` already holds `content`; the insert form of a new active local profile.
  QCoro::Task<ProfileResult<core::db::ProfileEntriesCompanion>> addLocal(std::string content,
                                                                         std::string id,
                                                                         QString temp_path);
  // No download and no header refresh: the update form from the stored headers and override.
  ProfileResult<core::db::ProfileEntriesCompanion> offlineUpdate(
      const model::ProfileEntity& profile, const QString& path) const;

  // The body's header lines (the first ten lines of its base64-decoded form) under the response
  // headers, kept only for the eight subscription keys with non-empty single values.
  static ProfileResult<model::Headers> populateHeaders(std::string_view content,
                                                       const ResponseHeaders* remote_headers);
  // The profile with name, last update, options, usage and override recomputed.
  static ProfileResult<model::ProfileEntity> parse(model::ProfileEntity profile,
                                                   const QString& path);
  // The display name of the content's protocol: "WireGuard", a share link's label, a scheme's
  // name or "Unknown".
  static std::string protocol(std::string_view content);
  // The options with the override laid over them, through the settings' own merge.
  static tarvex::Result<settings::model::Json> applyProfileOverride(
      settings::model::Json options, const std::optional<std::string>& override_text);
  // The text decoded as strict base64 (padding required, nothing outside the alphabet) and then
  // as UTF-8 when both succeed for the whole text; otherwise the text unchanged.
  static std::string safeDecodeBase64(std::string_view text);
  // The usage figures of a "subscription-userinfo" value; none when upload, download, total and
  // expire are not all given. Fails on a part without "=" or an expiry out of range.
  static tarvex::Result<std::optional<model::SubscriptionInfo>> parseSubscriptionInfo(
      std::string_view text);

 private:
  // The download with its nested lines expanded, and the collected headers.
  QCoro::Task<ProfileResult<model::Headers>> DownloadSubscription(
      std::shared_ptr<core::http_client::CancelToken> cancel, std::string url, QString temp_path);
  std::optional<QString> UserAgent() const;
  // Nested downloads started while the subscription body still arrives.
  struct EarlyNested;
  // Replaces each nested URL line of the file by that URL's body, four downloads at a time,
  // taking over the downloads started early; none of those is left running or on disk after.
  // With `downloaded`, the text is that body rather than the file's, and the file ends up
  // holding either the expanded text or, when the expansion fails, the body as downloaded.
  QCoro::Task<tarvex::Status> ExpandRemoteLinesInParallel(
      QString path, std::shared_ptr<core::http_client::CancelToken> cancel, bool allow_loopback,
      EarlyNested* early = nullptr, const QByteArray* downloaded = nullptr);
  QCoro::Task<tarvex::Status> ExpandLines(QString path,
                                          std::shared_ptr<core::http_client::CancelToken> cancel,
                                          bool allow_loopback, EarlyNested* early,
                                          const QByteArray* downloaded);
  struct Expansion;
  QCoro::Task<void> ExpandWorker(Expansion& expansion);
  // The body's lines as they arrive: each nested line whose address may be fetched is queued.
  void OnBodyPiece(EarlyNested& early, qint64 offset, const QByteArray& piece);
  // Starts queued early downloads while fewer than four run.
  void LaunchEarly(EarlyNested& early);
  // A nested download: its result and the body it brought.
  struct NestedFetch {
    core::http_client::HttpResult result;
    QByteArray body;
  };
  QCoro::Task<NestedFetch> EarlyDownload(EarlyNested& early, size_t index, QString url);
  // Begins the expansion with the first piece of a body received in place; drops it when a piece
  // is not in place.
  static void StartEarlyExpansion(EarlyNested& early, qint64 offset, const QByteArray& piece);
  // Ends that expansion (its work file goes) and lets go of the body's bytes it wrote from.
  static void DropEarlyExpansion(EarlyNested& early);
  // Cancels and waits for the early downloads no worker took.
  QCoro::Task<void> DropEarly(EarlyNested& early);
  // Writes the expansion's lines up to the first nested line whose body has not arrived yet.
  static void WriteReadyLines(Expansion& expansion);

  core::http_client::DioHttpClient& http_;
  std::function<bool()> use_xray_core_;
};

// Whether `host` (an address or a name) is this machine: "localhost" and its subdomains, loopback
// and unspecified addresses.
bool IsLoopbackHost(const QString& host);
// Whether `host` is a link-local address (169.254/16, fe80::/10).
bool IsLinkLocalHost(const QString& host);

}  // namespace app::features::profile::data
