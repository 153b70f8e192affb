/*
 * Turns a fetched JSON document into list rows and passes a chosen row on to the manual add.
 * Load() fetches, FromJson() parses strictly, and SetList() stores the full list beside the part
 * for the user's region, which the model methods serve to views. Choose() asks for consent before
 * it calls AddManual(). Both coroutines can outlive the notifier while suspended, so they hold a
 * copy of a shared alive flag and test it before touching members again.
 */
#include "app/features/profile/add/free_profiles.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include "app/core/logger/logger_controller.h"
#include "app/features/profile/add/add_profile_notifier.h"

#ifndef QUARN_FREE_PROFILES_URL
// Takes effect only when the build defines no address. The value must be a string literal, because
// DocumentUrl() puts it through QStringLiteral.
#define QUARN_FREE_PROFILES_URL ""
#endif

namespace app::features::profile::add {
namespace {

using tarvex::Error;
using tarvex::Result;

// Strict reads: the key must be present with the JSON type.
Result<QJsonValue> Member(const QJsonObject& object, const char* key, QJsonValue::Type type,
                          const char* type_name) {
  // A missing key yields an Undefined value, so the one type comparison refuses absent keys as
  // well as wrong types.
  const QJsonValue value = object.value(QLatin1String(key));
  if (value.type() != type) {
    return Error::New(std::string("\"") + key + "\" must be " + type_name);
  }
  return value;
}

Result<QString> String(const QJsonObject& object, const char* key) {
  auto value = Member(object, key, QJsonValue::String, "a string");
  if (!value.ok()) return value.error();
  return value->toString();
}

// Takes the value rather than the object, so a caller can look at an optional key first; the key
// serves only the messages. An empty array is fine, while a single non-string item, as in ["a",
// 1], refuses the whole list.
Result<QStringList> Strings(const QJsonValue& value, const char* key) {
  if (!value.isArray()) return Error::New(std::string("\"") + key + "\" must be an array");
  QStringList out;
  for (const QJsonValue& item : value.toArray()) {
    if (!item.isString()) {
      return Error::New(std::string("\"") + key + "\" must hold strings only");
    }
    out.push_back(item.toString());
  }
  return out;
}

Result<QJsonObject> Object(const QJsonObject& object, const char* key) {
  auto value = Member(object, key, QJsonValue::Object, "an object");
  if (!value.ok()) return value.error();
  return value->toObject();
}

Result<StringByLocale> ReadStringByLocale(const QJsonObject& object, const char* key) {
  auto inner = Object(object, key);
  if (!inner.ok()) return inner.error();
  auto en = String(*inner, "en");
  auto fa = String(*inner, "fa");
  // Both languages are required. The inner error names only "en" or "fa", so the outer key is
  // wrapped around it; when both are bad, "en" is reported.
  if (!en.ok()) return Error::Wrap(key, en.error());
  if (!fa.ok()) return Error::Wrap(key, fa.error());
  return StringByLocale{*en, *fa};
}

Result<ListOfStringByLocale> ReadListByLocale(const QJsonObject& object, const char* key) {
  auto inner = Object(object, key);
  if (!inner.ok()) return inner.error();
  // An absent language arrives here as Undefined, which Strings() refuses as not being an array.
  auto en = Strings(inner->value(QLatin1String("en")), "en");
  auto fa = Strings(inner->value(QLatin1String("fa")), "fa");
  if (!en.ok()) return Error::Wrap(key, en.error());
  if (!fa.ok()) return Error::Wrap(key, fa.error());
  return ListOfStringByLocale{*en, *fa};
}

Result<FreeProfile> ReadProfile(const QJsonValue& json) {
  if (!json.isObject()) return Error::New("a profile must be an object");
  const QJsonObject object = json.toObject();
  FreeProfile profile;
  auto region = Strings(object.value(QLatin1String("region")), "region");
  if (!region.ok()) return region.error();
  profile.region = *region;
  auto title = ReadStringByLocale(object, "title");
  if (!title.ok()) return title.error();
  profile.title = *title;
  auto sublink = String(object, "sublink");
  if (!sublink.ok()) return sublink.error();
  profile.sublink = *sublink;
  auto tags = ReadListByLocale(object, "tags");
  if (!tags.ok()) return tags.error();
  profile.tags = *tags;
  auto consent = ReadStringByLocale(object, "consent");
  if (!consent.ok()) return consent.error();
  profile.consent = *consent;
  // The one optional key: absent and null both leave the field unset. An empty array is kept as a
  // set but empty list, which FreeProfileOverride() treats differently from an unset one.
  const QJsonValue features = object.value(QLatin1String("needed_features"));
  if (!features.isUndefined() && !features.isNull()) {
    auto list = Strings(features, "needed_features");
    if (!list.ok()) return list.error();
    profile.needed_features = *list;
  }
  return profile;
}

QJsonObject ToJson(const StringByLocale& text) {
  return QJsonObject{{"en", text.en}, {"fa", text.fa}};
}

QJsonObject ToJson(const ListOfStringByLocale& text) {
  return QJsonObject{{"en", QJsonArray::fromStringList(text.en)},
                     {"fa", QJsonArray::fromStringList(text.fa)}};
}

// Matches the bare code or the code with a separator, so "fa", "fa_IR" and "fa-IR" pass but "fao"
// does not. The comparison is case-sensitive.
bool IsPersian(const QString& locale) {
  return locale == QLatin1String("fa") || locale.startsWith(QLatin1String("fa_")) ||
         locale.startsWith(QLatin1String("fa-"));
}

}  // namespace

// One unreadable entry refuses the whole document, so callers get either the full list in document
// order or an error, never a partial list.
Result<FreeProfilesModel> FreeProfilesModel::FromJson(const QJsonValue& json) {
  if (!json.isObject()) return Error::New("the free profile document must be a JSON object");
  auto list = Member(json.toObject(), "profiles", QJsonValue::Array, "an array");
  if (!list.ok()) return list.error();
  FreeProfilesModel model;
  for (const QJsonValue& item : list->toArray()) {
    auto profile = ReadProfile(item);
    if (!profile.ok()) return profile.error();
    model.profiles.push_back(std::move(*profile));
  }
  return model;
}

QJsonValue FreeProfilesModel::ToJson() const {
  QJsonArray list;
  for (const auto& p : profiles) {
    // The add:: qualifier is needed because the member ToJson() hides the free overloads inside
    // this method. Unset features are written as null, which ReadProfile() reads back as unset, so
    // a round trip keeps the model equal.
    list.push_back(QJsonObject{
        {"region", QJsonArray::fromStringList(p.region)},
        {"title", add::ToJson(p.title)},
        {"sublink", p.sublink},
        {"tags", add::ToJson(p.tags)},
        {"consent", add::ToJson(p.consent)},
        {"needed_features", p.needed_features
                                ? QJsonValue(QJsonArray::fromStringList(*p.needed_features))
                                : QJsonValue(QJsonValue::Null)},
    });
  }
  return QJsonObject{{"profiles", list}};
}

std::vector<FreeProfile> FilterByRegion(const std::vector<FreeProfile>& profiles,
                                        const QString& region) {
  std::vector<FreeProfile> out;
  for (const auto& profile : profiles) {
    // Region names are compared whole and case-sensitively. With region "ir", entries with [] or
    // ["ir", "cn"] stay and one with ["cn"] goes.
    if (profile.region.isEmpty() || profile.region.contains(region)) out.push_back(profile);
  }
  return out;
}

QString Localized(const StringByLocale& text, const QString& locale) {
  return IsPersian(locale) ? text.fa : text.en;
}

QStringList Localized(const ListOfStringByLocale& text, const QString& locale) {
  return IsPersian(locale) ? text.fa : text.en;
}

model::UserOverride FreeProfileOverride(const FreeProfile& profile, const QString& locale) {
  model::UserOverride user_override;
  user_override.name = Localized(profile.title, locale).toStdString();
  user_override.update_interval = 12;
  // With a list present both switches get a definite value: ["fragment"] gives warp false and
  // fragment true. Without one they stay unset, so the override says nothing about them.
  if (profile.needed_features) {
    user_override.enable_warp = profile.needed_features->contains("warp_over_proxies");
    user_override.enable_fragment = profile.needed_features->contains("fragment");
  }
  return user_override;
}

bool IsOpenableLink(const QString& link) {
  const QUrl url(link, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  return url.isValid() && !url.host().isEmpty() &&
         (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

FreeProfilesNotifier::FreeProfilesNotifier(FreeProfilesDependencies dependencies, QObject* parent)
    : QAbstractListModel(parent), AppLogger("FreeProfilesNotifier"), deps_(std::move(dependencies)) {
  if (deps_.url.isEmpty()) deps_.url = DocumentUrl();
}

// Suspended coroutines share this flag through their own copies of the pointer, so they can still
// read it after the object is gone.
FreeProfilesNotifier::~FreeProfilesNotifier() { *alive_ = false; }

QString FreeProfilesNotifier::DocumentUrl() { return QStringLiteral(QUARN_FREE_PROFILES_URL); }

// Each call takes a new generation, so the latest one wins: if a second call starts while the
// first waits, the first resumes with 1 against 2 and leaves without touching the list. Earlier
// rows vanish at once, since the loading state carries no list.
QCoro::Task<void> FreeProfilesNotifier::Load() {
  const uint64_t generation = ++generation_;
  std::shared_ptr<bool> alive = alive_;
  SetList(QStringLiteral("loading"), std::nullopt);
  auto result = co_await deps_.client->Get(deps_.url);
  // The alive test must come first, because generation_ is a member and may be read only while the
  // object exists.
  if (!*alive || generation != generation_) co_return;
  if (!result.ok()) {
    logger().Warning("failed to fetch free profiles", result.failure().message);
    SetList(QStringLiteral("error"), std::nullopt);
    co_return;
  }
  const auto& response = result.response();
  // A response with another status, such as 204, counts as an empty list and not as an error, so
  // emptyText() gives the general message.
  if (response.status != 200) {
    SetList(QStringLiteral("data"), std::vector<FreeProfile>{});
    co_return;
  }
  QJsonValue json;
  // A body delivered as text is parsed here; otherwise it is taken as JSON the client has already
  // decoded. Both forms then go through the same strict reader.
  if (const auto* text = std::get_if<QString>(&response.body)) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
      logger().Warning("free profiles are no JSON object");
      SetList(QStringLiteral("error"), std::nullopt);
      co_return;
    }
    json = document.object();
  } else {
    json = std::get<QJsonValue>(response.body);
  }
  auto model = FreeProfilesModel::FromJson(json);
  if (!model.ok()) {
    logger().Warning("cannot read free profiles", model.error());
    SetList(QStringLiteral("error"), std::nullopt);
    co_return;
  }
  SetList(QStringLiteral("data"), std::move(model->profiles));
}

QCoro::Task<void> FreeProfilesNotifier::Choose(int row) {
  if (row < 0 || row >= static_cast<int>(filtered_.size())) co_return;
  // Copied, since a reload or refilter during the dialog may replace filtered_ and would leave a
  // reference dangling. The locale is also read once, so the added name matches the title shown in
  // the dialog.
  const FreeProfile profile = filtered_[static_cast<size_t>(row)];
  const QString locale = deps_.locale ? deps_.locale() : QString();
  std::shared_ptr<bool> alive = alive_;
  // Without a consent callback the answer is no, so nothing is added unasked.
  const bool agreed = deps_.show_consent ? co_await deps_.show_consent(
                                               Localized(profile.title, locale),
                                               Localized(profile.consent, locale))
                                         : false;
  if (!*alive || !agreed || !deps_.add) co_return;
  co_await deps_.add->AddManual(profile.sublink, FreeProfileOverride(profile, locale));
}

// The two lower-case methods let QML start the coroutines without waiting for them.
void FreeProfilesNotifier::load() { core::logger::RunDetached(Load()); }
void FreeProfilesNotifier::choose(int row) { core::logger::RunDetached(Choose(row)); }

// Works on the stored list without a new fetch. SetList() takes its arguments by value, so passing
// the members hands it copies.
void FreeProfilesNotifier::refilter() { SetList(status_, all_); }

int FreeProfilesNotifier::columns(double width) const {
  // The width limit is exclusive: 457 gives two columns and 456 gives one. A single entry keeps
  // one column at any width.
  return width > 456 && filtered_.size() >= 2 ? 2 : 1;
}

QString FreeProfilesNotifier::emptyText() const {
  const auto& texts = deps_.translations->pages().profiles();
  // No list or an empty one gets the general message; a list with entries gets the one naming the
  // region. The filtered rows are not consulted, so the text fits only while the row count is
  // zero.
  if (!all_ || all_->empty()) return texts.freeSubNotFound();
  return texts.freeSubNotFoundForRegion(deps_.region ? deps_.region() : QString());
}

// The status and both lists change only here, inside one model reset, so views never see rows from
// one list with the count of another. The signal follows the reset, so bindings on the properties
// read the new state. The unfiltered list is kept for refilter().
void FreeProfilesNotifier::SetList(QString status, std::optional<std::vector<FreeProfile>> all) {
  beginResetModel();
  status_ = std::move(status);
  all_ = std::move(all);
  filtered_ = all_ ? FilterByRegion(*all_, deps_.region ? deps_.region() : QString())
                   : std::vector<FreeProfile>{};
  endResetModel();
  emit changed();
}

int FreeProfilesNotifier::rowCount(const QModelIndex& parent) const {
  // The list is flat, so a valid parent, meaning a row, has no children.
  return parent.isValid() ? 0 : static_cast<int>(filtered_.size());
}

QVariant FreeProfilesNotifier::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(filtered_.size())) return {};
  const FreeProfile& p = filtered_[static_cast<size_t>(index.row())];
  // The locale is asked on every read, so no localized text is cached; a reset such as refilter()
  // makes views read it again.
  const QString locale = deps_.locale ? deps_.locale() : QString();
  switch (role) {
    case kTitleRole: return Localized(p.title, locale);
    case kTagsRole: return Localized(p.tags, locale).join(QStringLiteral(" \u00b7 "));
    // True for an empty feature list too, since it tells only whether the key held a list.
    case kHasFeaturesRole: return p.needed_features.has_value();
    case kWarpRole:
      return p.needed_features && p.needed_features->contains("warp_over_proxies");
    case kFragmentRole: return p.needed_features && p.needed_features->contains("fragment");
    default: return {};
  }
}

// QML delegates bind to these names, so renaming one here means changing the delegates as well.
QHash<int, QByteArray> FreeProfilesNotifier::roleNames() const {
  return {{kTitleRole, "title"}, {kTagsRole, "tags"}, {kHasFeaturesRole, "hasFeatures"},
          {kWarpRole, "warp"}, {kFragmentRole, "fragment"}};
}

}  // namespace app::features::profile::add
