/*
 * Turns profile entities into database rows and back, and runs the lookups, writes and live
 * watches over them. Reads pass a `Filter` built by `Where` to `First` or straight to a watch, and
 * rows come back raw; the caller, as `ActiveProfile::Start` does, converts them with
 * `ProfileEntryMapper`. Writes go the other way: a companion from `ProfileEntityMapper` enters
 * `insert` or `edit`, which runs its statements on the transaction's own handle. The two live
 * classes sit on top of the data-access object's watches, borrow it by reference and give their
 * watch back when destroyed, so it has to outlive them.
 */
#include "app/features/profile/data/profile_dao.h"

#include <QRandomGenerator>

#include <set>

#include <nlohmann/json.hpp>

namespace app::features::profile::data {
namespace {

using core::db::Filter;
using core::db::ProfileType;
using core::db::SqlValue;
using model::LocalProfileEntity;
using model::RemoteProfileEntity;

// Keeps three outcomes apart: a null column gives no headers, "{}" gives an empty set, and
// anything that is not an object of strings is an error.
tarvex::Result<std::optional<model::Headers>> HeadersFrom(const std::optional<std::string>& text) {
  if (!text) return std::optional<model::Headers>();
  // With exceptions off, malformed text yields a discarded value. That is not an object either, so
  // the check below covers both bad syntax and a wrong type such as "1".
  auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return tarvex::Error::New("populated headers are not a JSON object");
  model::Headers headers;
  for (auto it = json.begin(); it != json.end(); ++it) {
    if (!it->is_string()) {
      return tarvex::Error::New("populated header \"" + it.key() + "\" is not a string");
    }
    headers[it.key()] = it->get<std::string>();
  }
  return std::optional<model::Headers>(std::move(headers));
}

// The inverse of `HeadersFrom`: absent headers stay null while an empty set becomes "{}", so the
// difference survives a round trip. The ordered JSON type writes keys in the order the headers
// iterate instead of sorting them.
std::optional<std::string> HeadersText(const std::optional<model::Headers>& headers) {
  if (!headers) return std::nullopt;
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& [key, value] : *headers) json[key] = value;
  return json.dump();
}

std::optional<std::string> OverrideText(const std::optional<model::UserOverride>& value) {
  if (!value) return std::nullopt;
  return value->ToStr();
}

// The columns both kinds write on insert and on edit.
template <class P>
void PutCommon(ProfileEntriesCompanion& row, const P& p) {
  // Each field is assigned even when the profile's value is empty, so an edit passes on a removed
  // header set or override too.
  row.name = p.name;
  row.last_update = p.last_update;
  row.populated_headers = HeadersText(p.populated_headers);
  row.profile_override = p.profile_override;
  row.user_override = OverrideText(p.user_override);
}

// Fills the columns that exist for remote profiles only. Without `options` or `sub_info` the
// matching columns are assigned empty optionals, not skipped. The URL is left out because this
// also serves edits; `ToInsertEntry` sets it itself.
void PutRemote(ProfileEntriesCompanion& row, const RemoteProfileEntity& p) {
  row.update_interval = p.options ? std::optional<std::chrono::duration<double>>(
                                        p.options->update_interval)
                                  : std::nullopt;
  const auto& s = p.sub_info;
  row.upload = s ? std::optional<int64_t>(s->upload) : std::nullopt;
  row.download = s ? std::optional<int64_t>(s->download) : std::nullopt;
  row.total = s ? std::optional<int64_t>(s->total) : std::nullopt;
  row.expire = s ? std::optional<QDateTime>(s->expire) : std::nullopt;
  row.web_page_url = s ? s->web_page_url : std::nullopt;
  row.support_url = s ? s->support_url : std::nullopt;
}

// `text` as a LIKE pattern that matches only itself, with "\" as the escape character.
std::string LikeLiteral(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The escape character has to be escaped as well, or a backslash in the text would swallow the
    // character after it. For example "a_c" becomes "a\_c", which no longer matches "abc".
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Reduces a query to its first row: a database error is passed on, and no match is a success
// holding an empty optional. Callers therefore check `ok()` first and the inner optional second.
QCoro::Task<tarvex::Result<std::optional<ProfileEntry>>> First(core::db::Db& db, Filter filter) {
  auto rows = co_await db.SelectProfiles(std::move(filter));
  if (!rows.ok()) co_return rows.error();
  if (rows->empty()) co_return std::optional<ProfileEntry>();
  co_return std::optional<ProfileEntry>(std::move(rows->front()));
}

// The filters of the queries, as pointers: GCC 12 cannot keep a string literal in a
// coroutine frame.
constexpr const char* kIdFirst = "\"id\" = ? LIMIT 1";
constexpr const char* kNameFirst = "\"name\" = ? LIMIT 1";
// The doubled backslash is C++ escaping; SQL sees a single one, the same character that
// `LikeLiteral` puts in front of wildcards.
constexpr const char* kUrlFirst = "\"url\" LIKE ? ESCAPE '\\' LIMIT 1";
constexpr const char* kActiveFirst = "\"active\" = 1 LIMIT 1";
constexpr const char* kOtherIds = "\"id\" != ?";
constexpr const char* kId = "\"id\" = ?";

constexpr const char* kCountSql = "SELECT COUNT(\"id\") AS n FROM \"profile_entries\";";

std::set<std::string> ProfileTables() { return {"profile_entries"}; }

// Built outside the coroutines: GCC 12 cannot keep an aggregate or initializer list built
// from literals in a coroutine frame.
Filter Where(std::string where, std::optional<SqlValue> param = std::nullopt,
             std::string order_by = {}) {
  Filter filter;
  filter.where = std::move(where);
  // Parameters fill the "?" marks by position, so a clause without one, such as `kActiveFirst`, is
  // passed none.
  if (param) filter.params.push_back(std::move(*param));
  filter.order_by = std::move(order_by);
  return filter;
}

// A row with just the active flag set, so that an update with it leaves the other columns alone.
// Paired with an empty `Filter` it reaches each row of the table.
ProfileEntriesCompanion OnlyActive(bool active) {
  ProfileEntriesCompanion row;
  row.active = active;
  return row;
}

}  // namespace

// Parses the text columns first, so a broken one fails local and remote rows alike, before the
// type is looked at. The URL is demanded of remote rows only; a local row's URL and usage columns
// are ignored.
tarvex::Result<ProfileEntity> ProfileEntryMapper::ToEntity(const ProfileEntry& row) {
  auto headers = HeadersFrom(row.populated_headers);
  if (!headers.ok()) return headers.error();
  std::optional<model::UserOverride> user_override;
  if (row.user_override) {
    auto parsed = model::UserOverride::FromStr(*row.user_override);
    if (!parsed.ok()) return parsed.error();
    user_override = std::move(*parsed);
  }
  if (row.type == ProfileType::kLocal) {
    LocalProfileEntity p;
    p.id = row.id;
    p.active = row.active;
    p.name = row.name;
    p.last_update = row.last_update;
    p.populated_headers = std::move(*headers);
    p.profile_override = row.profile_override;
    p.user_override = std::move(user_override);
    return ProfileEntity(std::move(p));
  }
  if (!row.url) return tarvex::Error::New("remote profile " + row.id + " has no url");
  RemoteProfileEntity p;
  p.id = row.id;
  p.active = row.active;
  p.name = row.name;
  p.url = *row.url;
  p.last_update = row.last_update;
  if (row.update_interval) p.options = model::ProfileOptions{*row.update_interval};
  // Subscription info needs all four usage values. If one is null, say `expire`, the whole block
  // is dropped, including the two page links, and the profile still loads.
  if (row.upload && row.download && row.total && row.expire) {
    p.sub_info = model::SubscriptionInfo{*row.upload,      *row.download,    *row.total,
                                         *row.expire,      row.web_page_url, row.support_url};
  }
  p.populated_headers = std::move(*headers);
  p.profile_override = row.profile_override;
  p.user_override = std::move(user_override);
  return ProfileEntity(std::move(p));
}

ProfileEntriesCompanion ProfileEntityMapper::ToInsertEntry(const ProfileEntity& profile) {
  ProfileEntriesCompanion row;
  if (const auto* r = std::get_if<RemoteProfileEntity>(&profile)) {
    // `Insert` replaces the whole row, so it has to come before the other assignments.
    row = ProfileEntriesCompanion::Insert(r->id, ProfileType::kRemote, r->active, r->name,
                                          r->last_update);
    row.url = std::optional<std::string>(r->url);
    PutCommon(row, *r);
    PutRemote(row, *r);
  } else {
    const auto& l = std::get<LocalProfileEntity>(profile);
    row = ProfileEntriesCompanion::Insert(l.id, ProfileType::kLocal, l.active, l.name,
                                          l.last_update);
    PutCommon(row, l);
  }
  return row;
}

ProfileEntriesCompanion ProfileEntityMapper::ToUpdateEntry(const ProfileEntity& profile) {
  ProfileEntriesCompanion row;
  // Both kinds share this step. For a local profile it is the only one, which leaves the remote
  // columns unassigned.
  std::visit([&row](const auto& p) { PutCommon(row, p); }, profile);
  if (const auto* r = std::get_if<RemoteProfileEntity>(&profile)) PutRemote(row, *r);
  return row;
}

ProfileDao::ProfileDao(core::db::Db& db, DigitSource digits)
    : InfraLogger("ProfileDao"), db_(db), digits_(std::move(digits)) {
  // The upper bound is exclusive, giving 0 to 8. A replacement source must also return a single
  // digit, since `InsertInTransaction` adds it to '0' to form one character.
  if (!digits_) digits_ = [] { return static_cast<int>(QRandomGenerator::global()->bounded(9)); };
}

QCoro::Task<tarvex::Result<std::optional<ProfileEntry>>> ProfileDao::getById(std::string id) {
  co_return co_await First(db_, Where(kIdFirst, SqlValue(std::move(id))));
}

QCoro::Task<tarvex::Result<std::optional<ProfileEntry>>> ProfileDao::getByName(std::string name) {
  co_return co_await First(db_, Where(kNameFirst, SqlValue(std::move(name))));
}

QCoro::Task<tarvex::Result<std::optional<ProfileEntry>>> ProfileDao::getByUrl(std::string url) {
  // The surrounding "%" make this a substring search. An empty `url` turns into "%%" and matches
  // the first row that has a URL.
  co_return co_await First(db_, Where(kUrlFirst, SqlValue("%" + LikeLiteral(url) + "%")));
}

QCoro::Task<int> ProfileDao::watchAll(ProfilesSort sort, SortMode mode, RowsListener listener) {
  auto now = core::db::DateTimeToSql(QDateTime::currentDateTimeUtc());
  // The usable test is true when used traffic divided by `total` is below 1 and `expire` is not
  // past. The division is on integers: 9 of 10 gives 0 and passes, 10 of 10 gives 1 and fails. A
  // null column or a zero `total` makes the comparison null, which COALESCE counts as usable.
  std::string order =
      "\"active\" DESC, (COALESCE((\"download\" + \"upload\") / \"total\" < 1, 1) AND "
      "COALESCE(NOT (\"expire\" <= ?), 1)) DESC, ";
  // Column and direction cannot be bound as parameters, so they are picked from fixed strings.
  order += sort == ProfilesSort::kName ? "\"name\"" : "\"last_update\"";
  order += mode == SortMode::kAscending ? " ASC" : " DESC";
  // The clause is empty, so the single parameter fills the "?" inside the ordering.
  return db_.WatchProfiles(Where(std::string(), SqlValue(now.ok() ? *now : std::string()), order),
                           std::move(listener));
}

QCoro::Task<int> ProfileDao::watchActiveProfile(
    std::function<void(const tarvex::Result<std::optional<ProfileEntry>>&)> listener) {
  // The outer optional says whether a value has been delivered, the inner one whether it held a
  // row. This lets an initial "no active profile" through once. The state is shared because the
  // lambda's own captures are const.
  auto last = std::make_shared<std::optional<std::optional<ProfileEntry>>>();
  return db_.WatchProfiles(
      Where(kActiveFirst),
      [listener = std::move(listener), last](const tarvex::Result<std::vector<ProfileEntry>>& rows) {
        if (!rows.ok()) {
          // Forgetting the last value means the first good result after an error is delivered even
          // if it equals the one before it.
          last->reset();
          listener(rows.error());
          return;
        }
        std::optional<ProfileEntry> first;
        if (!rows->empty()) first = rows->front();
        if (*last && **last == first) return;
        *last = first;
        listener(first);
      });
}

QCoro::Task<int> ProfileDao::watchProfilesCount(
    std::function<void(const tarvex::Result<int64_t>&)> listener) {
  auto last = std::make_shared<std::optional<int64_t>>();
  return db_.Watch(
      ProfileTables(), kCountSql, std::vector<SqlValue>(),
      [listener = std::move(listener), last](const tarvex::Result<core::db::SqlRows>& rows) {
        if (!rows.ok()) {
          last->reset();
          listener(rows.error());
          return;
        }
        int64_t count = 0;
        if (!rows->rows.empty() && !rows->rows[0].empty()) {
          if (const auto* n = std::get_if<int64_t>(&rows->rows[0][0])) count = *n;
        }
        // An empty `last` equals no number, so the first count is delivered even when it is 0.
        if (*last == count) return;
        *last = count;
        listener(count);
      });
}

// The writes are plain functions handing the database a lambda that starts a member coroutine
// with its arguments copied into its frame: GCC 12 destroys a lambda temporary of a co_await
// expression twice.
QCoro::Task<tarvex::Status> ProfileDao::insert(ProfileEntriesCompanion entry) {
  // The lambda keeps `this`, so the object must live until the returned task has finished.
  return db_.Transaction(
      [this, entry](core::db::Db& tx) { return InsertInTransaction(tx, entry); });
}

QCoro::Task<tarvex::Status> ProfileDao::InsertInTransaction(core::db::Db& tx,
                                                            ProfileEntriesCompanion row) {
  {
    // Clearing comes before the insert, so the new row's own flag is untouched. Both share the
    // transaction, so a failed insert does not leave the table without its active row.
    if (row.active.present() && row.active.value()) {
      auto cleared = co_await tx.UpdateProfiles(OnlyActive(false), Filter());
      if (!cleared.ok()) co_return cleared.error();
    }
    std::string name = row.name.present() ? row.name.value() : std::string();
    // Digits pile up until the name is free: "Home" may become "Home3", and if that is taken too,
    // "Home35". The lookup uses `tx`, so the name is checked in the same transaction that inserts
    // it.
    while (true) {
      auto taken = co_await First(tx, Where(kNameFirst, SqlValue(name)));
      if (!taken.ok()) co_return taken.error();
      if (!*taken) break;
      name += static_cast<char>('0' + digits_());
    }
    row.name = name;
    co_return co_await tx.InsertProfile(row);
  }
}

QCoro::Task<tarvex::Status> ProfileDao::edit(std::string id, ProfileEntriesCompanion entry) {
  return db_.Transaction(
      [this, id, entry](core::db::Db& tx) { return EditInTransaction(tx, id, entry); });
}

QCoro::Task<tarvex::Status> ProfileDao::EditInTransaction(core::db::Db& tx, std::string id,
                                                          ProfileEntriesCompanion entry) {
  {
    // Looked up before any flag is cleared; otherwise activating a missing id would switch off the
    // current profile and put none in its place.
    auto existing = co_await First(tx, Where(kIdFirst, SqlValue(id)));
    if (!existing.ok()) co_return existing.error();
    if (!*existing) {
      logger().Info("profile with id : [" + id + "] deleted");
      co_return tarvex::Status();
    }
    if (entry.active.present() && entry.active.value()) {
      auto cleared = co_await tx.UpdateProfiles(OnlyActive(false), Filter());
      if (!cleared.ok()) co_return cleared.error();
    }
    auto updated = co_await tx.UpdateProfiles(entry, Where(kId, SqlValue(id)));
    if (!updated.ok()) co_return updated.error();
    co_return tarvex::Status();
  }
}

QCoro::Task<tarvex::Status> ProfileDao::deleteById(std::string id, bool was_active) {
  return db_.Transaction([this, id, was_active](core::db::Db& tx) {
    return DeleteInTransaction(tx, id, was_active);
  });
}

QCoro::Task<tarvex::Status> ProfileDao::DeleteInTransaction(core::db::Db& tx, std::string id,
                                                            bool was_active) {
  {
    auto deleted = co_await tx.DeleteProfiles(Where(kId, SqlValue(id)));
    if (!deleted.ok()) co_return deleted.error();
    // The caller's `was_active` decides here, as the row's own flag is not read. It has to agree
    // with the table for one profile to stay active.
    if (!was_active) co_return tarvex::Status();
    // No ordering is given, so callers should not count on which of the remaining profiles is
    // picked.
    auto rest = co_await tx.SelectProfiles(Where(kOtherIds, SqlValue(id)));
    if (!rest.ok()) co_return rest.error();
    if (rest->empty()) co_return tarvex::Status();
    auto updated = co_await tx.UpdateProfiles(
        OnlyActive(true), Where(kId, SqlValue(rest->front().id)));
    if (!updated.ok()) co_return updated.error();
    co_return tarvex::Status();
  }
}

ActiveProfile::~ActiveProfile() {
  // The watch's callback holds `this`, so it must be ended before the object goes. The id stays at
  // -1 until `Start` has finished.
  if (watch_ >= 0) dao_.Unwatch(watch_);
}

QCoro::Task<void> ActiveProfile::Start() {
  logger().Debug("watching active profile");
  // The listener is made outside the co_await expression (see above).
  auto watch = dao_.watchActiveProfile(
      [this](const tarvex::Result<std::optional<ProfileEntry>>& row) {
        if (!row.ok()) {
          state_ = row.error();
        } else if (!*row) {
          state_ = std::optional<ProfileEntity>();
        } else {
          auto entity = ProfileEntryMapper::ToEntity(**row);
          if (entity.ok()) {
            state_ = std::optional<ProfileEntity>(std::move(*entity));
          } else {
            state_ = entity.error();
          }
        }
        // Runs after `state_` is set, so a listener sees the same value through `state()`. A
        // listener must not call `Listen` from here, since growing the vector would break this
        // loop.
        for (auto& listener : listeners_) listener(state_);
      });
  watch_ = co_await std::move(watch);
}

HasAnyProfile::~HasAnyProfile() {
  if (watch_ >= 0) dao_.Unwatch(watch_);
}

QCoro::Task<void> HasAnyProfile::Start(std::function<void(bool)> listener) {
  auto watch = dao_.watchProfilesCount(
      [this, listener = std::move(listener)](const tarvex::Result<int64_t>& count) {
        // An error keeps the last known answer and is not reported.
        if (!count.ok()) return;
        const bool any = *count != 0;
        // Counts shrink to zero or not zero: going from 1 to 2 profiles is silent, going from 1 to
        // 0 is heard.
        if (last_ == any) return;
        last_ = any;
        listener(any);
      });
  watch_ = co_await std::move(watch);
}

}  // namespace app::features::profile::data
