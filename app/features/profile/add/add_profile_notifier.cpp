/*
 * Turns a pasted, external or manually entered text into one profile add and publishes its
 * progress as a state. The three coroutine entry points return at once while that state is
 * loading; the external one awaits the user's answer and then continues as a pasted text. Run
 * awaits the add itself and hands the result to Finish, which passes failures on to Fail. Two
 * values guard what happens after an await: alive_ tells a resumed coroutine whether the object
 * still exists, and generation_ whether Dispose ran in the meantime.
 */
#include "app/features/profile/add/add_profile_notifier.h"

#include <QUrl>

#include "app/core/logger/logger_controller.h"
#include "app/features/profile/add/link_parser/link_parser.h"
#include "app/features/profile/add/profile_failure_presentation.h"
#include "app/features/profile/data/profile_parser.h"

namespace app::features::profile::add {
namespace {

using core::notification::PresentedError;
using link_parser::LinkParser;
using model::ProfileFailure;
using model::UserOverride;

constexpr auto kKeepAlive = std::chrono::seconds(60);

// The link's host as the confirmation names it: the server its subscription is fetched from.
QString HostOf(const QString& url) {
  const QUrl parsed(url);
  // A text in which QUrl finds no host is shown whole, so the user still sees what is to be added.
  return parsed.host().isEmpty() ? url : parsed.host();
}

}  // namespace

// The clock is read from deps_, as the parameter has been moved from by then; this relies on deps_
// being declared before keep_alive_.
AddProfileNotifier::AddProfileNotifier(AddProfileDependencies dependencies, QObject* parent)
    : QObject(parent),
      AppLogger("AddProfileNotifier"),
      deps_(std::move(dependencies)),
      keep_alive_(kKeepAlive, [this] { Dispose(); },
                  deps_.clock ? *deps_.clock : utils::Clock::System()) {}

// Suspended coroutines hold their own reference to the flag, so clearing it first makes them
// return without touching members, even if the cancellation in Dispose resumes one at once.
// Dispose still emits stateChanged here when the state was not idle.
AddProfileNotifier::~AddProfileNotifier() {
  *alive_ = false;
  keep_alive_.Dispose();
  Dispose();
}

QString AddProfileNotifier::stateName() const {
  switch (state_) {
    case State::kIdle: return QStringLiteral("idle");
    case State::kLoading: return QStringLiteral("loading");
    case State::kSuccess: return QStringLiteral("success");
    case State::kError: return QStringLiteral("error");
  }
  return {};
}

QCoro::Task<void> AddProfileNotifier::AddClipboard(QString text) {
  if (loading()) co_return;
  // Set before the first suspension: QCoro tasks run as soon as they are called, so a second call
  // finds loading and drops its text instead of queueing it.
  SetState(State::kLoading);
  auto link = LinkParser::parse(text);
  // The parse has three outcomes: an error ends the add here, a link becomes a remote profile, and
  // success without a link falls through to the local add.
  if (!link.ok()) {
    logger().Warning("failed to add profile", link.error());
    Fail(link.error(), false, true);
    co_return;
  }
  if (*link) {
    logger().Debug("adding profile from subscription URL");
    std::optional<UserOverride> user_override;
    // Without a name in the link no override is passed at all, rather than one with an empty name.
    if (!(*link)->name.isEmpty()) {
      user_override = UserOverride{.name = (*link)->name.toStdString()};
    }
    // The add gets one reference and cancel_ keeps the other for Dispose. A new token for each
    // link add keeps an earlier cancellation from reaching this one.
    auto token = std::make_shared<core::http_client::CancelToken>();
    cancel_ = token;
    co_await Run(deps_.profiles->upsertRemote((*link)->url.toStdString(), user_override, token),
                 "successfully added profile");
    co_return;
  }
  logger().Debug("adding profile, content");
  // Content may be Base64, so it is decoded before it is stored. No token goes with it, so Dispose
  // cannot stop a local add.
  co_await Run(
      deps_.profiles->addLocal(data::ProfileParser::safeDecodeBase64(text.toStdString())),
      "successfully added profile");
}

QCoro::Task<void> AddProfileNotifier::AddManual(QString url, UserOverride user_override) {
  if (loading()) co_return;
  SetState(State::kLoading);
  // With a null token Dispose has nothing to cancel here: the add runs on and its outcome is still
  // reported.
  co_await Run(deps_.profiles->upsertRemote(url.toStdString(), user_override, nullptr),
               "successfully added profile, mark as active? [true]");
}

QCoro::Task<void> AddProfileNotifier::AddExternal(QString text) {
  if (loading()) co_return;
  // This parse only finds the name to show; AddClipboard parses the text again and reports a parse
  // error there, after the user has agreed.
  auto link = LinkParser::parse(text);
  // A text that names no subscription is added as the content it is, like a pasted one.
  const QString target = link.ok() && *link ? HostOf((*link)->url) : QString();
  if (deps_.confirm) {
    const auto& t = *deps_.translations;
    const QString message = target.isEmpty() ? t.pages().profiles().add() : target;
    // The copy lives in the coroutine frame. After the await the notifier may be gone, and reading
    // alive_ through it would then touch freed memory.
    std::shared_ptr<bool> alive = alive_;
    logger().Info("asking to confirm a link from outside");
    const bool agreed = co_await deps_.confirm(t.common().msg().import().confirm(), message);
    if (!*alive) co_return;
    if (!agreed) {
      logger().Debug("adding a link from outside declined");
      co_return;
    }
    logger().Info("a link from outside confirmed");
  }
  // The state stayed idle during the question, so AddClipboard checks loading again and drops the
  // text if another add has started since.
  co_await AddClipboard(std::move(text));
}

QCoro::Task<void> AddProfileNotifier::Run(QCoro::Task<data::ProfileStatus> add,
                                          std::string success_line) {
  // Both values are taken before the await. If generation_ is 0 here and a reset makes it 1 while
  // the add is pending, Finish gets current as false and leaves the state alone.
  std::shared_ptr<bool> alive = alive_;
  const uint64_t generation = generation_;
  data::ProfileStatus status = co_await std::move(add);
  if (!*alive) co_return;
  Finish(std::move(status), success_line, generation == generation_);
}

void AddProfileNotifier::Finish(data::ProfileStatus status, const std::string& success_line,
                                bool current) {
  // A status holds a failure; an empty one means success.
  if (status) {
    logger().Warning("failed to add profile", status->ToString());
    const bool cancelled = status->kind == ProfileFailure::Kind::kCancelByUser;
    Fail(Presented(*status), cancelled, current);
    return;
  }
  logger().Info(success_line);
  // Only the state depends on current. The toast and added() follow a disposed add too, because
  // its profile was saved all the same.
  if (current) {
    error_.reset();
    cancelled_ = false;
    SetState(State::kSuccess);
  }
  if (deps_.show_success_toast) {
    deps_.show_success_toast(deps_.translations->pages().profiles().msg().save().success());
  }
  emit added();
}

void AddProfileNotifier::Fail(PresentedError error, bool cancelled, bool current) {
  if (!cancelled && deps_.show_alert) {
    const auto& t = *deps_.translations;
    // Detached, so the error state does not wait for the dialog to close. The error must be
    // presented before it is moved into error_ below.
    core::logger::RunDetached(deps_.show_alert(
        core::notification::PresentError(t, error, t.pages().profiles().msg().add().failure())));
  }
  if (!current) return;
  error_ = std::move(error);
  cancelled_ = cancelled;
  SetState(State::kError);
}

void AddProfileNotifier::Dispose() {
  logger().Debug("disposing");
  // Raised before the cancellation, so the running add already counts as stale if cancelling
  // delivers its result at once.
  ++generation_;
  if (cancel_ && !cancel_->cancelled()) cancel_->Cancel();
  cancel_.reset();
  error_.reset();
  cancelled_ = false;
  SetState(State::kIdle);
}

void AddProfileNotifier::SetState(State state) {
  // A repeated error is still announced, since error_ may hold a new failure although the state is
  // the same.
  if (state == state_ && state != State::kError) return;
  state_ = state;
  emit stateChanged();
}

void AddProfileNotifier::addClipboard(const QString& text) {
  core::logger::RunDetached(AddClipboard(text));
}

void AddProfileNotifier::addManual(const QString& url, const QString& name,
                                   bool auto_update_disabled, int interval_hours) {
  // The name is set even when the field is blank, unlike for a pasted link, where a missing name
  // means no override.
  UserOverride user_override;
  user_override.name = name.trimmed().toStdString();
  user_override.is_auto_update_disable = auto_update_disabled;
  if (interval_hours >= 1) user_override.update_interval = interval_hours;
  core::logger::RunDetached(AddManual(url.trimmed(), std::move(user_override)));
}

void AddProfileNotifier::addExternal(const QString& text) {
  core::logger::RunDetached(AddExternal(text));
}

void AddProfileNotifier::reset() { Dispose(); }
void AddProfileNotifier::acquire() { keep_alive_.ListenerAdded(); }
void AddProfileNotifier::release() { keep_alive_.ListenerRemoved(); }

}  // namespace app::features::profile::add
